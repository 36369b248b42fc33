/*
 * Converts a record from and to variant maps; the outgoing maps nest, add_body() putting the ID
 * onto update_payload() and to_map() putting a known revision onto that.
 */
#include "common/extension_record.h"

#include "common/protocol.h"
#include "common/safety_mark.h"

ExtensionRecord ExtensionRecord::from_map(const QVariantMap &map) {
    ExtensionRecord record;
    record.id = map.value(field::ID).toString();
    record.name = map.value(field::NAME).toString();
    record.safe = map.value(field::SAFE);
    if (const auto mark = safe_mark(record.safe)) {
        record.safe = *mark; // a JSON number arrives as a double
    }
    record.notes = map.value(field::NOTES).toString();
    // A missing or non-numeric revision reads as 0, which to_map() then leaves out.
    record.revision = map.value(field::REVISION).toLongLong();
    return record;
}

QVariantMap ExtensionRecord::to_map() const {
    QVariantMap map = add_body();
    if (revision > 0) {
        map.insert(field::REVISION, revision);
    }
    return map;
}

QVariantMap ExtensionRecord::add_body() const {
    QVariantMap body = update_payload();
    body.insert(field::ID, id);
    return body;
}

QVariantMap ExtensionRecord::update_payload() const {
    // A member added here also reaches add_body() and to_map(); from_map() must read it back
    // separately.
    return {{field::NAME, name}, {field::SAFE, safe}, {field::NOTES, notes}};
}
