#pragma once
// One glazed tile of the progress bar: a rounded square with a four-cornered
// motif, blue on cream or, inverted, cream on blue. Pure drawing: the bar
// paints its tiles with it and they carry nothing for accessibility.
#include <QColor>
#include <QRectF>

class QPainter;

namespace kq {

struct AzulejoTile {
    static inline const QColor blue = QColor::fromRgbF(35 / 255.0f, 80 / 255.0f, 216 / 255.0f);
    static inline const QColor cream = QColor::fromRgbF(0.97f, 0.96f, 0.93f);

    // Draws the tile into the given area, anchored at its top-left corner, in a
    // square of the area's smaller side.
    static void draw(QPainter& painter, const QRectF& area, bool inverted);
};

} // namespace kq
