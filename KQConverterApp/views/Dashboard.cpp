/*
 * Builds the parts that a batch dashboard is put together from and formats the figures shown in
 * it. A caller turns its widget into a column first, then adds the head, its own parts and last
 * the footnote. The head and the footnote take the parent for their widgets from the column's
 * layout, so that layout must already sit on a widget. Fonts, colours and object names are set
 * here, while the texts are left to the caller.
 */
#include "Dashboard.hpp"

#include "AzulejoBar.hpp"

#include "raw/Estimator.hpp"

#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kq {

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
    caption_->setText(qs(caption));
    value_->setText(qs(value));
}

QVBoxLayout* dashboardColumn(QWidget* view) {
    auto* outer = new QHBoxLayout(view);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget(view);
    column->setObjectName("column");
    // Up to 640 the column takes the whole width, and beyond that the two stretches share the
    // rest: a view 1000 wide leaves 180 on either side.
    column->setMaximumWidth(640);
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(22);
    return stack;
}

DashboardHead addDashboardHead(QVBoxLayout* column, const QString& noteName) {
    QWidget* box = column->parentWidget();
    DashboardHead head;
    head.title = new SymbolLabel(styledFont(box->font(), TextStyle::title3, QFont::DemiBold), false, box);
    head.title->setObjectName("title");
    column->addWidget(head.title);

    head.block = new QVBoxLayout;
    head.block->setSpacing(10);
    column->addLayout(head.block);
    head.percent = new QLabel(box);
    head.percent->setObjectName("percent");
    head.percent->setFont(pointFont(box->font(), 64, QFont::Bold));  // the big percentage
    head.note = new QLabel(box);
    head.note->setObjectName(noteName);
    head.note->setFont(styledFont(box->font(), TextStyle::title3));
    useSecondaryColour(head.note);
    // Bottoms aligned, the note raised by the difference of the descents; in a
    // narrow pane the note wraps.
    const int raise = QFontMetrics(head.percent->font()).descent() - QFontMetrics(head.note->font()).descent();
    // Descents of 14 and 4 would lift the note by 10. The lower bound of 0 keeps the margin from
    // going negative if the note's font has the deeper descent.
    head.note->setContentsMargins(0, 0, 0, std::max(0, raise));
    head.note->setWordWrap(true);
    head.note->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    auto* row = new QHBoxLayout;
    row->addWidget(head.percent, 0, Qt::AlignBottom);
    row->addWidget(head.note, 1, Qt::AlignBottom);
    head.block->addLayout(row);

    head.tiles = new AzulejoBar(box);
    head.tiles->setObjectName("tiles");
    head.block->addWidget(head.tiles);
    head.figures = new FlowLayout(nullptr, 28, 10);
    head.block->addLayout(head.figures);
    return head;
}

QLabel* addFootnote(QVBoxLayout* column) {
    // The stretch takes up the spare height above the footnote, so parts added to the column after
    // this call would land below it.
    column->addStretch();
    auto* footnote = new QLabel(column->parentWidget());
    footnote->setObjectName("footnote");
    footnote->setWordWrap(true);
    footnote->setFont(styledFont(footnote->font(), TextStyle::caption2));
    useTertiaryColour(footnote);
    column->addWidget(footnote);
    return footnote;
}

std::string percentText(double fraction) { return std::to_string(wholePercent(fraction)) + "%"; }

std::string timeOfDay(Date date) {
    // QDateTime counts milliseconds from the Unix epoch and gives local time here, so the clock
    // time is that of the user's zone.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat).toStdString();
}

std::string perSecond(uint64_t bytes, double seconds) {
    const double rate = double(bytes) / seconds;
    // A duration of 0 gives infinity, or NaN when there are no bytes either. Both become 0, as
    // does a negative rate, because converting them to an unsigned integer is undefined.
    const uint64_t whole = std::isfinite(rate) && rate > 0 ? uint64_t(rate) : 0;
    return Estimator::format(whole) + "/s";
}

double secondsBetween(Date from, Date to) {
    return std::chrono::duration<double>(to - from).count();
}

} // namespace kq
