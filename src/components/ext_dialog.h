#pragma once

#include "common/extension_record.h"

#include "fluent/overlay_dialog.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QVariantMap>

#include <optional>

class QWidget;

namespace fluent {
class Callout;
class ComboBox;
class LineEdit;
class PlainTextEdit;
} // namespace fluent

// The four marks, one per row in display order: the label under the edit role, the icon
// under the decoration role and the mark itself under the user role.
class SafeStatusListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit SafeStatusListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const QList<int> safe_status;
};

// Adds an entry (no record given) or edits one (a record given; its ID is then read-only).
// It copies the record's values and keeps no reference to it.
class ExtensionDialog : public fluent::OverlayDialog {
    Q_OBJECT
public:
    explicit ExtensionDialog(const std::optional<QVariantMap> &extension_data = std::nullopt,
                             QWidget *parent = nullptr);

    // Refuses an empty ID, an ID too long for the service, then an empty name, each with a
    // callout on its field.
    bool validate() override;

    // What the fields hold: the ID and name as typed, the chosen mark, the notes as plain text.
    ExtensionRecord input() const;
    // input() as the add request's body: "ID", "NAME", "SAFE", "NOTES".
    QVariantMap get_data() const;
    // input() as the update request's body: "NAME", "SAFE", "NOTES"; the ID travels in the
    // request's path.
    QVariantMap get_update_payload() const;

    // Puts back what the user had entered, after a request built from it failed. The mode
    // stays; a read-only ID keeps its value.
    void restore_input(const ExtensionRecord &input);
    // The same from a map of get_data() or get_update_payload(); an absent ID is left as it is.
    void restore_input(const QVariantMap &input);

    const bool is_edit_mode;
    fluent::LineEdit *lne_id = nullptr;
    fluent::LineEdit *lne_name = nullptr;
    fluent::ComboBox *safe_combo = nullptr;
    fluent::PlainTextEdit *notes_edit = nullptr;
    QWidget *cw = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void show_error(QWidget *field, const QString &text);
    int current_mark() const;
    void show_mark(const QVariant &value);
    QString notes_text() const;

    QPointer<fluent::Callout> callout; // the one shown last, if still open
};
