#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

// The four marks in display order: the order of the filter pills and of the editor's list.
extern const QList<int> SAFE;
// Each mark's label.
extern const QMap<int, QString> SAFE_MAP;

// The mark a record's "SAFE" value stands for: only a JSON number equal to one of the four
// marks counts; a boolean, a text or null never does.
std::optional<int> safe_mark(const QVariant &value);
