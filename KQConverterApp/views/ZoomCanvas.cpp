/*
 * Turns the core's stills into Qt images and draws them fitted or magnified. The zoom and centre
 * live in a ZoomState that several canvases can share: the mouse handlers change only that state,
 * and its changed signal repaints each canvas connected to it. Painting, dragging and double
 * clicks take their numbers from one geometry calculation, so the point under the cursor is the
 * point that was drawn.
 */
#include "ZoomCanvas.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kq {

// A null image is returned for empty sizes or too few pixels, and paintEvent then stops after the
// backdrop.
QImage toQImage(const RGBAImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < size_t(image.width) * size_t(image.height) * 4)
        return {};
    // The core leaves the fourth byte undefined; Qt's RGBX wants it opaque.
    QImage result(image.width, image.height, QImage::Format_RGBX8888);
    const uint8_t* from = image.pixels.data();
    for (int y = 0; y < image.height; ++y) {
        uint8_t* to = result.scanLine(y);
        for (int x = 0; x < image.width; ++x, from += 4, to += 4) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            to[3] = 255;
        }
    }
    return result;
}

void ZoomState::setZoom(double zoom) {
    // No signal goes out for an unchanged value, which spares the connected canvases a repaint.
    if (zoom == zoom_) return;
    zoom_ = zoom;
    emit changed();
}

void ZoomState::setCenter(QPointF center) {
    if (center == center_) return;
    center_ = center;
    emit changed();
}

// For an 800 × 600 canvas and a 1600 × 900 reference, fit is min(0.5, 0.67) = 0.5 and the origin
// (0, 75). An image 800 pixels wide then gets a drawScale of 0.5 × 1600 / 800 = 1. While fitted,
// the stored centre is ignored.
ZoomCanvas::Geometry ZoomCanvas::geometry(QSizeF canvas, QSize reference, double zoom, QPointF center,
                                          int imageWidth) {
    Geometry g;
    if (reference.width() <= 0 || reference.height() <= 0) return g;
    const double fit = std::min(canvas.width() / reference.width(), canvas.height() / reference.height());
    g.scale = zoom != 0 ? zoom : fit;
    const QPointF c = zoom != 0 ? center : QPointF(0.5, 0.5);
    g.origin = QPointF(canvas.width() / 2 - g.scale * c.x() * reference.width(),
                       canvas.height() / 2 - g.scale * c.y() * reference.height());
    g.drawScale = imageWidth > 0 ? g.scale * reference.width() / imageWidth : 0;
    return g;
}

ZoomCanvas::ZoomCanvas(ZoomState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(&state_, &ZoomState::changed, this, qOverload<>(&QWidget::update));
}

void ZoomCanvas::setImage(QImage image, QSize reference) {
    image_ = std::move(image);
    reference_ = reference;
    update();
}

void ZoomCanvas::setBackdrop(double radius) {
    backdrop_ = radius;
    update();
}

ZoomCanvas::Geometry ZoomCanvas::geometry() const {
    return geometry(QSizeF(size()), reference_, state_.zoom(), state_.center(), image_.width());
}

void ZoomCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (backdrop_ >= 0) {
        QPainterPath frame;
        frame.addRoundedRect(QRectF(rect()), backdrop_, backdrop_);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(frame, Qt::black);
        painter.setClipPath(frame);
        painter.setRenderHint(QPainter::Antialiasing, false);
    }
    if (image_.isNull()) return;
    const Geometry g = geometry();
    if (g.drawScale <= 0) return;
    // Magnified pixels show as blocks, so that the codec's detail can be judged.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, g.scale <= 1);
    painter.drawImage(QRectF(g.origin, QSizeF(image_.width() * g.drawScale, image_.height() * g.drawScale)), image_);
}

void ZoomCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = event->position();
    last_ = {};
    dragging_ = false;
}

void ZoomCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    const QPointF t = event->position() - pressed_;
    // Below one point of travel this is still a click. last_ stays zero until then, so the first
    // real step applies the whole distance.
    if (!dragging_ && std::hypot(t.x(), t.y()) < 1) return;
    dragging_ = true;
    if (!(state_.zoom() > 0)) return;
    const Geometry g = geometry();
    if (g.scale <= 0) return;
    QPointF c = state_.center();
    // Points become a fraction of the reference: at zoom 2 and a width of 1000, dragging 20 points
    // to the right lowers c.x by 0.01.
    c.rx() -= (t.x() - last_.x()) / (g.scale * reference_.width());
    c.ry() -= (t.y() - last_.y()) / (g.scale * reference_.height());
    last_ = t;
    // last_ has advanced even when the centre is clamped at an edge, so the picture moves as soon
    // as the drag turns back.
    state_.setCenter(QPointF(std::clamp(c.x(), 0.0, 1.0), std::clamp(c.y(), 0.0, 1.0)));
}

void ZoomCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    dragging_ = false;
    last_ = {};
}

void ZoomCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    if (state_.zoom() != 0) {
        state_.setZoom(0);
        return;
    }
    const Geometry fit = geometry();
    if (fit.scale <= 0) return;
    const QPointF p = event->position();
    // The clicked point of the reference frame, also beside the fitted picture.
    state_.setCenter(QPointF((p.x() - fit.origin.x()) / (reference_.width() * fit.scale),
                             (p.y() - fit.origin.y()) / (reference_.height() * fit.scale)));
    // The zoom comes last: geometry ignores the centre while fitted, so the canvases go straight
    // to the clicked point.
    state_.setZoom(2);
}

} // namespace kq
