/*
 * Holds the marks, their labels and the check that turns a loose value into a mark.
 */
#include "common/safety_mark.h"

#include "common/protocol.h"

const QList<int> SAFE(protocol::marks.begin(), protocol::marks.end());

const QMap<int, QString> SAFE_MAP{
    {protocol::mark::safe, QStringLiteral("安全")},
    {protocol::mark::unknown, QStringLiteral("未知")},
    {protocol::mark::unsafe, QStringLiteral("不安全")},
    {protocol::mark::unrecorded, QStringLiteral("未记录")},
};

std::optional<int> safe_mark(const QVariant &value) {
    double number = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        number = value.toDouble();
        break;
    default:
        return std::nullopt;
    }
    // Compared as doubles, so 2.5 matches no mark instead of being rounded to one.
    for (const int mark : SAFE) {
        if (number == mark) {
            return mark;
        }
    }
    return std::nullopt;
}
