#pragma once

#include <QString>

#include <stdexcept>

// --- The extension service ---------------------------------------------------------------

// The service's base address: an https origin and "/api/v1/ext", without a trailing slash.
// A constant of the build (BRENMOOR_BASE_URL).
extern const QString BASE_URL;

// A service response with a failure status. It carries nothing but its message text.
class APIException : public std::runtime_error {
public:
    explicit APIException(const QString &message);

    QString message() const; // what() holds the same text as UTF-8
};
