#pragma once

#include "fluent/icon.h"

#include <QPainter>
#include <QWidget>

// An icon of the widget layer painted from the theme in force each time, so that a theme
// switch reaches it (a QLabel's pixmap would keep the old colours).
class IconBox : public QWidget {
public:
    IconBox(fluent::Icon which, QWidget *parent)
        : QWidget(parent)
        , which(which) {
        setFixedSize(16, 16);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        fluent::icon(which).paint(&p, rect());
    }

private:
    fluent::Icon which;
};
