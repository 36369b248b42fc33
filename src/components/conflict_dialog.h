#pragma once

#include "fluent/overlay_dialog.h"

#include <QVariantMap>

#include <array>

class QLabel;
class QPushButton;
class QWidget;

// Shown when a change met 412: someone changed the entry in the meantime. It sets the user's
// values beside the service's current ones, marks the fields that differ, and asks what to do.
// Esc, the close of the window and "返回编辑"/"取消" never overwrite or delete.
class ConflictDialog : public fluent::OverlayDialog {
    Q_OBJECT
public:
    enum class Mode { Update, Delete };
    enum class Choice { Overwrite, TakeTheirs, BackToEditor, DeleteAnyway, Cancel };

    // The rows of the comparison, top to bottom.
    enum Row { NameRow, SafeRow, NotesRow, RowCount };

    // `mine`: the user's "NAME", "SAFE", "NOTES" (Delete: the record as the list showed it);
    // `theirs`: the service's current record. Both are copied.
    ConflictDialog(const QVariantMap &mine, const QVariantMap &theirs, Mode mode,
                   QWidget *parent = nullptr);

    // What the user chose. Overwrite, TakeTheirs and DeleteAnyway close the dialog accepted,
    // the other two rejected.
    Choice choice() const { return chosen; }

    void reject() override;

    const Mode mode;
    QLabel *lbl_title = nullptr;
    QLabel *lbl_hint = nullptr;
    // Per row: the field's name, and the texts of both sides (for the mark, its label).
    std::array<QLabel *, RowCount> lbl_field{};
    std::array<QLabel *, RowCount> lbl_mine{};
    std::array<QLabel *, RowCount> lbl_theirs{};
    QPushButton *pbn_primary = nullptr;     // 用我的修改覆盖 / 仍然删除
    QPushButton *pbn_take_theirs = nullptr; // Update mode only
    QPushButton *pbn_back = nullptr;        // 返回编辑 / 取消
    QWidget *cw = nullptr;

private:
    void finish(Choice choice);
    Choice safe_choice() const;

    Choice chosen;
};
