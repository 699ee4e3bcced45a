/*
 * Paints one tile as flat shapes laid over each other: a rounded ground, a motif cut out as a
 * path, a centre dot in the ground colour and, when inverted, a faint edge. Sizes are hundredths
 * of the area's smaller side.
 */
#include "AzulejoTile.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kq {

void AzulejoTile::draw(QPainter& painter, const QRectF& area, bool inverted) {
    const double u = std::min(area.width(), area.height()) / 100.0;
    if (u <= 0) return;
    const QColor& ground = inverted ? cream : blue;
    const QColor& motif = inverted ? blue : cream;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(area.topLeft());
    painter.setPen(Qt::NoPen);
    painter.setBrush(ground);
    painter.drawRoundedRect(QRectF(0, 0, 100 * u, 100 * u), 10 * u, 10 * u);

    // The motif: a square whose corners are cut away by concave quarter circles
    // centred on them.
    QPainterPath square;
    square.addRect(QRectF(10 * u, 10 * u, 80 * u, 80 * u));
    QPainterPath corners;
    // Each circle has radius 34, so a box starting at -24 or 56 is centred on 10 or 90; 12 units
    // of each side remain, from 44 to 56.
    for (const QPointF origin : {QPointF(-24, -24), QPointF(56, -24), QPointF(-24, 56), QPointF(56, 56)})
        corners.addEllipse(QRectF(origin * u, QSizeF(68 * u, 68 * u)));
    painter.setBrush(motif);
    painter.drawPath(square.subtracted(corners));

    painter.setBrush(ground);
    painter.drawEllipse(QRectF(43 * u, 43 * u, 14 * u, 14 * u));

    if (inverted) {
        QColor edge = blue;
        edge.setAlphaF(0.35f);
        painter.setPen(QPen(edge, 1));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the pen's width of 1, so the edge stays within the tile.
        painter.drawRoundedRect(QRectF(0.5, 0.5, 100 * u - 1, 100 * u - 1), 10 * u, 10 * u);
    }
    painter.restore();
}

} // namespace kq
