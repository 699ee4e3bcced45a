/*
 * Paints the brand mark in design units scaled to the canvas, and sets up the section heading
 * label. The mark is built in order: the tile, a star prepared in a separate image, then the
 * centre dot over it. The paint event only hands the widget's rectangle to the static draw.
 */
#include "Brand.hpp"

#include "AzulejoTile.hpp"
#include "Looks.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include <algorithm>

namespace kq {

TavoMark::TavoMark(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

void TavoMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    draw(painter, rect());
}

void TavoMark::draw(QPainter& painter, const QRectF& canvas) {
    const double unit = std::min(canvas.width(), canvas.height()) / 100.0;
    if (unit <= 0) return;
    const QColor& brand = AzulejoTile::blue;  // the blue of the progress tiles
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(canvas.topLeft());
    painter.scale(unit, unit);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brand);
    painter.drawRoundedRect(QRectF(2, 2, 96, 96), 14, 14);

    // The star: a white square whose corners are erased by four circles, drawn
    // in its own layer so the erasing leaves the tile underneath alone.
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // About one layer pixel per device pixel, rounded up and at least 1: a side of 21 at a ratio
    // of 1.25 gives 26.25, so 27.
    const int side = std::max(1, static_cast<int>(std::ceil(100 * unit * scale)));
    QImage layer(side, side, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter star(&layer);
        star.setRenderHint(QPainter::Antialiasing);
        star.scale(side / 100.0, side / 100.0);
        star.setPen(Qt::NoPen);
        star.fillRect(QRectF(10, 10, 80, 80), Qt::white);
        // From here on, drawing removes what it covers; the black brush matters for being opaque,
        // not for its colour.
        star.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        star.setBrush(Qt::black);
        for (const QPointF corner : {QPointF(-24, -24), QPointF(56, -24), QPointF(-24, 56), QPointF(56, 56)})
            star.drawEllipse(QRectF(corner, QSizeF(68, 68)));
    }
    painter.drawImage(QRectF(0, 0, 100, 100), layer);

    painter.setBrush(brand);
    painter.drawEllipse(QRectF(43, 43, 14, 14));
    painter.restore();
}

SectionLabel::SectionLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    QFont caption = styledFont(font(), TextStyle::caption, QFont::Bold);
    caption.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    setFont(caption);
    setForegroundRole(QPalette::PlaceholderText);
    setHeading(text);
}

void SectionLabel::setHeading(const QString& text) {
    setText(text.toUpper());
    // An empty heading hides the label, so it takes no room in its layout.
    setVisible(!text.isEmpty());
}

} // namespace kq
