#include "Dashboard.hpp"

#include "raw/Estimator.hpp"

#include <QDateTime>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kq {

QFont percentFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(64);
    font.setWeight(QFont::Bold);
    return font;
}

SymbolLabel::SymbolLabel(const QFont& font, QWidget* parent)
    : QWidget(parent), symbol_(new QLabel(this)), text_(new QLabel(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    symbol_->setFont(font);
    text_->setFont(font);
    row->addWidget(symbol_);
    row->addWidget(text_);
    row->addStretch();
}

void SymbolLabel::set(const QString& symbol, const QString& text, const QColor& colour) {
    symbol_->setText(symbol);
    text_->setText(text);
    colour_ = colour;
    for (QLabel* label : {symbol_, text_}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
}

StatCell::StatCell(const QString& objectName, QWidget* parent)
    : QWidget(parent), caption_(new QLabel(this)), value_(new QLabel(this)) {
    setObjectName(objectName);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    caption_->setFont(styledFont(font(), TextStyle::caption));
    useSecondaryColour(caption_);
    value_->setFont(styledFont(font(), TextStyle::title3, QFont::DemiBold));
    stack->addWidget(caption_);
    stack->addWidget(value_);
}

void StatCell::set(const std::string& caption, const std::string& value) {
    caption_->setText(QString::fromStdString(caption));
    value_->setText(QString::fromStdString(value));
}

QVBoxLayout* dashboardColumn(QWidget* view) {
    auto* outer = new QHBoxLayout(view);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget(view);
    column->setObjectName("column");
    column->setMaximumWidth(640);
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(22);
    return stack;
}

QHBoxLayout* figuresRow(QVBoxLayout* into) {
    auto* row = new QHBoxLayout;
    row->setSpacing(28);
    into->addLayout(row);
    return row;
}

QWidget* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QHBoxLayout* headlineRow(QLabel* percent, QLabel* note) {
    // Bottoms aligned, the note raised by the difference of the descents.
    const int raise = QFontMetrics(percent->font()).descent() - QFontMetrics(note->font()).descent();
    note->setContentsMargins(0, 0, 0, std::max(0, raise));
    auto* row = new QHBoxLayout;
    row->addWidget(percent, 0, Qt::AlignBottom);
    row->addStretch();
    row->addWidget(note, 0, Qt::AlignBottom);
    return row;
}

std::string percentText(double fraction) {
    const double percent = std::isfinite(fraction) ? std::clamp(std::floor(fraction * 100), 0.0, 100.0) : 0.0;
    return std::to_string(int(percent)) + "%";
}

std::string timeOfDay(Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat).toStdString();
}

std::string perSecond(uint64_t bytes, double seconds) {
    const double rate = double(bytes) / seconds;
    const uint64_t whole = std::isfinite(rate) && rate > 0 ? uint64_t(rate) : 0;
    return Estimator::format(whole) + "/s";
}

double secondsBetween(Date from, Date to) {
    return std::chrono::duration<double>(to - from).count();
}

} // namespace kq
