/*
 * Builds the main content: a toolbar, two stacked splitters of panes and a status bar, kept in
 * step with the model. Controls write to the model and do not update the view themselves;
 * followModel is given refresh, which reads the model again and rewrites the texts, progress bars,
 * current pane and sheets. The builder methods create the widgets that refresh writes to, so they
 * must all have run before it is first called. Sheets follow two flags in the model and are kept
 * centred over the window by an event filter.
 */
#include "ContentView.hpp"

#include "Brand.hpp"
#include "Controls.hpp"
#include "Dashboard.hpp"
#include "Follow.hpp"
#include "H265View.hpp"
#include "Icons.hpp"
#include "LanguagePicker.hpp"
#include "Looks.hpp"
#include "PreviewSheet.hpp"
#include "QueuePane.hpp"
#include "RawView.hpp"
#include "RewrapView.hpp"
#include "SourcesView.hpp"
#include "ViewerPane.hpp"

#include "loc/AppInfo.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kq {

namespace {

// A progress bar 160 wide, narrower where the status bar is short of room.
QProgressBar* progressBar(const char* name, QWidget* parent) {
    auto* progress = new QProgressBar(parent);
    progress->setObjectName(name);
    // Counts in thousandths, so the bar can move in steps finer than one percent.
    progress->setRange(0, 1000);
    progress->setTextVisible(false);
    progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    progress->setMinimumWidth(60);
    progress->setMaximumWidth(160);
    progress->setMaximumHeight(8);
    return progress;
}

// A status bar text as wide as given (or as its text, when no width is given),
// shortened in the middle down to the minimum where the bar is short of room.
ElidedLabel* field(const char* name, int width, int minimum, QWidget* parent) {
    auto* label = new ElidedLabel(Qt::ElideMiddle, parent);
    label->setObjectName(name);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    if (width > 0) {
        label->setPreferredWidth(width);
        label->setMaximumWidth(width);
    }
    label->setMinimumWidth(minimum);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QLabel* percentField(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // Room for the widest usual text is kept from the start, so the neighbouring items do not
    // shift as the number goes from 9% to 10% to 100%.
    label->setMinimumWidth(QFontMetrics(label->font()).horizontalAdvance(QStringLiteral("100%")));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

} // namespace

void ContentView::fillLanguageMenu(QMenu* menu, AppModel& model) {
    // Clearing first lets the same menu be filled again without doubling its entries.
    menu->clear();
    QStringList names;
    for (AppLanguage language : AppLanguage::allCases) names << qs(language.nativeName());
    names = withMnemonics(names);
    for (AppLanguage language : AppLanguage::allCases) {
        // The name is looked up by the language's index, so index() must match the position in
        // allCases, the order in which names was filled.
        QAction* action = menu->addAction(flagIcon(language), names[int(language.index())]);
        action->setObjectName(qs("lang." + std::string(language.id())));
        // The model is the connection's context object: the lambda holds it by reference, and the
        // connection ends when the model is destroyed.
        QObject::connect(action, &QAction::triggered, &model, [&model, language] { model.setLanguage(language); });
    }
}

// The order matters at the end: toolbar(), settingsColumn() and statusBar() set the member
// pointers that refresh() uses without a null check, so following the model and the first refresh
// come last.
ContentView::ContentView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("ContentView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar());
    layout->addWidget(divider(this));

    auto* upper = new QSplitter(Qt::Horizontal);
    upper->setObjectName("upper");
    upper->setChildrenCollapsible(false);
    // The halves keep room for a few rows of their panes, which scroll; the
    // whole window still fits a 1366 × 768 screen with a panel.
    upper->setMinimumHeight(300);
    auto* sources = new SourcesView(model_);
    sources->setMinimumWidth(300);
    sources->setMaximumWidth(460);
    upper->addWidget(sources);
    upper->addWidget(settingsColumn());
    // Extra width goes to the settings column; the sources list keeps its width, between 300 and
    // 460, unless the user drags the handle.
    upper->setStretchFactor(1, 1);
    upper->setSizes({340, 840});

    auto* lower = new QSplitter(Qt::Horizontal);
    lower->setObjectName("lower");
    lower->setChildrenCollapsible(false);
    // With the upper half's 300 this asks for 570 in height, before the splitter handle, toolbar,
    // dividers and status bar are added.
    lower->setMinimumHeight(270);
    QWidget* queue = new QueuePane(model_);
    queue->setMinimumWidth(720);
    QWidget* viewer = new ViewerPane(model_);
    viewer->setMinimumWidth(360);
    lower->addWidget(queue);
    lower->addWidget(viewer);
    lower->setStretchFactor(0, 1);
    lower->setSizes({720, 600});

    auto* split = new QSplitter(Qt::Vertical, this);
    split->setObjectName("split");
    split->setChildrenCollapsible(false);
    split->addWidget(upper);
    split->addWidget(lower);
    split->setStretchFactor(0, 1);
    split->setSizes({440, 320});
    layout->addWidget(split, 1);
    layout->addWidget(divider(this));
    layout->addWidget(statusBar());
    // Wider than either row's minimum: 300 + 640 = 940 above and 720 + 360 = 1080 below, which
    // leaves room for the splitter handles.
    setMinimumWidth(1180);

    // Saved once, on the way out; running jobs are left to the application's exit.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        if (saved_) return;
        saved_ = true;
        model_.saveSession();
    });
    followModel(this, model_, [this] { refresh(); });
    // The first fill; the builders leave the texts, bars and visibility for this call to set.
    refresh();
}

QWidget* ContentView::toolbar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("toolbar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(8);
    auto* mark = new TavoMark(bar);
    mark->setFixedSize(20, 20);
    name_ = new QLabel(qs(AppInfo::name), bar);
    name_->setObjectName("appName");
    name_->setFont(styledFont(name_->font(), TextStyle::headline, QFont::Bold));
    row->addWidget(mark);
    row->addWidget(name_);
    row->addStretch(1);
    language_ = new QToolButton(bar);
    language_->setObjectName("languageMenu");
    language_->setAutoRaise(true);
    language_->setPopupMode(QToolButton::InstantPopup);
    language_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    language_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    language_->setIcon(symbolIcon(Symbol::globe, secondaryColour(this)));
    auto* menu = new QMenu(language_);
    fillLanguageMenu(menu, model_);
    // QToolButton does not take ownership of its menu; the menu is freed because language_ is its
    // parent.
    language_->setMenu(menu);
    row->addWidget(language_);
    return bar;
}

QWidget* ContentView::settingsColumn() {
    auto* column = new QWidget;
    column->setObjectName("settingsColumn");
    column->setMinimumWidth(640);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* modeBar = new QWidget(column);
    modeBar->setObjectName("modeBar");
    auto* row = new QHBoxLayout(modeBar);
    row->setContentsMargins(16, 8, 16, 8);
    tabs_ = new SegmentedPicker(modeBar);
    tabs_->setMinimumWidth(320);
    QStringList labels;
    for (Tab tab : allTabs) labels << qs(L("tab." + std::string(rawValue(tab))));
    tabs_->setSegments(labels);
    // The segments are addressed by the enum's value but were filled in the order of allTabs, so
    // the two orders must agree. refresh() relies on the same match when it selects the current
    // tab.
    for (Tab tab : allTabs) tabs_->segment(int(tab))->setObjectName(qs("tab." + std::string(rawValue(tab))));
    // A pick only changes the model's tab. The pane itself is exchanged in refresh(), so a tab set
    // from elsewhere in the program takes the same path.
    connect(tabs_, &SegmentedPicker::picked, this, [this](int index) { model_.tab.set(allTabs.at(size_t(index))); });
    row->addWidget(tabs_);
    row->addStretch(1);
    layout->addWidget(modeBar);
    layout->addWidget(divider(column));

    paneHolder_ = new QVBoxLayout;
    paneHolder_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(paneHolder_, 1);
    // Remembers which mode pane_ was built for; refresh() compares it with the model's tab to tell
    // whether the pane must be replaced. The two members must change together.
    paneTab_ = model_.tab();
    pane_ = makePane(paneTab_);
    paneHolder_->addWidget(pane_);
    return column;
}

QWidget* ContentView::makePane(Tab tab) {
    switch (tab) {
    case Tab::raw:
        return new RawView(model_);
    case Tab::h265:
        return new H265View(model_);
    case Tab::rewrap:
        // Leaves the switch for the return below it, so that the function ends in a return on
        // every path.
        break;
    }
    return new RewrapView(model_);
}

QWidget* ContentView::statusBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("statusBar");
    setCaption(bar);  // every item in caption size and the secondary colour
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 5, 14, 5);
    row->setSpacing(20);

    statusLine_ = field("statusLine", 300, 100, bar);
    row->addWidget(statusLine_);

    autoProgress_ = new QWidget(bar);
    autoProgress_->setObjectName("autoProgress");
    auto* autoRow = new QHBoxLayout(autoProgress_);
    autoRow->setContentsMargins(0, 0, 0, 0);
    autoRow->setSpacing(6);
    stepLabel_ = field("stepLabel", 130, 50, autoProgress_);
    queueTotal_ = field("queueTotal", 170, 80, autoProgress_);
    autoBar_ = progressBar("autoBar", autoProgress_);
    autoPercent_ = percentField("autoPercent", autoProgress_);
    queueETA_ = field("queueETA", 170, 70, autoProgress_);
    for (QWidget* w : {static_cast<QWidget*>(stepLabel_), static_cast<QWidget*>(queueTotal_),
                       static_cast<QWidget*>(autoBar_), static_cast<QWidget*>(autoPercent_),
                       static_cast<QWidget*>(queueETA_)})
        autoRow->addWidget(w);
    row->addWidget(autoProgress_);

    batchProgress_ = new QWidget(bar);
    batchProgress_->setObjectName("batchProgress");
    auto* batchRow = new QHBoxLayout(batchProgress_);
    batchRow->setContentsMargins(0, 0, 0, 0);
    batchRow->setSpacing(6);
    batchBar_ = progressBar("batchBar", batchProgress_);
    batchPercent_ = percentField("batchPercent", batchProgress_);
    batchRow->addWidget(batchBar_);
    batchRow->addWidget(batchPercent_);
    row->addWidget(batchProgress_);

    update_ = new QPushButton(bar);
    update_->setObjectName("update");
    update_->setDefault(true);
    update_->setIcon(symbolIcon(Symbol::arrowDownCircle, accentColour(this)));
    connect(update_, &QPushButton::clicked, this, [this] { model_.downloadUpdate(); });
    row->addWidget(update_);
    row->addStretch(1);

    lastLog_ = field("lastLog", 0, 0, bar);
    lastLog_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The stretch of 1 gives the log line the spare width, and its minimum of 0 lets it shrink
    // away first when room is short.
    row->addWidget(lastLog_, 1);
    return bar;
}

// Rewrites everything from the model instead of tracking what changed, so it may run at any time
// and as often as needed. The one costly step, building a pane, is taken only when the tab
// differs.
void ContentView::refresh() {
    language_->setText(qs(model_.language().nativeName()));

    QStringList labels;
    for (Tab tab : allTabs) labels << qs(L("tab." + std::string(rawValue(tab))));
    // The labels are set again on each pass because the language may have changed; the selection
    // follows, once the segments are in place.
    tabs_->setSegments(labels);
    tabs_->setSelected(int(model_.tab()));
    if (model_.tab() != paneTab_) {
        // Only the current mode's pane exists.
        paneTab_ = model_.tab();
        QWidget* next = makePane(paneTab_);
        // replaceWidget hands back the old layout item, which the caller must delete; the old pane
        // is a separate object and survives that.
        delete paneHolder_->replaceWidget(pane_, next);
        // Deleted later, not at once: the change of tab may have come from one of the pane's own
        // handlers, which must be able to return first.
        pane_->deleteLater();
        pane_ = next;
    }

    statusLine_->setText(qs(model_.statusLine()));
    const auto automatic = model_.pipeline.autoQueueProgress();
    autoProgress_->setVisible(automatic.has_value());
    if (automatic) {
        const auto step = model_.pipeline.currentStep();
        stepLabel_->setText(step ? qs(step->label) : QString());
        queueTotal_->setText(qs(L("queue.total", {automatic->done, automatic->total})));
        // Clamped before scaling, so a fraction past either end cannot leave the bar's range:
        // 0.4567 gives 457, and 1.2 gives 1000.
        autoBar_->setValue(int(std::lround(std::clamp(automatic->fraction, 0.0, 1.0) * 1000)));
        autoPercent_->setText(qs(percentText(automatic->fraction)));
        queueETA_->setText(qs(model_.queueETA()));
    }
    const auto& batch = model_.batchProgress();
    // The automatic queue takes precedence: while it reports progress the batch group stays
    // hidden, though its values are still kept up to date below.
    batchProgress_->setVisible(!automatic && batch.has_value());
    if (batch) {
        batchBar_->setValue(int(std::lround(std::clamp(*batch, 0.0, 1.0) * 1000)));
        batchPercent_->setText(qs(percentText(*batch)));
    }
    const QString tip = qs(L("queue.totalProgress"));
    autoProgress_->setToolTip(tip);
    batchProgress_->setToolTip(tip);

    const auto& update = model_.updateAvailable();
    update_->setVisible(update.has_value());
    if (update) {
        update_->setText(qs(L("upd.footer", {*update})));
        update_->setToolTip(qs(L("upd.availableInfo", {AppInfo::version()})));
    }
    const auto& log = model_.log();
    lastLog_->setVisible(!log.empty());
    // back() must not be called on an empty log, hence the test here as well as for the
    // visibility.
    lastLog_->setText(log.empty() ? QString() : qs(log.back()));
    refreshSheets();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The top-level window is known for certain only once the view is shown. Installing the same
    // filter again on a later show does not make it run twice.
    window()->installEventFilter(this);
    // Opens a sheet whose flag was set while the view was hidden, since followSheet() passes over
    // such a request.
    refreshSheets();
}

bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    // Only the window and the sheets are watched. No cast of a sheet pointer
    // here: a sheet also passes through while it is being destroyed.
    if (event->type() == QEvent::Resize || (watched == window() && event->type() == QEvent::Move))
        placeSheets();
    return QWidget::eventFilter(watched, event);
}

// A sheet stands centred over the window and is never larger than it (the
// window is never smaller than a sheet's minimum).
void ContentView::placeSheets() {
    const QRect area = window()->geometry();
    for (QDialog* sheet : {languageSheet_.data(), previewSheet_.data()}) {
        if (!sheet) continue;
        // Its own size where the window is large enough; the sheet's own area,
        // not its frame, over the window's.
        QRect placed(QPoint(), sheet->sizeHint().boundedTo(area.size()).expandedTo(sheet->minimumSize()));
        placed.moveCenter(area.center());
        sheet->setGeometry(placed);
    }
}

void ContentView::refreshSheets() {
    followSheet(languageSheet_, model_.showLanguagePicker, [this] { return new LanguagePicker(model_, this); });
    followSheet(previewSheet_, model_.showPreview, [this] { return new PreviewSheet(model_, this); });
}

// Keeps one sheet and its flag in step in both directions: a set flag opens the sheet, a cleared
// flag closes it, and a sheet the user closes clears the flag. With flag and sheet already in
// agreement it does nothing, so each refresh can call it. The flag is captured by reference and
// must outlive the sheet.
void ContentView::followSheet(QPointer<QDialog>& sheet, Published<bool>& shown, const std::function<QDialog*()>& make) {
    // Sheets open over the shown window, never before it; a new sheet each
    // time, so its own controls start at their defaults.
    if (shown() && !sheet && isVisible()) {
        sheet = make();
        // Deletion on closing also empties the QPointer, which is what allows a new sheet to be
        // made next time.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        connect(sheet, &QDialog::finished, this, [&shown] {
            // When the sheet was closed because the flag was cleared, the flag is already false
            // and is not set a second time.
            if (shown()) shown.set(false);
        });
        sheet->installEventFilter(this);
        // open() makes the sheet modal to its window and returns at once, unlike exec(), so
        // refresh() is not held up while the sheet is showing.
        sheet->open();
        placeSheets();
    } else if (!shown() && sheet) {
        // Closing emits finished, and the QPointer becomes null once the sheet is really deleted.
        sheet->close();
    }
}

} // namespace kq
