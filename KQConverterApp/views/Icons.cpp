/*
 * Turns a Symbol or a language into a pixmap or icon by rendering SVG resources at device
 * resolution. Symbols pass through symbolAt, which recolours the drawing and keeps the result in
 * the application-wide QPixmapCache; flags pass through flagAt, which keeps their own colours and
 * draws anew on each call. The pixmap functions use the application's current scale, while the
 * icon functions supply drawings at scales 1 and 2 for QIcon to choose from.
 */
#include "Icons.hpp"

#include "Looks.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <cmath>

namespace kq {

namespace {

// The switch has no default, so a compiler that checks enum switches can report a new Symbol that
// lacks a file name here.
const char* fileOf(Symbol symbol) {
    switch (symbol) {
    case Symbol::arrowDownCircle: return "arrow-down-circle";
    case Symbol::arrowRight: return "arrow-right";
    case Symbol::checkmark: return "checkmark";
    case Symbol::checkmarkCircle: return "checkmark-circle";
    case Symbol::circle: return "circle";
    case Symbol::circlepath: return "circlepath";
    case Symbol::compare: return "compare";
    case Symbol::eye: return "eye";
    case Symbol::folder: return "folder";
    case Symbol::folderPlus: return "folder-plus";
    case Symbol::gear: return "gear";
    case Symbol::globe: return "globe";
    case Symbol::minusCircle: return "minus-circle";
    case Symbol::pause: return "pause";
    case Symbol::pauseCircle: return "pause-circle";
    case Symbol::play: return "play";
    case Symbol::plus: return "plus";
    case Symbol::sdcard: return "sdcard";
    case Symbol::stop: return "stop";
    case Symbol::turnDownRight: return "turn-down-right";
    case Symbol::upscale: return "upscale";
    case Symbol::warning: return "warning";
    case Symbol::xmarkCircle: return "xmark-circle";
    case Symbol::xmarkOctagon: return "xmark-octagon";
    }
    return "";
}

// The SVG drawn into a transparent image of the given size in device pixels.
QImage draw(const QString& resource, QSize pixels) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer svg(resource);
    QPainter painter(&image);
    svg.render(&painter);
    return image;
}

// Qt gives the highest ratio among the screens here; without an application object the scale falls
// back to 1.
qreal screenScale() { return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0; }

QPixmap pixmapOf(QImage image, qreal scale) {
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    // Tagging the ratio keeps the size in points: 28 pixels at scale 2 are laid out as 14.
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

QPixmap symbolAt(Symbol symbol, const QColor& colour, int side, qreal scale) {
    // Rows redraw their symbols with every progress update: each is drawn once.
    const QString key = QStringLiteral("kq.symbol.%1.%2.%3.%4").arg(int(symbol)).arg(colour.rgba()).arg(side).arg(scale);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;
    // Rounding up keeps fractional scales from cutting the drawing short: side 14 at 1.25 is 17.5,
    // so 18 pixels.
    const int pixels = int(std::ceil(side * scale));
    QImage image = draw(QStringLiteral(":/icons/%1.svg").arg(fileOf(symbol)), {pixels, pixels});
    // The drawing gives the shape; the colour is the caller's.
    QPainter painter(&image);
    // SourceIn replaces the colour but scales it by the alpha already drawn, so smooth edges
    // survive and the background stays transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    // The painter must let go of the image before it is moved into the pixmap below.
    painter.end();
    const QPixmap pixmap = pixmapOf(std::move(image), scale);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

QPixmap flagAt(AppLanguage language, int height, qreal scale) {
    const int h = int(std::ceil(height * scale));
    const QString resource = QStringLiteral(":/icons/flag-%1.svg").arg(qs(language.id()));
    // The width is a whole number of pixels, rounded down: a height of 21 gives 31.
    return pixmapOf(draw(resource, {h * 3 / 2, h}), scale);
}

} // namespace

QPixmap symbolPixmap(Symbol symbol, const QColor& colour, int side) {
    return symbolAt(symbol, colour, side, screenScale());
}

QIcon symbolIcon(Symbol symbol, const QColor& colour, int side) {
    QIcon icon;
    for (qreal scale : {1.0, 2.0}) icon.addPixmap(symbolAt(symbol, colour, side, scale));
    return icon;
}

void setSymbol(QLabel* label, Symbol symbol, const QColor& colour, int side) {
    label->setPixmap(symbolPixmap(symbol, colour, side));
    setTextColour(label, colour);
}

QPixmap flagPixmap(AppLanguage language, int height) { return flagAt(language, height, screenScale()); }

QIcon flagIcon(AppLanguage language) {
    QIcon icon;
    for (qreal scale : {1.0, 2.0}) icon.addPixmap(flagAt(language, 16, scale));
    return icon;
}

} // namespace kq
