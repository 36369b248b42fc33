#pragma once

#include "fluent/fluent_export.h"

#include "fluent/overlay_dialog.h"

class QLabel;

namespace fluent {

// An overlay dialog with a title and a body text above the confirm and cancel
// buttons. Both texts are plain text, never markup, and wrap; the body can be
// selected with the mouse, and scrolls when it is taller than the window allows.
// Below the body an optional detail text reads quieter: smaller, in the
// secondary text colour, selectable like the body.
class FLUENT_EXPORT MessageBox : public OverlayDialog {
    Q_OBJECT
public:
    MessageBox(const QString &title, const QString &content, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *contentLabel() const { return m_contentLabel; }
    QLabel *detailLabel() const { return m_detailLabel; }

    // Hidden while empty.
    void setDetailText(const QString &text);

private:
    QLabel *m_titleLabel = nullptr;
    QLabel *m_contentLabel = nullptr;
    QLabel *m_detailLabel = nullptr;
};

} // namespace fluent
