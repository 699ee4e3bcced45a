/*
 * Shows the figures of one finished batch, taken from a summary copied at construction. The
 * constructor builds the cells and decides from the summary which of them are visible, which never
 * changes afterwards. refresh() fills in the texts and runs again after model changes, so that
 * they follow the language. The buttons act on the model alone and leave this widget as it is.
 */
#include "DoneDashboard.hpp"

#include "AzulejoBar.hpp"
#include "Dashboard.hpp"
#include "Follow.hpp"

#include "raw/Estimator.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace kq {

// Rounds the share that is left and takes it from 100: 333 of 1000 bytes leave 33, a reduction of
// 67. Output larger than the sources gives a negative result, such as -20 for 1200 of 1000.
int DoneDashboard::reduction(uint64_t rawBytes, uint64_t sourceBytes) {
    if (sourceBytes == 0) return 0;
    return 100 - int(std::lround(double(rawBytes) * 100 / double(sourceBytes)));
}

DoneDashboard::DoneDashboard(AppModel& model, const AppModel::BatchSummary& summary, QWidget* parent)
    : QWidget(parent), model_(model), s_(summary), took_(secondsBetween(summary.started, summary.finished)) {
    QVBoxLayout* column = dashboardColumn(this);
    QWidget* box = column->parentWidget();
    const DashboardHead head = addDashboardHead(column, "converted");
    title_ = head.title;
    head.percent->setText("100%");
    converted_ = head.note;
    head.tiles->setFraction(1);
    QVBoxLayout* result = head.block;

    tookCell_ = new StatCell("took", box);
    finishedAt_ = new StatCell("finishedAt", box);
    processed_ = new StatCell("processed", box);
    speed_ = new StatCell("speed", box);
    for (StatCell* cell : {tookCell_, finishedAt_, processed_, speed_}) head.figures->addWidget(cell);
    // A run of 5 seconds or less, or one without source bytes, shows no speed.
    speed_->setVisible(took_ > 5 && s_.bytes != 0);

    sizes_ = new QWidget(box);
    sizes_->setObjectName("sizes");
    auto* sizes = new FlowLayout(sizes_, 28, 10);
    raw_ = new StatCell("rawSize", sizes_);
    proxies_ = new StatCell("proxySize", sizes_);
    saved_ = new StatCell("saved", sizes_);
    for (StatCell* cell : {raw_, proxies_, saved_}) sizes->addWidget(cell);
    sizes_->setVisible(s_.rawBytes != 0 || s_.proxyBytes != 0);
    raw_->setVisible(s_.rawBytes != 0);
    proxies_->setVisible(s_.proxyBytes != 0);
    // Savings appear only when RAW output was written and came out smaller than the sources.
    saved_->setVisible(s_.rawBytes != 0 && s_.rawBytes < s_.bytes);
    result->addWidget(sizes_);

    errors_ = new SymbolLabel(styledFont(font(), TextStyle::callout), true, box);
    errors_->setObjectName("errors");
    errors_->setVisible(s_.errors >= 1);
    result->addWidget(errors_);

    column->addWidget(divider());

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    clear_ = new QPushButton(box);
    clear_->setObjectName("clearQueue");
    showViewer_ = new QPushButton(box);
    showViewer_->setObjectName("showViewer");
    buttons->addWidget(clear_);
    buttons->addWidget(showViewer_);
    buttons->addStretch();
    column->addLayout(buttons);
    connect(clear_, &QPushButton::clicked, this, [this] { model_.clear(); });
    // Without a summary in the model there is nothing for this dashboard to show, and the viewer
    // takes its place again.
    connect(showViewer_, &QPushButton::clicked, this, [this] { model_.summary.set(std::nullopt); });
    footnote_ = addFootnote(column);

    // Only the language can change what is shown.
    followModel(this, model_, [this] { refresh(); });
    // followModel reacts to later changes only, so the first texts have to be set here.
    refresh();
}

void DoneDashboard::refresh() {
    title_->set(Symbol::checkmarkCircle, qs(L("dash.done")), systemGreen);
    converted_->setText(qs(L("dash.converted", {s_.clips})));

    tookCell_->set(L("dash.took"), Estimator::format(took_));
    finishedAt_->set(L("dash.finishedAt"), timeOfDay(s_.finished));
    processed_->set(L("dash.processed"), Estimator::format(s_.bytes));
    // The cell is filled even while hidden; perSecond copes with a duration of 0.
    speed_->set(L("dash.speed"), perSecond(s_.bytes, took_));

    const int r = reduction(s_.rawBytes, s_.bytes);
    raw_->set(L("dash.rawSize"),
              Estimator::format(s_.rawBytes) + (r >= 1 ? "  (\u2212" + std::to_string(r) + "%)" : std::string()));
    proxies_->set(L("dash.proxySize"), Estimator::format(s_.proxyBytes));
    // The sizes are unsigned, so subtracting a larger output would wrap round to a huge number;
    // the test gives 0 instead.
    saved_->set(L("dash.saved"), Estimator::format(s_.rawBytes < s_.bytes ? s_.bytes - s_.rawBytes : 0));
    errors_->set(Symbol::warning, qs(L("dash.errors", {s_.errors})), systemOrange);

    clear_->setText(qs(L("queue.clear")));
    showViewer_->setText(qs(L("dash.showViewer")));
    footnote_->setText(qs(L("dash.doneHint")));
}

} // namespace kq
