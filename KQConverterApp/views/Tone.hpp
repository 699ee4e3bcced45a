#pragma once
// Text colours that carry meaning (finished, failed, warning) and the setter
// that makes them hold wherever a label sits, plus fonts sized in points.
#include "Dashboard.hpp"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

namespace kq::style {

inline const QColor red{255, 59, 48};
inline const QColor green = systemGreen;
inline const QColor orange{255, 149, 0};

// The palette's secondary and ordinary text colours for a widget.
inline QColor secondaryColour(const QWidget* widget) {
    return QApplication::palette(widget).color(QPalette::PlaceholderText);
}
inline QColor textColour(const QWidget* widget) { return QApplication::palette(widget).color(QPalette::WindowText); }

// Sets the text colour of a label or a button, also where it sits on a list's
// base (whose text role is Text, not WindowText).
inline void tone(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, colour);
    widget->setPalette(palette);
}

// The font at a size in points (device-independent pixels) and a weight.
inline QFont pointFont(QFont font, int points, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(points);
    font.setWeight(weight);
    return font;
}

} // namespace kq::style
