/*
 * Shows the progress of a running conversion: overall percentage and tiles, time figures, and the
 * clip being worked on. The constructor builds all widgets once, and refresh() then fills or hides
 * them from the model, keeping no progress values of its own. Model changes call refresh(), and a
 * timer calls it as well while the dashboard is shown, because elapsed time and finish time move
 * on without any model change.
 */
#include "ConvertDashboard.hpp"

#include "AzulejoBar.hpp"
#include "Dashboard.hpp"

#include "Controls.hpp"
#include "Follow.hpp"

#include "raw/Estimator.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kq {

namespace {

QProgressBar* linearBar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setMaximumHeight(8);
    return bar;
}

// Matches the 0 to 1000 range of linearBar: 0.4567 gives 457. Values outside 0 to 1 are clamped,
// and NaN or infinity gives 0, since rounding those to an integer has no defined result.
int permille(double fraction) {
    return std::isfinite(fraction) ? int(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)) : 0;
}

} // namespace

// The ticker gets its callback here but is started only by showEvent.
ConvertDashboard::ConvertDashboard(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), ticker_(new Timer(this, [this] { refresh(); }, true)) {
    QVBoxLayout* column = dashboardColumn(this);
    // The column's own widget, used as parent for the cells and the current clip's block.
    QWidget* box = column->parentWidget();
    const DashboardHead head = addDashboardHead(column, "clips");
    title_ = head.title;
    percent_ = head.percent;
    clips_ = head.note;
    bar_ = head.tiles;
    left_ = new StatCell("left", box);
    finish_ = new StatCell("finish", box);
    elapsed_ = new StatCell("elapsed", box);
    speed_ = new StatCell("speed", box);
    for (StatCell* cell : {left_, finish_, elapsed_, speed_}) head.figures->addWidget(cell);

    column->addWidget(divider());

    current_ = new QWidget(box);
    current_->setObjectName("current");
    auto* now = new QVBoxLayout(current_);
    now->setContentsMargins(0, 0, 0, 0);
    now->setSpacing(8);
    nowCaption_ = new QLabel(current_);
    nowCaption_->setFont(styledFont(font(), TextStyle::caption, QFont::Bold));
    useSecondaryColour(nowCaption_);
    now->addWidget(nowCaption_);
    clipName_ = new ElidedLabel(Qt::ElideMiddle, current_);
    clipName_->setObjectName("clipName");
    clipName_->setFont(styledFont(font(), TextStyle::title3, QFont::DemiBold));
    now->addWidget(clipName_);
    stepRow_ = new QWidget(current_);
    stepRow_->setObjectName("step");
    auto* step = new QHBoxLayout(stepRow_);
    step->setContentsMargins(0, 0, 0, 0);
    stepLabel_ = new ElidedLabel(Qt::ElideRight, stepRow_);
    stepLabel_->setObjectName("stepLabel");
    stepLabel_->setFont(styledFont(font(), TextStyle::callout));
    useSecondaryColour(stepLabel_);
    stepPercent_ = new QLabel(stepRow_);
    stepPercent_->setObjectName("stepPercent");
    stepPercent_->setFont(styledFont(font(), TextStyle::callout));
    step->addWidget(stepLabel_, 1);
    step->addWidget(stepPercent_);
    now->addWidget(stepRow_);
    currentBar_ = linearBar(current_);
    currentBar_->setObjectName("currentBar");
    now->addWidget(currentBar_);
    note_ = new ElidedLabel(Qt::ElideRight, current_);
    note_->setObjectName("note");
    note_->setFont(styledFont(font(), TextStyle::caption));
    useSecondaryColour(note_);
    now->addWidget(note_);
    column->addWidget(current_);
    footnote_ = addFootnote(column);

    followModel(this, model_, [this] { refresh(); });
    // Fills the texts at once, so the widgets are not blank until the first model change.
    refresh();
}

// Refreshes before starting the ticker, so figures left from before the hiding are not shown until
// the first tick.
void ConvertDashboard::showEvent(QShowEvent*) {
    refresh();
    ticker_->start(tick);
}

void ConvertDashboard::hideEvent(QHideEvent*) {
    ticker_->stop();
}

void ConvertDashboard::refresh() {
    const Date now = Timer::now();
    const auto aq = model_.pipeline.autoQueueProgress();
    // Stays null when no clip is current or its id is not in the queue; the block about the
    // current clip is then hidden. The pointer is used only within this call.
    const QueueItem* item = nullptr;
    if (const auto& id = model_.currentID()) {
        const auto& queue = model_.items();
        auto match = std::find_if(queue.begin(), queue.end(), [&](const QueueItem& it) { return it.id() == *id; });
        if (match != queue.end()) item = &*match;
    }
    // The widest scope available wins: the automatic queue, then the batch, then the single clip.
    // With none of them the fraction is 0.
    double fraction = 0;
    if (aq) fraction = aq->fraction;
    else if (model_.batchProgress()) fraction = *model_.batchProgress();
    else if (item) fraction = item->progress;

    const bool paused = model_.isPaused();
    if (paused) title_->set(Symbol::pauseCircle, qs(L("dash.paused")), systemOrange);
    else title_->set(Symbol::gear, qs(L("dash.converting")), palette().color(QPalette::Highlight));

    percent_->setText(qs(percentText(fraction)));
    clips_->setVisible(aq.has_value());
    if (aq) clips_->setText(qs(L("dash.clips", {aq->done, aq->total})));
    bar_->setFraction(fraction);
    bar_->setPaused(paused);

    const auto& left = model_.secondsLeft();
    left_->set(L("dash.left"), left ? Estimator::format(*left) : L("eta.measuring"));
    // The finish time needs a usable estimate. Missing, non-finite or huge values are kept away
    // from the conversion to a clock duration below, which could not represent them all.
    finish_->setVisible(left && std::isfinite(*left) && std::abs(*left) < 1e9);
    // isHidden() tells what setVisible asked for. isVisible() would be false as long as a parent
    // is not shown, as in the constructor's call, and the cell would stay unfilled.
    if (!finish_->isHidden())
        finish_->set(L("dash.finish"),
                     timeOfDay(now + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(*left))));
    const auto& started = model_.batchStarted();
    const double elapsed = started ? secondsBetween(*started, now) : 0;
    elapsed_->setVisible(started.has_value());
    if (started) elapsed_->set(L("dash.elapsed"), Estimator::format(elapsed));
    // Speed is the average since the start, so it appears only after more than 5 seconds and once
    // some bytes are done. That also keeps the elapsed time passed on below clear of zero.
    speed_->setVisible(started && model_.batchDoneBytes() != 0 && elapsed > 5);
    if (!speed_->isHidden()) speed_->set(L("dash.speed"), perSecond(model_.batchDoneBytes(), elapsed));

    // While no clip is current the block is only hidden; its old texts stay in the widgets and are
    // replaced when a clip returns.
    current_->setVisible(item != nullptr);
    if (item) {
        nowCaption_->setText(qs(L("dash.now")));
        clipName_->setText(qs(item->clip.url.filename().string()));
        const auto step = model_.pipeline.currentStep();
        stepRow_->setVisible(step.has_value());
        if (step) {
            stepLabel_->setText(qs(step->label));
            stepPercent_->setText(qs(percentText(step->progress)));
        }
        // The bar follows the step when there is one, in line with the percentage above it, and
        // otherwise the clip as a whole.
        currentBar_->setValue(permille(step ? step->progress : item->progress));
        // The estimate takes precedence; the status text fills the line while the estimate is
        // empty.
        note_->setText(qs(item->eta.empty() ? item->status : item->eta));
    }
    footnote_->setText(qs(L("viewer.waitConverting")));
}

} // namespace kq
