#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <stdexcept>

// How a request to the service failed. Inside the client a failure is a kind plus its detail;
// the text a person reads is made from it only where it leaves the program's logic
// (error_text()): the worker's error() signal, and what the window shows.

// A service response with a failure status.
class APIException : public std::runtime_error {
public:
    APIException(long status, const QString &detail);

    long status() const { return status_; }
    // The service's explanation, whole, exactly as received.
    const QString &detail() const { return detail_; }
    // "API 错误 (状态 {status}): {detail}", with a very long detail cut short.
    QString message() const;

    // The body decoded as JSON, when it was JSON (a 412 carries the current record in it),
    // and the Retry-After of a 429.
    QVariant body;
    QString retry_after;

private:
    long status_;
    QString detail_;
};

// A success response whose body is no JSON, or not the JSON the operation needs.
class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a transport failure happened, and the bound that ended it.
struct TransportContext {
    QString host;
    long port = 0;
    std::int64_t limit = 0; // the bound that fired: seconds, bytes or redirects
    std::int64_t rate = 0;  // TooSlow: the minimum bytes per second
};

// A request that ended below HTTP: no answer was judged.
class TransportError : public std::runtime_error {
public:
    enum class Kind {
        CannotConnect,        // nothing listens, or the connection could not be made in time
        CannotResolve,        // the host name is unknown
        CertificateUntrusted, // the chain does not lead to a trusted certificate
        CertificateMismatch,  // the certificate is not for this host
        TlsFailed,            // the TLS handshake failed for another reason
        ConnectionBroken,     // broke once the request may have been sent: it may have arrived
        Stalled,              // no byte for the stall bound
        TooSlow,              // below the minimum average speed for its window
        BodyTooLarge,         // the (unpacked) body passed the size bound
        HeadersTooLarge,      // the response headers passed their bound
        TooManyRedirects,
        InsecureRedirect, // a redirect that would leave https
        Aborted,          // ended by abort(), e.g. while the window closes
        Setup,            // the session itself could not be set up
        LibraryMissing,   // libcurl (loaded at the first request) could not be loaded
        Other,
    };

    using Context = TransportContext;

    TransportError(Kind kind, const QString &detail, Context context = {});

    Kind kind() const { return kind_; }
    // The HTTP client's own words, in English; may be empty.
    const QString &detail() const { return detail_; }
    const Context &context() const { return context_; }

private:
    Kind kind_;
    QString detail_;
    Context context_;
};

// A failed request as a value, for the GUI to act on by its kind. The text a person reads is
// made from it at the edge, by error_text().
struct ApiFailure {
    enum class Kind {
        Status,      // the service answered with a failure status
        Transport,   // no answer was judged
        Decode,      // a success body that is no JSON, or not the JSON the operation needs
        OutOfMemory, // the answer did not fit in memory
        Other,       // anything else; `detail` holds what it said, if anything
    };
    Kind kind = Kind::Other;
    long status = 0; // Status: the HTTP status
    TransportError::Kind transport = TransportError::Kind::Other;
    TransportContext context; // Transport: where it happened, and the bound that ended it
    // Status: the service's explanation, whole; Transport: the HTTP client's own words;
    // Decode: the description of the fault; Other: the exception's own words.
    QString detail;
    QVariant body;       // Status: the body as JSON, when it was
    QString retry_after; // Status 429: seconds to wait, as the service said

    bool is_status(long s) const { return kind == Kind::Status && status == s; }
};
Q_DECLARE_METATYPE(ApiFailure)

// The words a person reads for each failure, in Simplified Chinese. The HTTP client's own
// English words, when it has any, follow on a last line of their own that begins with
// technical_heading.
QString error_text(const TransportError &error);
// What error() carries for a failed request: "API 错误 (状态 {status}): {detail}" for a
// failure status (a very long detail cut short), the words above for a transport failure.
QString error_text(const ApiFailure &failure);

inline const QString technical_heading = QStringLiteral("技术细节：");

// A message taken apart for a box: what it says, and its technical line ("技术细节：…"), which
// a box shows smaller and quieter. `technical` is empty when the message has no such line.
struct ShownMessage {
    QString text;
    QString technical;
};
ShownMessage split_technical(const QString &message);

// `detail` as shown in a message box: at most a few hundred characters, cut with "…" (a
// megabyte of error page would freeze the box that shows it).
QString shortened_detail(const QString &detail);
