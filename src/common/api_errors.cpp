/*
 * Turns failed requests into the Chinese text a person reads. Both error_text() overloads end in
 * the same two builders, status_text() for an HTTP failure status and transport_text() for a
 * failure below HTTP, so an exception and an ApiFailure with the same fields read alike. Both
 * builders pass the detail through shortened_detail(), while the objects keep it whole.
 * split_technical() undoes the last step of transport_text(), so the two must agree on the newline
 * and technical_heading between them.
 */
#include "common/api_errors.h"

namespace {

constexpr qsizetype kMaxDetailChars = 400;

// Uses a larger unit only when it divides the size exactly, so no bound is shown rounded: 2097152
// gives "2 MiB", 1049600 gives "1025 KiB", and 1536 stays in bytes.
QString size_text(std::int64_t bytes) {
    constexpr std::int64_t kib = 1024;
    constexpr std::int64_t mib = 1024 * kib;
    if (bytes >= mib && bytes % mib == 0) {
        return QStringLiteral("%1 MiB").arg(bytes / mib);
    }
    if (bytes >= kib && bytes % kib == 0) {
        return QStringLiteral("%1 KiB").arg(bytes / kib);
    }
    return QStringLiteral("%1 字节").arg(bytes);
}

QString host_port(const TransportError::Context &c) {
    // A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
    // from the port's: "::1" with port 8080 becomes "[::1]:8080".
    const QString host =
        c.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + c.host + QLatin1Char(']') : c.host;
    return c.port > 0 ? host + QLatin1Char(':') + QString::number(c.port) : host;
}

QString status_text(long status, const QString &detail) {
    return QStringLiteral("API 错误 (状态 ") + QString::number(status) + QStringLiteral("): ") +
           shortened_detail(detail);
}

} // namespace

// what() carries the whole detail; only message() cuts it.
APIException::APIException(long status, const QString &detail)
    : std::runtime_error(
          QStringLiteral("API 错误 (状态 %1): %2").arg(status).arg(detail).toStdString())
    , status_(status)
    , detail_(detail) {}

QString APIException::message() const {
    return status_text(status_, detail_);
}

TransportError::TransportError(Kind kind, const QString &detail, Context context)
    : std::runtime_error(detail.toStdString())
    , kind_(kind)
    , detail_(detail)
    , context_(std::move(context)) {}

namespace {

// The meaning of c.limit depends on the kind: seconds for Stalled and TooSlow, bytes for
// BodyTooLarge, a count for TooManyRedirects.
QString transport_text(TransportError::Kind kind, const TransportError::Context &c,
                       const QString &detail) {
    using Kind = TransportError::Kind;
    QString text;
    switch (kind) {
    case Kind::CannotConnect:
        text = QStringLiteral("无法连接到服务器 %1，请确认服务正在运行。").arg(host_port(c));
        break;
    case Kind::CannotResolve:
        text = QStringLiteral("无法解析服务器地址 %1。").arg(c.host);
        break;
    case Kind::CertificateUntrusted:
        text = QStringLiteral("服务器 %1 的证书不受信任。").arg(host_port(c));
        break;
    case Kind::CertificateMismatch:
        text = QStringLiteral("服务器的证书与地址 %1 不符。").arg(c.host);
        break;
    case Kind::TlsFailed:
        text = QStringLiteral("无法与服务器 %1 建立安全连接。").arg(host_port(c));
        break;
    case Kind::ConnectionBroken:
        text = QStringLiteral("连接中断：请求可能已送达服务器，请刷新后确认。");
        break;
    case Kind::Stalled:
        text = QStringLiteral("请求超时: 服务器在 %1 秒内没有发送任何数据。").arg(c.limit);
        break;
    case Kind::TooSlow:
        text = QStringLiteral("请求超时: 服务器响应过慢，%1 秒内平均每秒不足 %2。")
                   .arg(c.limit)
                   .arg(size_text(c.rate));
        break;
    case Kind::BodyTooLarge:
        text = QStringLiteral("响应过大: 超过了 %1 的上限，已停止接收。").arg(size_text(c.limit));
        break;
    case Kind::HeadersTooLarge:
        text = QStringLiteral("响应头过大，已停止接收。");
        break;
    case Kind::TooManyRedirects:
        text = QStringLiteral("重定向次数过多 (超过 %1 次)。").arg(c.limit);
        break;
    case Kind::InsecureRedirect:
        text = QStringLiteral("服务器要求重定向到非 HTTPS 地址，已拒绝。");
        break;
    case Kind::Aborted:
        text = QStringLiteral("请求已取消。");
        break;
    case Kind::Setup:
        text = QStringLiteral("无法建立网络会话。");
        break;
    case Kind::LibraryMissing:
        text =
            QStringLiteral("无法加载网络库 libcurl，因此无法连接服务器。请确认已安装 libcurl4。");
        break;
    case Kind::Other:
        text = QStringLiteral("网络请求失败。");
        break;
    }
    if (!detail.isEmpty()) {
        // Appended after every arg() call, so a "%1" inside the detail stays as it is.
        text += QLatin1Char('\n') + technical_heading + shortened_detail(detail);
    }
    return text;
}

} // namespace

QString error_text(const TransportError &error) {
    return transport_text(error.kind(), error.context(), error.detail());
}

QString error_text(const ApiFailure &failure) {
    switch (failure.kind) {
    case ApiFailure::Kind::Status:
        return status_text(failure.status, failure.detail);
    case ApiFailure::Kind::Transport:
        return transport_text(failure.transport, failure.context, failure.detail);
    case ApiFailure::Kind::Decode:
        // Passed on as it is, neither prefixed nor shortened.
        return failure.detail;
    case ApiFailure::Kind::OutOfMemory:
        return QStringLiteral("内存不足，无法处理服务器的响应。");
    case ApiFailure::Kind::Other:
        break;
    }
    return failure.detail.isEmpty() ? QStringLiteral("未知错误。")
                                    : QStringLiteral("未知错误: ") + failure.detail;
}

ShownMessage split_technical(const QString &message) {
    // Searches from the end because transport_text() puts its technical part last; the newline in
    // the pattern skips a heading in mid-line.
    const qsizetype at = message.lastIndexOf(QLatin1Char('\n') + technical_heading);
    if (at < 0) {
        return {message, {}};
    }
    // The + 1 drops the newline, so `technical` begins with the heading itself.
    return {message.left(at), message.mid(at + 1)};
}

QString shortened_detail(const QString &detail) {
    if (detail.size() <= kMaxDetailChars) {
        return detail;
    }
    // Counts UTF-16 units: 400 pass whole, 401 become 400 plus the ellipsis, or 399 plus it when
    // the cut would split a surrogate pair.
    qsizetype end = kMaxDetailChars;
    if (detail.at(end - 1).isHighSurrogate()) {
        --end; // never half a character
    }
    return detail.left(end) + QChar(0x2026);
}
