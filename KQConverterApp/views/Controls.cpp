#include "Controls.hpp"

#include "Looks.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kq {

SegmentedPicker::SegmentedPicker(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
}

void SegmentedPicker::setSegments(const QStringList& labels) {
    if (size_t(labels.size()) != buttons_.size()) {
        for (QAbstractButton* button : buttons_) delete button;
        buttons_.clear();
        for (int i = 0; i < labels.size(); ++i) {
            auto* button = new QToolButton(this);
            button->setCheckable(true);
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            button->setObjectName(QStringLiteral("segment%1").arg(i));
            connect(button, &QToolButton::clicked, this, [this, i] {
                setSelected(i);
                emit picked(i);
            });
            layout()->addWidget(button);
            buttons_.push_back(button);
        }
    }
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setText(labels[qsizetype(i)]);
}

void SegmentedPicker::setSelected(std::optional<int> index) {
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(index && size_t(*index) == i);
}

std::optional<int> SegmentedPicker::selected() const {
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->isChecked()) return int(i);
    return std::nullopt;
}

QLabel* makeNote(QWidget* parent) {
    auto* note = new QLabel(parent);
    note->setFont(styledFont(note->font(), TextStyle::caption));
    note->setWordWrap(true);
    useSecondaryColour(note);
    return note;
}

PaneScroll::PaneScroll(QWidget* parent) : QScrollArea(parent), content_(new QWidget) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidget(content_);
}

QVBoxLayout* addBlock(QVBoxLayout* column, QWidget* heading, int spacing) {
    auto* block = new QVBoxLayout;
    block->setSpacing(spacing);
    block->addWidget(heading);
    column->addLayout(block);
    return block;
}

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()), fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(),
                          shownText(), foregroundRole());
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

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
