/*
 * Draws a label's text on one line, shortened to the current width at each paint, while text()
 * keeps the full string.
 */
#include "ElidedLabel.hpp"

#include <QPainter>
#include <QStyle>

namespace kq {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(false);
    // With the width hint ignored, a long text cannot widen the layout around it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QString ElidedLabel::shownText() const {
    const QRect area = contentsRect();
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment() | Qt::AlignVCenter) | Qt::TextSingleLine, palette(),
                          isEnabled(), shownText(), foregroundRole());
}

} // namespace kq
