#pragma once

#include "fluent/fluent_export.h"

#include <QComboBox>

namespace fluent {

// A non-editable choice over a model, painted like a neutral button: the chosen
// row's icon and label, and a chevron. Its list shows every row with icon and
// label.
//
// A row's label is its Qt::DisplayRole text or, when that is empty or missing,
// its Qt::EditRole text; so a model that names its rows only under the edit
// role still shows them. The icon is the row's Qt::DecorationRole. Use
// itemLabel() / currentLabel() for the shown text: Qt's currentText() and
// itemText() read the display role alone. currentIndex(), currentData(role) and
// setModel() are Qt's.
class FLUENT_EXPORT ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget *parent = nullptr);

    // The label shown for `row` of the current model column and root.
    QString itemLabel(int row) const;
    // The label of the chosen row; empty when none is chosen.
    QString currentLabel() const;

    // The label rule for any index: display role, else edit role.
    static QString labelOf(const QModelIndex &index);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void showPopup() override;
    void hidePopup() override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect contentRect() const;
};

} // namespace fluent
