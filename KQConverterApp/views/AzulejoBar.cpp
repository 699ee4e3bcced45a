#include "AzulejoBar.hpp"

#include "AzulejoTile.hpp"

#include <QEasingCurve>
#include <QImage>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace kq {

namespace {

// A spring of 0.45 s response and damping fraction 0.6, released at rest from 0
// towards 1; the animation runs one second, by when it has settled.
constexpr int springMs = 1000;

qreal spring(qreal progress) {
    constexpr double pi = 3.14159265358979323846;
    constexpr double zeta = 0.6;
    const double omega = 2 * pi / 0.45;
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    const double t = progress * springMs / 1000.0;
    return 1 - std::exp(-zeta * omega * t) * (std::cos(damped * t) + zeta * omega / damped * std::sin(damped * t));
}

// A rounded square drawn inside the box: the pen's half width stays within it.
void strokeInside(QPainter& painter, const QRectF& box, const QPen& pen) {
    const double inset = pen.widthF() / 2;
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), 6, 6);
}

// A tile at the given opacity, scaled about the cell's centre. A see-through
// tile is drawn whole into a layer first, so that its motif does not show its
// ground through.
void drawTile(QPainter& painter, const QRectF& box, bool inverted, double opacity, double scale) {
    if (opacity <= 0 || scale <= 0) return;
    const double side = box.width() * scale;
    const QRectF target(box.center() - QPointF(side, side) / 2, QSizeF(side, side));
    if (opacity >= 1) {
        AzulejoTile::draw(painter, target, inverted);
        return;
    }
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const int pixels = std::max(1, int(std::ceil(side * ratio)));
    QImage layer(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter tile(&layer);
        AzulejoTile::draw(tile, QRectF(0, 0, side * ratio, side * ratio), inverted);
    }
    painter.save();
    painter.setOpacity(opacity);
    painter.drawImage(QRectF(target.topLeft(), QSizeF(pixels / ratio, pixels / ratio)), layer);
    painter.restore();
}

} // namespace

AzulejoBar::Counts AzulejoBar::counts(double fraction) {
    const double v = fraction > 0 ? std::min(fraction, 1.0) * cells : 0;
    Counts c;
    c.placed = static_cast<int>(std::floor(v));
    c.partial = v - c.placed;
    return c;
}

double AzulejoBar::tileSide(double width) {
    return std::min((width - gap * (columns - 1)) / columns, maxSide);
}

AzulejoBar::AzulejoBar(QWidget* parent) : QWidget(parent), spring_(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    spring_->setStartValue(0.0);
    spring_->setEndValue(1.0);
    spring_->setDuration(springMs);
    QEasingCurve curve;
    curve.setCustomType(spring);
    spring_->setEasingCurve(curve);
    connect(spring_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

double AzulejoBar::appearance(int cell) const {
    if (spring_->state() != QAbstractAnimation::Running) return to_[cell];
    const double t = spring_->currentValue().toDouble();
    return from_[cell] + (to_[cell] - from_[cell]) * t;
}

void AzulejoBar::setFraction(double fraction) {
    const int before = counts(fraction_).placed;
    fraction_ = fraction;
    const int placed = counts(fraction).placed;
    if (placed != before) {
        // A hidden bar has nothing to show moving; it takes its new state at once.
        const bool animate = isVisible();
        for (int i = 0; i < cells; ++i) {
            from_[i] = animate ? appearance(i) : (i < placed ? 1 : 0);
            to_[i] = i < placed ? 1 : 0;
        }
        spring_->stop();
        if (animate) spring_->start();
    }
    update();
}

void AzulejoBar::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    update();
}

void AzulejoBar::paintEvent(QPaintEvent*) {
    const double side = tileSide(width());
    if (side <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(rect());
    const Counts now = counts(fraction_);
    for (int i = 0; i < cells; ++i) {
        const QRectF box((i % columns) * (side + gap), (i / columns) * (side + gap), side, side);
        drawCell(painter, i, box, now);
    }
}

void AzulejoBar::drawCell(QPainter& painter, int i, const QRectF& box, const Counts& now) const {
    const double a = appearance(i);
    if (i < now.placed) {
        drawTile(painter, box, inverted(i), a, 0.4 + 0.6 * a);
        return;
    }
    if (i == now.placed) {
        strokeInside(painter, box, QPen(paused_ ? systemOrange : palette().color(QPalette::Highlight), 1.5));
        drawTile(painter, box, inverted(i), 0.15 + 0.6 * now.partial, 0.75 + 0.2 * now.partial);
    } else {
        QColor slot = palette().color(QPalette::PlaceholderText);
        slot.setAlphaF(0.25f * slot.alphaF());
        QPen dashed(slot, 1);
        dashed.setDashPattern({3, 3});
        strokeInside(painter, box, dashed);
    }
    // A tile taken away leaves with the reverse of its entrance.
    if (a > 0) drawTile(painter, box, inverted(i), a, 0.4 + 0.6 * a);
}

} // namespace kq
