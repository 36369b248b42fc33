#pragma once

// The service protocol as the client's Qt code uses it: the names of brenmoor/protocol.h
// (shared with the service) as the QStrings that records are keyed by.

#include <brenmoor/protocol.h>

#include <QByteArray>
#include <QString>

#include <optional>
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

// An ID too long for the service: how many characters it has, and how many of its first ones
// would fit. Counted in characters as typed, since the room one takes depends on the character.
struct IdOverflow {
    qsizetype characters = 0;
    qsizetype fitting = 0;
};
inline std::optional<IdOverflow> id_overflow(const QString &id) {
    const QByteArray utf8 = id.toUtf8();
    IdOverflow count;
    std::size_t bytes = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if ((byte & 0xC0) != 0x80) {
            if (bytes <= protocol::max_id_segment_bytes) {
                count.fitting = count.characters; // the characters before this one fit
            }
            ++count.characters;
        }
        bytes += protocol::segment_bytes(byte);
    }
    if (bytes <= protocol::max_id_segment_bytes) {
        return std::nullopt;
    }
    return count;
}
