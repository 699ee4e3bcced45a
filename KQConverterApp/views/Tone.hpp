#pragma once
// Text styles the views share: sizes in device-independent pixels or relative
// to the application font, weights, and the few colours that carry meaning.
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

#include <algorithm>

namespace kq::style {

// A given size in device-independent pixels and weight.
inline QFont sized(QFont font, int pixels, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The application font scaled, as caption (0.85) and caption2 (0.75) are.
inline QFont scaled(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
    else font.setPixelSize(std::max(1, int(font.pixelSize() * factor)));
    font.setWeight(weight);
    return font;
}
inline QFont caption(const QFont& font, QFont::Weight weight = QFont::Normal) { return scaled(font, 0.85, weight); }
inline QFont caption2(const QFont& font, QFont::Weight weight = QFont::Normal) { return scaled(font, 0.75, weight); }

inline const QColor red{0xd9, 0x30, 0x25};
inline const QColor green{0x1e, 0x9e, 0x4a};
inline const QColor orange{0xe8, 0x71, 0x0a};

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
inline void secondary(QWidget* widget) { tone(widget, secondaryColour(widget)); }

} // namespace kq::style
