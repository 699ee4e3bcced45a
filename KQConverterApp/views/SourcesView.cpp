/*
 * Builds the sources pane once in the constructor, then keeps it current by writing the model's
 * state into the existing widgets. Controls never change their own display: a click calls the
 * model or its watch service, whose change signal leads back to refresh() or refreshWatch(), which
 * read everything anew. Two section builders fill the scrolling area, and the naming strip sits
 * below it in the outer layout, so it does not scroll. An event filter on the viewport takes the
 * drops, and one on the clips section refits its buttons when the width changes. The texts are set
 * in the refresh methods, so the builders leave the labels empty.
 */
#include "SourcesView.hpp"

#include "AzulejoBar.hpp"
#include "Brand.hpp"
#include "Controls.hpp"
#include "Follow.hpp"
#include "Icons.hpp"
#include "Looks.hpp"
#include "WatchFolderRow.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace kq {

namespace {

// The object name is set here and not left to the caller because a style sheet may select by it,
// as the dashed border of dropHint does.
QLabel* note(const char* name, QWidget* parent) {
    QLabel* label = makeNote(parent);
    label->setObjectName(name);
    return label;
}

// The border is removed by style sheet as well as by setFlat, so the button reads as text and
// takes only 2 pixels of padding at each side.
QPushButton* plainButton(const char* name, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 2px; }"));
    setCaption(button);
    return button;
}

// The watch events listed with the log shown: the newest 8, oldest first.
std::vector<std::string> recentEvents(const std::vector<std::string>& events) {
    // The size is compared before subtracting because size_t cannot go below zero. With 11 events
    // the first one kept is index 3, which leaves 8; with 5 events it is index 0 and all are kept.
    const size_t first = events.size() > 8 ? events.size() - 8 : 0;
    return {events.begin() + long(first), events.end()};
}

} // namespace

// The scroll area is made before the sections, and addClips_ before the section's filter is
// installed, because eventFilter() reads both pointers for every event it sees.
SourcesView::SourcesView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("SourcesView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("sourcesScroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Made without a parent: setWidget() below hands the content to the scroll area, which owns it
    // from then on.
    auto* content = new QWidget;
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(16, 16, 16, 16);
    sections->setSpacing(18);
    sections->addWidget(clipsSection());
    sections->addWidget(watchSection());
    sections->addStretch(1);
    scroll_->setWidget(content);
    // Files dropped anywhere on the scrolling area join the queue.
    scroll_->viewport()->setAcceptDrops(true);
    // Drag events arrive at the viewport, not at the scroll area around it. A filter installed
    // later runs first, so this one sees them before the scroll area's own handling.
    scroll_->viewport()->installEventFilter(this);
    layout->addWidget(scroll_, 1);
    layout->addWidget(outputNames());

    followModel(this, model_, [this] { refresh(); });
    // Queued, so the cards and the log are redrawn from the event loop and not inside the call
    // that changed the watch service. Only the watch section is redrawn, as the rest of the pane
    // does not depend on it.
    connect(&model_.watch, &WatchService::changed, this, &SourcesView::refreshWatch, Qt::QueuedConnection);
    // The first fill: until this call the labels and buttons have no text and the watch folders
    // have no cards.
    refresh();
}

// Returns the section without a parent; adding it to the content's layout gives it one. Its own
// width later decides whether the folder button keeps its text.
QWidget* SourcesView::clipsSection() {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    sourcesTitle_ = new SectionLabel({}, section);
    layout->addWidget(sourcesTitle_);

    // Clips, or a folder whose clips all join; the folder button keeps only its
    // symbol where the pane has no room for its text.
    auto* adding = new QHBoxLayout;
    adding->setSpacing(6);
    addClips_ = new QPushButton(section);
    addClips_->setObjectName("addClips");
    addClips_->setMinimumHeight(32);
    addClips_->setIcon(symbolIcon(Symbol::plus, textColour(this), 12));
    connect(addClips_, &QPushButton::clicked, this, [this] { model_.chooseFiles(); });
    addClipFolder_ = new QPushButton(section);
    addClipFolder_->setObjectName("addClipFolder");
    addClipFolder_->setMinimumHeight(32);
    addClipFolder_->setIcon(symbolIcon(Symbol::folderPlus, textColour(this)));
    connect(addClipFolder_, &QPushButton::clicked, this, [this] { model_.chooseClipFolder(); });
    adding->addWidget(addClips_, 1);
    adding->addWidget(addClipFolder_);
    layout->addLayout(adding);
    // The section is watched for resizes because its width is the room that fitAddButtons()
    // measures against.
    section->installEventFilter(this);

    dropHint_ = note("dropHint", section);
    dropHint_->setAlignment(Qt::AlignCenter);
    dropHint_->setContentsMargins(0, 14, 0, 14);
    dropHint_->setStyleSheet(QStringLiteral("#dropHint { border: 1px dashed %1; border-radius: 8px; }")
                                 .arg(cssColor(secondaryColour(this), 0.5)));
    layout->addWidget(dropHint_);

    outputCaption_ = note("outputCaption", section);
    layout->addWidget(outputCaption_);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* folder = new QLabel(section);
    setSymbol(folder, Symbol::folder, secondaryColour(this));
    outputPath_ = new ElidedLabel(Qt::ElideMiddle, section);
    outputPath_->setObjectName("outputPath");
    setCaption(outputPath_, false);
    outputButton_ = new QPushButton(section);
    outputButton_->setObjectName("outputButton");
    connect(outputButton_, &QPushButton::clicked, this, [this] { model_.chooseOutputFolder(); });
    row->addWidget(folder);
    row->addWidget(outputPath_, 1);
    row->addWidget(outputButton_);
    layout->addLayout(row);
    return section;
}

QWidget* SourcesView::watchSection() {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    watchTitle_ = new SectionLabel({}, section);
    master_ = new QCheckBox(section);
    master_->setObjectName("master");
    // Uses clicked, which only the user causes. With toggled, the setChecked() in refreshWatch()
    // would send the state straight back to the watch service.
    connect(master_, &QCheckBox::clicked, this, [this](bool on) { model_.watch.setActive(on); });
    header->addWidget(watchTitle_);
    header->addStretch(1);
    header->addWidget(master_);
    layout->addLayout(header);

    // Left empty here; refreshWatch() puts one card in it for each watch entry.
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(8);
    layout->addLayout(rowsLayout_);

    auto* buttons = new FlowLayout(nullptr, 6, 6);
    addFolder_ = new QPushButton(section);
    addFolder_->setObjectName("addFolder");
    connect(addFolder_, &QPushButton::clicked, this, [this] {
        // A dialog that is closed without a choice gives no folder, and nothing is added.
        if (auto folder = model_.peers().chooseFolder({})) model_.watch.add(*folder);
    });
    addCards_ = new QPushButton(section);
    addCards_->setObjectName("addCards");
    connect(addCards_, &QPushButton::clicked, this, [this] { model_.watch.addCards(); });
    forget_ = plainButton("forget", section);
    connect(forget_, &QPushButton::clicked, this, [this] { model_.watch.forgetProcessed(); });
    buttons->addWidget(addFolder_);
    buttons->addWidget(addCards_);
    buttons->addStretch();
    buttons->addWidget(forget_);
    layout->addLayout(buttons);

    autoStart_ = new WrappingCheckBox(section);
    autoStart_->setObjectName("autoStart");
    setCaption(autoStart_, false, TextStyle::callout);
    // clicked again, for the same reason as the master switch: refreshWatch() sets this box from
    // the model.
    connect(autoStart_, &QCheckBox::clicked, this, [this](bool on) { model_.watch.setAutoStart(on); });
    layout->addWidget(autoStart_);
    autoStartNote_ = note("autoStartNote", section);
    layout->addWidget(autoStartNote_);
    note2_ = note("note2", section);
    layout->addWidget(note2_);

    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    dot_ = new QFrame(section);
    dot_->setObjectName("dot");
    dot_->setFixedSize(8, 8);
    watchStatus_ = new ElidedLabel(Qt::ElideRight, section);
    watchStatus_->setObjectName("watchStatus");
    setCaption(watchStatus_, false);
    showLog_ = plainButton("showLog", section);
    connect(showLog_, &QPushButton::clicked, this, [this] {
        // Whether the log is open is kept in this view and not in the model, so no change signal
        // follows and the redraw has to be asked for here.
        showEvents_ = !showEvents_;
        refreshWatch();
    });
    status->addWidget(dot_);
    status->addWidget(watchStatus_, 1);
    status->addWidget(showLog_);
    layout->addLayout(status);

    // The log lines get a container of their own, so they can be hidden together and found as its
    // direct children when they are compared with the new events.
    events_ = new QWidget(section);
    events_->setObjectName("events");
    eventsLayout_ = new QVBoxLayout(events_);
    eventsLayout_->setContentsMargins(0, 0, 0, 0);
    eventsLayout_->setSpacing(2);
    layout->addWidget(events_);
    return section;
}

// The strip paints the window background itself and has no top margin, so its divider lies
// directly under the scrolling area.
QWidget* SourcesView::outputNames() {
    names_ = new QWidget(this);
    names_->setObjectName("outputNames");
    names_->setAutoFillBackground(true);
    names_->setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(names_);
    layout->setContentsMargins(16, 0, 16, 12);
    layout->setSpacing(6);
    layout->addWidget(divider(names_));
    namesTitle_ = new SectionLabel({}, names_);
    layout->addWidget(namesTitle_);
    nameStyle_ = new ElidedComboBox(names_);
    nameStyle_->setObjectName("nameStyle");
    // The index counts in NameStyle::allCases, which works because refresh() fills the entries in
    // that same order. activated comes only from the user's choice, so setting the index in
    // refresh() does not write back to the model.
    connect(nameStyle_, &QComboBox::activated, this,
            [this](int index) { model_.setNameStyle(NameStyle(NameStyle::allCases.at(size_t(index)))); });
    layout->addWidget(nameStyle_);
    namesNote_ = note("namesNote", names_);
    layout->addWidget(namesNote_);
    return names_;
}

// Returns true for the drag events of the viewport, which ends their handling here. A resize is
// only observed: it goes on to the base class so that the section still lays itself out.
bool SourcesView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == addClips_->parentWidget() && event->type() == QEvent::Resize) fitAddButtons();
    if (watched == scroll_->viewport()) {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            // One cast serves both types, since QDragEnterEvent derives from QDragMoveEvent. Moves
            // are answered like the entry, so the drop stays possible while the pointer travels
            // over the pane.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (drag->mimeData()->hasUrls()) drag->acceptProposedAction();
            return true;
        }
        if (event->type() == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            // The drop is accepted only if the model reports that it took something from it.
            if (model_.handleDrop(*drop->mimeData())) drop->acceptProposedAction();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Decides from the measured widths whether the folder button shows text. The text is put back
// before measuring, as otherwise a button once reduced to its symbol would measure as narrow and
// the result would flip. The tooltip keeps the text readable in either case.
void SourcesView::fitAddButtons() {
    const QString folderText = qs(L("menu.addFolder"));
    addClipFolder_->setToolTip(folderText);
    addClipFolder_->setText(folderText);
    const int room = addClips_->parentWidget()->width();
    // The 6 is the spacing of the row that holds the two buttons. Hints of 150 and 160 need 316
    // pixels: in a section 300 wide only the symbol stays, in one 320 wide the text fits.
    if (addClips_->sizeHint().width() + 6 + addClipFolder_->sizeHint().width() > room) addClipFolder_->setText({});
}

void SourcesView::refresh() {
    sourcesTitle_->setHeading(qs(L("sources.title")));
    addClips_->setText(qs(L("menu.addClips")));
    // Has to follow the line that sets the text of addClips_, because the width of that button is
    // part of the sum.
    fitAddButtons();
    dropHint_->setText(qs(L("sources.drop")));
    outputCaption_->setText(qs(L("sources.output")));
    // Without an output folder the line shows a notice in orange and has no tooltip. With one, the
    // tooltip holds the full path that the label may shorten in the middle.
    const auto& output = model_.outputFolder();
    outputPath_->setText(qs(output ? output->string() : L("bottom.noOutput")));
    outputPath_->setToolTip(output ? qs(output->string()) : QString());
    setTextColour(outputPath_, output ? palette().color(QPalette::WindowText) : systemOrange);
    outputButton_->setText(qs(L("bottom.dest")));

    namesTitle_->setHeading(qs(L("name.title")));
    std::vector<std::pair<QString, QString>> styles;
    for (auto style : NameStyle::allCases) styles.emplace_back(qs(NameStyle(style).label()), qs(NameStyle(style).rawValue()));
    setEntries(nameStyle_, styles);
    // The position in allCases is also the position in the list, so the distance from the start
    // can be used as the index.
    const auto current = std::find(NameStyle::allCases.begin(), NameStyle::allCases.end(), model_.nameStyle().code());
    nameStyle_->setCurrentIndex(int(current - NameStyle::allCases.begin()));
    namesNote_->setText(qs(L("name.short.help")));
    names_->setToolTip(qs(L("name.help")));
    refreshWatch();
}

// Runs at the end of refresh(), after each change of the watch service and when the log is opened
// or closed. Cards and log lines are replaced only if they differ from what is shown, so frequent
// calls do not rebuild them.
void SourcesView::refreshWatch() {
    const WatchService& watch = model_.watch;
    watchTitle_->setHeading(qs(L("watch.folders")));
    master_->setText(qs(L("watch.master")));
    master_->setChecked(watch.active());
    // The master switch needs at least one enabled entry; with an empty list any_of gives false
    // and the switch is off limits.
    master_->setEnabled(std::any_of(watch.folders().begin(), watch.folders().end(),
                                    [](const WatchFolder& f) { return f.enabled; }));

    // One card per entry, in list order; cards are only made anew when the entries come and go.
    std::vector<std::string> ids;
    for (const WatchFolder& f : watch.folders()) ids.push_back(f.id);
    std::vector<std::string> shown;
    for (const WatchFolderRow* row : rows_) shown.push_back(row->folderID());
    // The comparison includes the order, so shown cards a, b are rebuilt for a list b, a. A change
    // inside an entry keeps its id and therefore its card, which redraws itself.
    if (ids != shown) {
        // deleteLater() keeps the old cards alive until control is back in the event loop, so a
        // card whose own control is still handling a click is not destroyed under it.
        for (WatchFolderRow* row : rows_) row->deleteLater();
        rows_.clear();
        for (const std::string& id : ids) {
            rows_.push_back(new WatchFolderRow(model_, id));
            rowsLayout_->addWidget(rows_.back());
        }
    }

    addFolder_->setText(qs(L("watch.addFolder")));
    addCards_->setText(qs(L("wf.addCards")));
    addCards_->setToolTip(qs(L("wf.cardsHelp")));
    // The button is for one cards entry at a time: it is disabled while the list holds one, and
    // comes back when that entry is removed.
    addCards_->setEnabled(std::none_of(watch.folders().begin(), watch.folders().end(),
                                       [](const WatchFolder& f) { return f.cards; }));
    forget_->setText(qs(L("watch.forget")));
    autoStart_->setText(qs(L("watch.autoStart")));
    autoStart_->setChecked(watch.autoStart());
    autoStartNote_->setText(qs(L(watch.autoStart() ? "watch.autoStartOn" : "watch.autoStartOff")));
    note2_->setText(qs(L("watch.note2")));

    const QColor dot = watch.active() ? systemGreen : secondaryColour(this);
    const QString dotStyle = QStringLiteral("#dot { background: %1; border-radius: 4px; }").arg(cssColor(dot));
    // Setting a style sheet makes Qt restyle the widget even if the text is the same, so it is set
    // only when the colour has changed.
    if (dot_->styleSheet() != dotStyle) dot_->setStyleSheet(dotStyle);
    watchStatus_->setText(qs(watch.status()));
    showLog_->setText(qs(L(showEvents_ ? "watch.hideLog" : "watch.showLog")));

    events_->setVisible(showEvents_);
    // A closed log counts as having no lines, so closing it also removes the labels made before.
    const auto lines = showEvents_ ? recentEvents(watch.events()) : std::vector<std::string>{};
    const auto labels = events_->findChildren<ElidedLabel*>(QString(), Qt::FindDirectChildrenOnly);
    // The children come in the order in which they were made, which is the order of the lines, so
    // they can be compared by index. Equal sizes are required first, and the loop relies on that
    // when it indexes lines.
    bool same = labels.size() == qsizetype(lines.size());
    for (qsizetype i = 0; same && i < labels.size(); ++i) same = labels[i]->text() == qs(lines[size_t(i)]);
    if (same) return;
    // Deleting a label also takes it out of the layout, so the new ones start from an empty
    // column.
    qDeleteAll(labels);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(styledFont(font(), TextStyle::caption2).pointSizeF());
    for (const std::string& line : lines) {
        auto* label = new ElidedLabel(Qt::ElideMiddle, events_);
        label->setFont(mono);
        label->setText(qs(line));
        eventsLayout_->addWidget(label);
    }
}

} // namespace kq
