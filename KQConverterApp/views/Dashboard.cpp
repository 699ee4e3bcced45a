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

FlowLayout* figuresRow(QVBoxLayout* into) {
    auto* row = new FlowLayout(nullptr, 28, 10);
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
    // Bottoms aligned, the note raised by the difference of the descents; in a
    // narrow pane the note wraps.
    const int raise = QFontMetrics(percent->font()).descent() - QFontMetrics(note->font()).descent();
    note->setContentsMargins(0, 0, 0, std::max(0, raise));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    auto* row = new QHBoxLayout;
    row->addWidget(percent, 0, Qt::AlignBottom);
    row->addWidget(note, 1, Qt::AlignBottom);
    return row;
}

std::string percentText(double fraction) { return std::to_string(wholePercent(fraction)) + "%"; }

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
