/*
 * Builds the queue pane once and then keeps it in step with the model: followModel() is given
 * refresh(), which reads the model afresh and rewrites the texts, button states, list rows and
 * totals. User actions go the other way, as calls on the model or a new selection, and show up
 * through a later refresh. The list is tied to the queue by position: entry i of the list,
 * shown_[i] and rows_[i] belong to the same clip, so the three must change together. While
 * refreshList() changes the list, syncing_ keeps its selection signals from reaching the model.
 * followCurrent() runs after the list is up to date, because it looks up the current clip among
 * the rows.
 */
#include "QueuePane.hpp"

#include "Controls.hpp"
#include "Follow.hpp"
#include "Icons.hpp"
#include "Looks.hpp"
#include "QueueRow.hpp"

#include "loc/L10n.hpp"
#include "raw/Estimator.hpp"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace kq {

namespace {

// The texts are missing here on purpose of order: refresh() sets them, so a button is blank until
// its first run. With auto-default off, Return does not press one of these buttons when the pane
// stands in a dialog.
QPushButton* button(QWidget* parent, const char* name, int minimumWidth = 0) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setMinimumWidth(minimumWidth);
    b->setAutoDefault(false);
    return b;
}

QLabel* label(QWidget* parent, const char* name, const QFont& font) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setFont(font);
    return l;
}

// A filled button face in the given colour; disabled, it is as plain and grey as
// any disabled button.
void fill(QPushButton* b, const QColor& colour) {
    // The one colour goes into both %1 places, face and border. The disabled rule must restate all
    // three colours, or the white text and the filled face would stay on a disabled button.
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: 1px solid %1; border-radius: 5px;"
                             " padding: 3px 10px; }"
                             "QPushButton:disabled { background: palette(button); color: palette(mid);"
                             " border-color: palette(mid); }")
                         .arg(colour.name()));
}

} // namespace

// Creates the widgets and connections only. The columns of headings, rows and footer line up
// because all three use the same side margin of 14 and the width constants of QueueRow, so a
// change to one of them has to be made in the others too.
QueuePane::QueuePane(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAcceptDrops(true);
    auto* pane = new QVBoxLayout(this);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->setSpacing(0);

    // Commands; where the pane is too narrow for one row, the buttons go on a second.
    auto* header = new FlowLayout(nullptr, 12, 6);
    header->setContentsMargins(14, 8, 14, 8);
    title_ = label(this, "queueTitle", styledFont(font(), TextStyle::callout, QFont::Bold));
    preview_ = button(this, "previewButton");
    removeSelected_ = button(this, "removeSelectedButton");
    clear_ = button(this, "clearButton");
    for (QPushButton* small : {preview_, removeSelected_, clear_})
        small->setFont(styledFont(font(), TextStyle::caption));
    // Pause and Run Selected share a minimum width of 150, Stop and Run All one of 110. refresh()
    // shows one pair or the other, so the swap leaves the header's layout alone as long as the
    // texts fit these widths.
    pause_ = button(this, "pauseButton", 150);
    stop_ = button(this, "stopButton", 110);
    fill(stop_, systemRed);
    runSelected_ = button(this, "runSelectedButton", 150);
    runAll_ = button(this, "runAllButton", 110);
    fill(runAll_, palette().color(QPalette::Highlight));
    header->addWidget(title_);
    header->addStretch();
    for (QPushButton* b : {preview_, removeSelected_, clear_, pause_, stop_, runSelected_, runAll_})
        header->addWidget(b);
    pane->addLayout(header);
    pane->addWidget(divider(this));

    // The list of selected items is checked before front() is called, since front() on an empty
    // vector is undefined.
    connect(preview_, &QPushButton::clicked, this, [this] {
        const auto selected = model_.selectedItems();
        if (!selected.empty()) model_.openPreview(selected.front());
    });
    connect(removeSelected_, &QPushButton::clicked, this, [this] { model_.remove(model_.selection()); });
    connect(clear_, &QPushButton::clicked, this, [this] { model_.clear(); });
    // Shared by the button and the Space key. The state is read at the time of the press, so both
    // act on what the model says then and not on the text last drawn.
    auto togglePause = [this] {
        if (model_.isPaused()) model_.resume();
        else model_.pause();
    };
    connect(pause_, &QPushButton::clicked, this, togglePause);
    connect(stop_, &QPushButton::clicked, this, [this] { model_.stop(); });
    // The flag is the one refresh() passes to runTargets() for the same button: true for the
    // selection, false for the whole queue. Button state and action must keep using the same
    // value.
    connect(runSelected_, &QPushButton::clicked, this, [this] { model_.run(true); });
    connect(runAll_, &QPushButton::clicked, this, [this] { model_.run(false); });
    // Both keys exist only while a run goes on.
    pauseKey_ = new QShortcut(QKeySequence(Qt::Key_Space), this, togglePause);
    stopKey_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period), this, [this] { model_.stop(); });

    // Column headings, as wide as the row columns.
    headings_ = new QHBoxLayout;
    headings_->setContentsMargins(14, 4, 14, 4);
    headings_->setSpacing(0);
    const QFont headingFont = styledFont(font(), TextStyle::caption, QFont::Bold);
    headCurrent_ = new ElidedLabel(Qt::ElideRight, this);
    headAfter_ = new ElidedLabel(Qt::ElideRight, this);
    headStatus_ = new ElidedLabel(Qt::ElideRight, this);
    headCurrent_->setObjectName("headingCurrent");
    headAfter_->setObjectName("headingAfter");
    headStatus_->setObjectName("headingStatus");
    headStatus_->setFixedWidth(QueueRow::statusWidth);
    for (QLabel* l : {headCurrent_, headAfter_, headStatus_}) {
        l->setFont(headingFont);
        useSecondaryColour(l);
    }
    // The two headings share the free width by equal stretch, while arrow, status and remove
    // columns have fixed widths. With 600 pixels left over, each heading gets 300.
    headings_->addWidget(headCurrent_, 1);
    headings_->addSpacing(QueueRow::arrowWidth);
    headings_->addWidget(headAfter_, 1);
    headings_->addWidget(headStatus_);
    headings_->addSpacing(QueueRow::removeWidth);
    pane->addLayout(headings_);

    // The list, with the drop hint over it while the queue is empty.
    list_ = new QListWidget(this);
    list_->setObjectName("queueList");
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll bar then counts pixels and not rows, which lets the value animation of
    // followCurrent() glide instead of jumping row by row.
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows are exactly as wide as the list, and the headings and totals stay
    // over their columns whether the list's scroll bar shows or not.
    list_->setResizeMode(QListView::Adjust);
    // eventFilter() learns from this when the bar appears or goes, and moves the right margins of
    // headings and footer.
    list_->verticalScrollBar()->installEventFilter(this);
    // Drags over the rows are left to the pane, the list's parent, so dragEnterEvent() and
    // dropEvent() handle the whole area in one place.
    list_->setAcceptDrops(false);
    dropHint_ = label(this, "dropHint", font());
    dropHint_->setAlignment(Qt::AlignCenter);
    dropHint_->setWordWrap(true);
    // The hint lies in the same grid cell as the list, above it; clicks have to pass through to
    // the list below.
    dropHint_->setAttribute(Qt::WA_TransparentForMouseEvents);
    useSecondaryColour(dropHint_);
    auto* listArea = new QGridLayout;
    listArea->setContentsMargins(14, 0, 14, 0);
    listArea->addWidget(list_, 0, 0);
    listArea->addWidget(dropHint_, 0, 0, Qt::AlignCenter);
    pane->addLayout(listArea, 1);
    // One animation object serves all scrolling, so followCurrent() can stop a movement still
    // under way before it starts the next.
    scroll_ = new QPropertyAnimation(list_->verticalScrollBar(), "value", this);
    scroll_->setDuration(350);
    scroll_->setEasingCurve(QEasingCurve::InOutQuad);

    // Carries a selection made by the user into the model. Changes that refreshList() makes itself
    // are skipped, since they come from the model and may be only half done. The comparison avoids
    // writing back a set the model already holds.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (syncing_) return;
        std::set<Path> selected = listSelection();
        if (selected != model_.selection()) model_.selection.set(std::move(selected));
    });
    // The action belongs to the list and has widget scope, so Delete and Backspace remove clips
    // only while the list itself has the focus.
    auto* removeRows = new QAction(list_);
    removeRows->setShortcuts({QKeySequence(QKeySequence::Delete), QKeySequence(Qt::Key_Backspace)});
    removeRows->setShortcutContext(Qt::WidgetShortcut);
    list_->addAction(removeRows);
    connect(removeRows, &QAction::triggered, this, [this] {
        std::set<Path> ids = listSelection();
        if (!ids.empty()) model_.remove(ids);
    });
    auto* openRows = new QAction(list_);
    openRows->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    openRows->setShortcutContext(Qt::WidgetShortcut);
    list_->addAction(openRows);
    connect(openRows, &QAction::triggered, this, [this] { openFirst(listSelection()); });
    // The clicked row is added to the selection because a click with a modifier key may just have
    // deselected it. The range check leaves out a row that has no id in shown_.
    connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* row) {
        std::set<Path> ids = listSelection();
        if (int at = list_->row(row); at >= 0 && size_t(at) < shown_.size()) ids.insert(shown_[size_t(at)]);
        openFirst(ids);
    });

    // Totals now and after conversion, aligned with the list columns; a line
    // longer than its column wraps.
    pane->addWidget(divider(this));
    footer_ = new QHBoxLayout;
    footer_->setContentsMargins(14, 8, 14, 8);
    footer_->setSpacing(0);
    const QColor accent = palette().color(QPalette::Highlight);
    // Builds one footer column. The labels come in as references to the member pointers, so the
    // call itself assigns the members that refreshFooter() uses later. The column ignores the
    // width its texts ask for, which keeps both blocks equally wide and makes long lines wrap.
    auto block = [&](QLabel*& total, QLabel*& selected, QLabel*& caption, const char* totalName,
                     const char* selectedName, const char* captionName) {
        QWidget* column = QueueRow::flexibleColumn(this);
        auto* lines = new QVBoxLayout(column);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        total = label(this, totalName, pointFont(font(), 13, QFont::DemiBold));
        selected = label(this, selectedName, pointFont(font(), 12, QFont::Medium));
        setTextColour(selected, accent);
        caption = label(this, captionName, styledFont(font(), TextStyle::caption2));
        useSecondaryColour(caption);
        for (QLabel* l : {total, selected, caption}) {
            l->setWordWrap(true);
            lines->addWidget(l);
        }
        lines->addStretch(1);
        footer_->addWidget(column, 1);
    };
    block(totalNow_, selNow_, nowCaption_, "totalNow", "selNow", "nowCaption");
    auto* arrow = label(this, "footerArrow", font());
    setSymbol(arrow, Symbol::arrowRight, secondaryColour(this));
    arrow->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    arrow->setFixedWidth(QueueRow::arrowWidth);
    footer_->addWidget(arrow);
    block(totalAfter_, selAfter_, eta_, "totalAfter", "selAfter", "etaLine");
    // Empty room in place of the status and remove columns, so the two blocks end where the first
    // two list columns end.
    footer_->addSpacing(QueueRow::statusWidth + QueueRow::removeWidth);
    pane->addLayout(footer_);

    // The direct call gives the pane its first texts and rows; nothing above sets them.
    followModel(this, model_, [this] { refresh(); });
    refresh();
}

// Works out the remaining size in percent, cuts it to a whole number and takes it from 100. 200
// bytes shrinking to 150 give 100 - 75 = 25; growing to 300 gives 100 - 150 = -50. Because the cut
// comes before the subtraction, 3 bytes becoming 2 give 100 - 66 = 34. An empty total returns 0,
// which also avoids dividing by zero, and long double keeps the product with 100 from overflowing
// an integer.
long long QueuePane::saving(const AppModel::Totals& totals) {
    if (totals.bytes == 0) return 0;
    return 100 - static_cast<long long>(static_cast<long double>(totals.after) * 100 / totals.bytes);
}

// Reads everything anew on each call instead of tracking what changed, so it can be called at any
// time after construction. Texts are looked up again too, which lets them follow the texts L()
// gives at that time.
void QueuePane::refresh() {
    const auto& items = model_.items();
    const bool running = model_.isRunning();
    title_->setText(qs(L("queue.title2", {int(items.size())})));
    preview_->setText(qs(L("preview.open")));
    preview_->setEnabled(!items.empty() && !model_.previewBusy());
    removeSelected_->setText(qs(L("queue.removeSelected")));
    removeSelected_->setEnabled(!model_.selection().empty());
    clear_->setText(qs(L("queue.clear")));
    clear_->setEnabled(!items.empty());

    pause_->setVisible(running);
    stop_->setVisible(running);
    // An enabled shortcut takes its key before the focused widget sees it. Outside a run, Space
    // has to stay free for the list and the buttons.
    pauseKey_->setEnabled(running);
    stopKey_->setEnabled(running);
    pause_->setText(qs(model_.isPaused() ? L("queue.resume") : L("queue.pause")));
    pause_->setIcon(symbolIcon(model_.isPaused() ? Symbol::play : Symbol::pause, textColour(this), 12));
    stop_->setText(qs(L("queue.stop")));
    stop_->setIcon(symbolIcon(Symbol::stop, Qt::white, 12));

    runSelected_->setVisible(!running);
    runAll_->setVisible(!running);
    const bool haveFolder = model_.outputFolder().has_value();
    // The number on the button counts the clips that would run, as runTargets() reports them, and
    // not the selected rows.
    const size_t selectedTargets = model_.runTargets(true).size();
    runSelected_->setText(qs(L("queue.runSelected", {int(selectedTargets)})));
    runSelected_->setEnabled(selectedTargets > 0 && haveFolder && !model_.isBenchmarking());
    runAll_->setText(qs(L("queue.runAll")));
    // Two ways lead to an enabled button: clips to run together with an output folder, or a
    // waiting automatic clip, for which no folder is asked here. A benchmark in progress blocks
    // both.
    runAll_->setEnabled(((!model_.runTargets(false).empty() && haveFolder) || model_.pipeline.hasWaitingAuto()) &&
                        !model_.isBenchmarking());

    headCurrent_->setText(qs(L("queue.current")));
    headAfter_->setText(qs(L("queue.after")));
    headStatus_->setText(qs(L("watch.state")));
    dropHint_->setText(qs(L("queue.drop")));
    dropHint_->setVisible(items.empty());

    // The order matters: followCurrent() searches shown_ and scrolls to a list entry, so the rows
    // have to match the queue first.
    refreshList();
    refreshFooter();
    followCurrent();
}

// Changes as few rows as it can and then fills all of them from the model. With rows A, B, C and a
// queue of A, C, D, row B is deleted, A and C are found to be the start of the queue, and D is
// appended. A queue of C, A would fail that test and all rows would be built again.
void QueuePane::refreshList() {
    const auto& items = model_.items();
    syncing_ = true;
    std::set<Path> ids;
    for (const QueueItem& it : items) ids.insert(it.id());
    // Rows of clips that left the queue go; the rest keep their place, scroll and focus.
    for (size_t i = shown_.size(); i-- > 0;) {
        // The loop runs from the last row to the first, so erasing row i does not shift the rows
        // still to be looked at.
        if (ids.count(shown_[i])) continue;
        delete rows_[i];
        delete list_->takeItem(int(i));
        shown_.erase(shown_.begin() + long(i));
        rows_.erase(rows_.begin() + long(i));
    }
    // Clips are appended at the end; any other change of order rebuilds the list.
    const bool prefix = shown_.size() <= items.size() &&
                        std::equal(shown_.begin(), shown_.end(), items.begin(),
                                   [](const Path& id, const QueueItem& it) { return id == it.id(); });
    // The length test above comes first because std::equal takes its length from shown_ alone and
    // would read past the end of a shorter queue.
    if (!prefix) {
        for (QueueRow* row : rows_) delete row;
        list_->clear();
        shown_.clear();
        rows_.clear();
    }
    for (size_t i = shown_.size(); i < items.size(); ++i) {
        const Path id = items[i].id();
        auto* entry = new QListWidgetItem(list_);
        auto* row = new QueueRow(list_->viewport());
        // The id is captured by value: the row's position may change as other clips go, and a
        // reference into the queue could dangle.
        row->onRemove = [this, id] { model_.remove({id}); };
        row->installEventFilter(this);  // its height follows its content
        list_->setItemWidget(entry, row);
        shown_.push_back(id);
        rows_.push_back(row);
    }

    const auto current = model_.currentID();
    const auto& selection = model_.selection();
    for (size_t i = 0; i < items.size(); ++i) {
        const QueueItem& item = items[i];
        // From here on row i and queue item i are the same clip. setRow() must come before the
        // size hint is read, as it brings the row's layouts up to date. The clip being converted
        // gets no working remove button.
        rows_[i]->setRow(item, model_.afterLabel(item), model_.afterBytes(item), !current || *current != item.id());
        QListWidgetItem* entry = list_->item(int(i));
        // Only the height: a width would let a long name make the row wider than the list.
        entry->setSizeHint(QSize(0, rows_[i]->sizeHint().height()));
        entry->setSelected(selection.count(item.id()) > 0);
    }
    // Cleared only after the selection is set, since setSelected() above raises the same signal as
    // a click.
    syncing_ = false;
}

void QueuePane::refreshFooter() {
    const AppModel::Totals all = model_.totals(model_.items());
    const AppModel::Totals selected = model_.totals(model_.onlySelected());
    totalNow_->setText(
        qs(L("queue.totalNow", {all.count, Estimator::format(all.seconds), Estimator::format(all.bytes)})));
    totalAfter_->setText(
        qs(L("queue.totalAfter", {Estimator::format(all.seconds), Estimator::format(all.after), saving(all)})));
    // Without a selection the two lines are hidden and the caption carries a hint about selecting
    // instead.
    const bool anySelected = selected.count >= 1;
    selNow_->setVisible(anySelected);
    selAfter_->setVisible(anySelected);
    selNow_->setText(qs(L("queue.selNow", {selected.count, Estimator::format(selected.seconds),
                                          Estimator::format(selected.bytes)})));
    selAfter_->setText(qs(L("queue.selAfter", {Estimator::format(selected.seconds),
                                              Estimator::format(selected.after), saving(selected)})));
    nowCaption_->setText(qs(L("queue.totalNowSub") + (anySelected ? "" : " · " + L("queue.selHint"))));
    eta_->setText(qs(etaLine()));
}

// An estimate is given on the raw tab only; other tabs get a fixed line. An estimate without a
// value has a text of its own, so the optional is not read when empty.
std::string QueuePane::etaLine() const {
    if (model_.tab() != Tab::raw) return L("queue.totalAfterSub");
    const auto seconds = model_.estimatedRawSeconds();
    return seconds ? L("queue.eta", {Estimator::format(*seconds)}) : L("queue.etaNone");
}

// The list moves the clip being converted to its middle when the current clip
// changes to another one; the end of a run leaves it where it is.
void QueuePane::followCurrent() {
    const auto current = model_.currentID();
    if (current == followed_) return;
    // Stored before the clip is looked up, so each change of the current clip is handled once,
    // even if the clip has no row. An end of run stores the empty value, and the same clip scrolls
    // into view again when it next becomes current.
    followed_ = current;
    if (!current) return;
    const auto at = std::find(shown_.begin(), shown_.end(), *current);
    if (at == shown_.end()) return;
    QScrollBar* bar = list_->verticalScrollBar();
    const int from = bar->value();
    // The list itself works out the target: it jumps there, the bar's value is read, and the bar
    // is put back before anything is drawn. The animation then covers the way from the old value
    // to the new one.
    list_->scrollToItem(list_->item(int(at - shown_.begin())), QAbstractItemView::PositionAtCenter);
    const int to = bar->value();
    bar->setValue(from);
    scroll_->stop();
    scroll_->setStartValue(from);
    scroll_->setEndValue(to);
    scroll_->start();
}

// Translates rows into ids through shown_, so the result is right only while list and shown_
// agree.
std::set<Path> QueuePane::listSelection() const {
    std::set<Path> ids;
    for (const QListWidgetItem* entry : list_->selectedItems())
        if (int at = list_->row(entry); at >= 0 && size_t(at) < shown_.size()) ids.insert(shown_[size_t(at)]);
    return ids;
}

// Walks the queue and not the set, so with several ids the clip nearest the top of the queue
// opens. Ids that are no longer queued, or an empty set, open nothing.
void QueuePane::openFirst(const std::set<Path>& ids) {
    for (const QueueItem& item : model_.items())
        if (ids.count(item.id())) {
            model_.openPreview(item);
            return;
        }
}

bool QueuePane::eventFilter(QObject* watched, QEvent* event) {
    // A row asks for a new layout when its content changes, and its entry then takes the new
    // height without a full refresh. The width stays 0, as in refreshList().
    if (event->type() == QEvent::LayoutRequest)
        if (auto at = std::find(rows_.begin(), rows_.end(), watched); at != rows_.end())
            list_->item(int(at - rows_.begin()))->setSizeHint(QSize(0, (*at)->sizeHint().height()));
    if (watched == list_->verticalScrollBar() && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        // A visible bar narrows the rows, so headings and footer give up the same width on the
        // right: a bar 16 pixels wide turns the margin of 14 into 30, and hiding it restores 14.
        const int bar = event->type() == QEvent::Show ? list_->verticalScrollBar()->sizeHint().width() : 0;
        headings_->setContentsMargins(14, 4, 14 + bar, 4);
        footer_->setContentsMargins(14, 8, 14 + bar, 8);
    }
    return QWidget::eventFilter(watched, event);
}

void QueuePane::dragEnterEvent(QDragEnterEvent* event) {
    // One local file among the dragged URLs is enough to accept the drag; a drag with web links
    // only, or without URLs, is turned away.
    const QList<QUrl> urls = event->mimeData()->urls();
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); }))
        event->acceptProposedAction();
    else
        event->ignore();
}

void QueuePane::dropEvent(QDropEvent* event) {
    // The model has the final say: a drag accepted on entry can still be ignored here when
    // handleDrop() returns false.
    if (model_.handleDrop(*event->mimeData())) event->acceptProposedAction();
    else event->ignore();
}

} // namespace kq
