#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

// One entry as the record commands and the editor keep it. Maps stay at the edges: the
// list's user-role data, the worker's operations and the editor's get_data() take and give
// them.
struct ExtensionRecord {
    QString id;
    QString name;
    // An integer when it is one of the four marks; otherwise the value as it came, so that an
    // entry put back after a delete goes back as it was.
    QVariant safe;
    QString notes;
    qlonglong revision = 0; // on a service that keeps revisions; 0 when unknown

    // Members the record lacks are empty; others than these are dropped.
    static ExtensionRecord from_map(const QVariantMap &map);
    // "ID", "NAME", "SAFE", "NOTES" (and "REVISION" when known): what the editor is opened on.
    QVariantMap to_map() const;
    // "ID", "NAME", "SAFE", "NOTES": the body of an add.
    QVariantMap add_body() const;
    // "NAME", "SAFE", "NOTES": the body of an update; the ID travels in the request's path.
    QVariantMap update_payload() const;

    friend bool operator==(const ExtensionRecord &, const ExtensionRecord &) = default;
};
