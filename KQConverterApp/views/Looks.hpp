#pragma once
// The few text styles and colours the window's panes share.
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Text of a widget and its children in the given colour.
inline void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

inline QColor secondaryColour(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }
inline QColor accentColour(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }

// Caption size (0.85 of the body font, or the given scale); secondary colour
// unless told otherwise. Through the palette, so buttons take the colour too.
inline void setCaption(QWidget* widget, bool secondary = true, double scale = 0.85) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    widget->setFont(font);
    if (secondary) setTextColour(widget, secondaryColour(widget));
}

inline void setHeadline(QWidget* widget, double scale = 1.15) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(true);
    widget->setFont(font);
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
