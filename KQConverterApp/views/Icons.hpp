#pragma once
// The window's icons: a small set of SVG symbols shipped inside the program,
// drawn in the colour of the text they stand beside, and the six language
// flags. Nothing depends on an icon theme or an emoji font.
#include "loc/L10n.hpp"

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QLabel;

namespace kq {

enum class Symbol {
    arrowDownCircle,
    arrowRight,
    checkmark,
    checkmarkCircle,
    circle,
    circlepath,
    compare,
    eye,
    folder,
    folderPlus,
    gear,
    globe,
    minusCircle,
    pause,
    pauseCircle,
    play,
    plus,
    sdcard,
    stop,
    turnDownRight,
    upscale,
    warning,
    xmarkCircle,
    xmarkOctagon,
};

// The symbol in one colour, a square of the given side in points, sharp on the
// screens of the application.
QPixmap symbolPixmap(Symbol symbol, const QColor& colour, int side);
QIcon symbolIcon(Symbol symbol, const QColor& colour, int side = 16);
// Shows the symbol in the label, in the colour, which becomes the label's text
// colour too (a text beside it in the same label matches).
void setSymbol(QLabel* label, Symbol symbol, const QColor& colour, int side = 14);
// The flag of a language, as tall as given, three halves as wide.
QPixmap flagPixmap(AppLanguage language, int height);
QIcon flagIcon(AppLanguage language);

} // namespace kq
