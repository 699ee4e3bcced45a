#pragma once
// The text styles and colours the window's panes share.
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Colours that carry meaning: failed, finished, warning or paused.
inline const QColor systemRed(255, 59, 48);
inline const QColor systemGreen(52, 199, 89);
inline const QColor systemOrange(255, 149, 0);

inline QColor secondaryColour(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }
inline QColor textColour(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }
inline QColor accentColour(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }

// Text of a label or a button (and its children) in the given colour, also
// where it sits on a list's base, whose text role is Text, not WindowText.
inline void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, colour);
    widget->setPalette(palette);
}

// The secondary colour through the foreground role, so it follows the palette.
inline void useSecondaryColour(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }
// Fainter than secondary: the footnotes of the dashboards.
inline void useTertiaryColour(QWidget* widget) {
    QPalette palette = widget->palette();
    QColor colour = palette.color(QPalette::PlaceholderText);
    colour.setAlphaF(colour.alphaF() * 0.6f);
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// floor(fraction × 100) within 0 to 100, so 0.999 is 99 and only 1 is 100; a
// fraction such as 29/100, stored a hair below its value, still gives 29. A
// fraction that is not a number gives 0.
inline int wholePercent(double fraction) {
    if (!std::isfinite(fraction)) return 0;
    return int(std::floor(std::clamp(fraction, 0.0, 1.0) * 100 + 1e-9));
}

// Text styles scaled from the application font; every pane sizes its texts
// through these.
enum class TextStyle { title3, headline, callout, caption, footnote, caption2 };
inline QFont styledFont(QFont font, TextStyle style, QFont::Weight weight = QFont::Normal) {
    double factor = 1;
    switch (style) {
    case TextStyle::title3: factor = 1.25; break;
    case TextStyle::headline: factor = 1.15; break;
    case TextStyle::callout: factor = 0.95; break;
    case TextStyle::caption: factor = 0.85; break;
    case TextStyle::footnote: factor = 0.8; break;
    case TextStyle::caption2: factor = 0.75; break;
    }
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
    else font.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * factor))));
    font.setWeight(weight);
    return font;
}

// The font at a size in points (device-independent pixels) and a weight.
inline QFont pointFont(QFont font, int points, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(points);
    font.setWeight(weight);
    return font;
}

// Caption size (or the given style) at the widget's own weight; secondary
// colour unless told otherwise. Through the palette, so buttons take the colour too.
inline void setCaption(QWidget* widget, bool secondary = true, TextStyle style = TextStyle::caption) {
    widget->setFont(styledFont(widget->font(), style, widget->font().weight()));
    if (secondary) setTextColour(widget, secondaryColour(widget));
}

// A colour for a style sheet, with the given opacity.
inline QString cssColor(const QColor& colour, double opacity = 1.0) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(QString::number(opacity, 'f', 2));
}

// Gives a pop-up its entries (text, value), leaving it alone when they are the
// same, so redraws during a run never close an open pop-up.
inline void setEntries(QComboBox* box, const std::vector<std::pair<QString, QString>>& entries) {
    bool same = box->count() == int(entries.size());
    for (int i = 0; same && i < box->count(); ++i)
        same = box->itemText(i) == entries[size_t(i)].first && box->itemData(i).toString() == entries[size_t(i)].second;
    if (same) return;
    box->clear();
    for (const auto& [text, value] : entries) box->addItem(text, value);
}

} // namespace kq
