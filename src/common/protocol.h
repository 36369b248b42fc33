#pragma once

// The service protocol as the client's Qt code uses it: the names of brenmoor/protocol.h
// (shared with the service) as the QStrings that records are keyed by.

#include <brenmoor/protocol.h>

#include <QString>

#include <string_view>

namespace protocol = brenmoor::protocol;

// A protocol name (ASCII) as a QString.
inline QString protocol_text(std::string_view ascii) {
    return QString::fromLatin1(ascii.data(), qsizetype(ascii.size()));
}

// The members of a record, as the keys of a QVariantMap.
namespace field {
inline const QString ID = protocol_text(protocol::member::id);
inline const QString NAME = protocol_text(protocol::member::name);
inline const QString SAFE = protocol_text(protocol::member::safe);
inline const QString UPDATE_DATE = protocol_text(protocol::member::update_date);
inline const QString NOTES = protocol_text(protocol::member::notes);
// Not one of the record's five: a service that keeps revisions adds it.
inline const QString REVISION = protocol_text(protocol::revision_member);
} // namespace field
