#include "Controls.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace kq {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::setFullText(const QString& text) {
    if (text == full_ && !text.isEmpty()) return;
    full_ = text;
    setToolTip(text);
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, contentsRect().width())));
}

Segmented::Segmented(QWidget* parent) : QWidget(parent), group_(new QButtonGroup(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_->setExclusive(true);
    connect(group_, &QButtonGroup::idClicked, this, &Segmented::picked);
}

void Segmented::setLabels(const QStringList& labels) {
    if (size_t(labels.size()) != buttons_.size()) {
        for (QToolButton* button : buttons_) delete button;
        buttons_.clear();
        for (int i = 0; i < labels.size(); ++i) {
            auto* button = new QToolButton(this);
            button->setCheckable(true);
            button->setAutoRaise(false);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            group_->addButton(button, i);
            layout()->addWidget(button);
            buttons_.push_back(button);
        }
    }
    for (int i = 0; i < labels.size(); ++i) buttons_[size_t(i)]->setText(labels[i]);
}

void Segmented::setCurrent(int index) {
    if (index >= 0 && size_t(index) < buttons_.size()) {
        buttons_[size_t(index)]->setChecked(true);
        return;
    }
    group_->setExclusive(false);
    for (QToolButton* button : buttons_) button->setChecked(false);
    group_->setExclusive(true);
}

int Segmented::current() const { return group_->checkedId(); }

QToolButton* Segmented::segment(int index) const { return buttons_.at(size_t(index)); }

Stepper::Stepper(QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), down_(new QToolButton(this)), up_(new QToolButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    down_->setText(QStringLiteral("−"));
    up_->setText(QStringLiteral("+"));
    row->addWidget(label_);
    row->addWidget(down_);
    row->addWidget(up_);
    connect(down_, &QToolButton::clicked, this, [this] { move(-step_); });
    connect(up_, &QToolButton::clicked, this, [this] { move(step_); });
}

void Stepper::setText(const QString& text) { label_->setText(text); }

void Stepper::setRange(double minimum, double maximum, double step) {
    minimum_ = minimum;
    maximum_ = std::max(minimum, maximum);
    step_ = step;
    enableButtons();
}

void Stepper::setValue(double value) {
    value_ = value;
    enableButtons();
}

void Stepper::move(double by) {
    const double next = std::clamp(value_ + by, minimum_, maximum_);
    if (next == value_) return;
    value_ = next;
    enableButtons();
    emit changed(value_);
}

void Stepper::enableButtons() {
    down_->setEnabled(value_ > minimum_);
    up_->setEnabled(value_ < maximum_);
}

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size), timer_(new QTimer(this)) {
    setFixedSize(size, size);
    timer_->setInterval(60);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        QWidget::update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double width = std::max(2.0, size_ / 8.0);
    QPen pen(palette().color(QPalette::PlaceholderText), width, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const QRectF arc = QRectF(rect()).adjusted(width, width, -width, -width);
    painter.drawArc(arc, -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }

void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

} // namespace kq
