#pragma once

#include "fluent/overlay_dialog.h"
#include "fluent/theme.h"

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QIcon>
#include <QWidget>

#include <functional>

class QLabel;
class QLayout;
class QLineEdit;

namespace gallery {

// A label in one of the theme's text colours, recoloured on every theme change.
QLabel *label(const QString &text, fluent::ColorRole role = fluent::ColorRole::TextPrimary,
              qreal scale = 1.0, QFont::Weight weight = QFont::Normal);

// A titled group of examples, on a card unless `card` is false (for widgets
// that draw a card of their own).
QWidget *section(const QString &title, QLayout *content, bool card = true);

// A rounded card painted from the theme.
class Panel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A round colour chip with a name under it. The colour is asked for at paint
// time, so chips showing theme colours follow theme switches. Checkable chips
// serve as an accent picker.
class ColorChip : public QAbstractButton {
public:
    ColorChip(std::function<QColor()> color, const QString &name, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<QColor()> m_color;
};

// Every icon of the set in its normal, disabled and selected (on the accent)
// modes, at 16 and 32 px.
class IconSheet : public QWidget {
public:
    using QWidget::QWidget;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Rows that name themselves only under Qt::EditRole (with an icon), as the
// client's editor dialog model does.
class EditRoleModel : public QAbstractListModel {
public:
    struct Row {
        QString label;
        QIcon icon;
    };
    explicit EditRoleModel(QList<Row> rows, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    QList<Row> m_rows;
};

// The safety marks of a plugin, with their notice icons.
QList<EditRoleModel::Row> safetyMarks();

// An overlay dialog with custom content whose confirmation hook refuses an
// empty name.
class NewPluginDialog : public fluent::OverlayDialog {
public:
    explicit NewPluginDialog(QWidget *parent);

    QString name() const;
    bool validate() override;

private:
    QLineEdit *m_name;
    QLabel *m_hint;
};

} // namespace gallery
