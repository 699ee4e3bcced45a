/*
 * Draws one watch entry as a card and writes its changes back. The card keeps only the entry's id:
 * folder() finds the entry in the watch service's list whenever it is needed, and edit() changes
 * it in a copy of the list that is then set as a whole. The controls go through edit(), and the
 * change signal brings refresh() to redraw them, with their signals blocked so that drawing is not
 * mistaken for input. Each destination line is built by destRow() and filled by showDest().
 */
#include "WatchFolderRow.hpp"

#include "AzulejoBar.hpp"
#include "Controls.hpp"
#include "Follow.hpp"
#include "Icons.hpp"
#include "Looks.hpp"

#include "develop/Decoder.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>

namespace kq {

namespace {

// The footnote size, optionally at medium weight.
void small(QWidget* widget, bool medium = false) {
    // Starts from the widget's present font, so only the size and the weight are changed.
    widget->setFont(styledFont(widget->font(), TextStyle::footnote, medium ? QFont::Medium : QFont::Normal));
}

// The last folder name of a path, also when it ends in a separator; "/" stays "/".
QString lastComponent(const std::string& path) {
    // For "/media/card/" the file name is empty, so the parent "/media/card" is used and gives
    // "card". The root is its own parent; the last test leaves it alone and its full text is
    // returned.
    Path p(path);
    if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    return qs(p.has_filename() ? p.filename().string() : p.string());
}

// The holder becomes the parent of the inner widget. To hide the control with its indent, hide
// parentWidget(), as refresh() does for the profile pickers.
QWidget* indented(QWidget* inner) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(16, 0, 0, 0);
    layout->addWidget(inner);
    layout->addStretch(1);
    return holder;
}

QPushButton* linkButton(const QString& name, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    small(button);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 2px; color: palette(highlight); }"));
    return button;
}

} // namespace

// The bit rate is cut, not rounded: 12.9 appears as 12 Mb/s.
std::string WatchFolderRow::summary(const H265Settings& settings) {
    const double whole = std::trunc(settings.megabitsPerSecond);
    return std::string(settings.resolution.label()) + " · " + std::to_string(static_cast<long long>(whole)) +
           " Mb/s · " + std::string(label(settings.colorSpace));
}

WatchFolderRow::WatchFolderRow(AppModel& model, std::string folderID, QWidget* parent)
    : QFrame(parent), model_(model), id_(std::move(folderID)) {
    setObjectName("WatchFolderRow");
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(5);
    layout->setContentsMargins(8, 8, 8, 8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    enabled_ = new QCheckBox(this);
    enabled_->setObjectName("enabled");
    // toggled also fires when the code sets the box, so refresh() has to block the signals of this
    // box and of those made by toggle below.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { edit([on](WatchFolder& f) { f.enabled = on; }); });
    symbol_ = new QLabel(this);
    setTextColour(symbol_, secondaryColour(this));
    title_ = new ElidedLabel(Qt::ElideMiddle, this);
    title_->setObjectName("title");
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(9);  // 12 pixels
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    auto* remove = new QPushButton(this);
    remove->setObjectName("remove");
    remove->setFlat(true);
    remove->setIcon(symbolIcon(Symbol::xmarkCircle, secondaryColour(this), 14));
    remove->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 2px; }"));
    // Only the entry is removed here. The card itself goes when the pane that lists the cards
    // finds that the ids no longer match.
    connect(remove, &QPushButton::clicked, this, [this] { model_.watch.remove(id_); });
    header->addWidget(enabled_);
    header->addWidget(symbol_);
    header->addWidget(title_, 1);
    header->addWidget(remove);
    layout->addLayout(header);

    // Makes a check box whose changes go through edit(). The setter is captured by value in the
    // connection, because it is called long after this lambda has returned.
    auto toggle = [this, layout](const char* name, bool medium, std::function<void(WatchFolder&, bool)> set) {
        auto* box = new WrappingCheckBox(this);
        box->setObjectName(name);
        small(box, medium);
        connect(box, &QCheckBox::toggled, this, [this, set](bool on) { edit([&](WatchFolder& f) { set(f, on); }); });
        layout->addWidget(box);
        return box;
    };
    // A profile pop-up indented under its toggle; choosing stores the profile's name.
    auto profilePicker = [this, layout](const char* name, std::function<void(WatchFolder&, const std::string&)> set) {
        auto* box = new ElidedComboBox(this);
        box->setObjectName(name);
        box->setMaximumWidth(200);
        small(box);
        // The name is read from the item's data, not its text, since a raw profile is listed under
        // a display name that can differ from the stored one.
        connect(box, &QComboBox::activated, this, [this, box, set](int index) {
            const std::string chosen = box->itemData(index).toString().toStdString();
            edit([&](WatchFolder& f) { set(f, chosen); });
        });
        layout->addWidget(indented(box));
        return box;
    };
    subfolders_ = toggle("subfolders", false, [](WatchFolder& f, bool on) { f.includeSubfolders = on; });
    backup_ = toggle("backup", true, [](WatchFolder& f, bool on) { f.backupEnabled = on; });
    backupDest_ = destRow("backupDest", [](WatchFolder& f, std::optional<std::string> p) { f.backupDestination = p; });
    layout->addWidget(backupDest_.row);

    raw_ = toggle("raw", true, [](WatchFolder& f, bool on) { f.rawEnabled = on; });
    profile_ = profilePicker("profile", [](WatchFolder& f, const std::string& name) { f.profileName = name; });
    rawDest_ = destRow("rawDest", [](WatchFolder& f, std::optional<std::string> p) { f.destination = p; });
    layout->addWidget(rawDest_.row);

    // Switching the proxy on picks the first H.265 profile if none was chosen before. An earlier
    // choice is kept, and with an empty profile list the name stays unset.
    proxy_ = toggle("proxy", true, [this](WatchFolder& f, bool on) {
        f.proxyEnabled = on;
        if (on && !f.proxyProfileName && !model_.h265Profiles().empty())
            f.proxyProfileName = model_.h265Profiles().front().name;
    });
    proxyProfile_ =
        profilePicker("proxyProfile", [](WatchFolder& f, const std::string& name) { f.proxyProfileName = name; });
    proxyDest_ = destRow("proxyDest", [](WatchFolder& f, std::optional<std::string> p) { f.proxyDestination = p; });
    layout->addWidget(proxyDest_.row);

    dateFolders_ = toggle("dateFolders", false, [](WatchFolder& f, bool on) { f.dateFolders = on; });

    // Redrawn after the change, never inside the signal of the control that made it.
    followModel(this, model_, [this] { refresh(); });
    // Queued because edit() changes the service from within a control's signal; the redraw then
    // waits until that signal has been handled.
    connect(&model_.watch, &WatchService::changed, this, &WatchFolderRow::refresh, Qt::QueuedConnection);
    refresh();
}

// The pointer leads into the service's own list, so use it at once and do not keep it across a
// change of the list. It is null when the entry is gone while the card still exists.
const WatchFolder* WatchFolderRow::folder() const {
    for (const WatchFolder& f : model_.watch.folders())
        if (f.id == id_) return &f;
    return nullptr;
}

// Changes a copy and hands the whole list back, so the service sees a single complete update. If
// the id is no longer in the list, nothing is set.
void WatchFolderRow::edit(const std::function<void(WatchFolder&)>& change) {
    std::vector<WatchFolder> folders = model_.watch.folders();
    for (WatchFolder& f : folders)
        if (f.id == id_) {
            change(f);
            model_.watch.setFolders(std::move(folders));
            // The list has been moved from, so the loop must not go on to another element.
            return;
        }
}

// Builds one destination line whose two buttons store a path or clear it through the given setter.
// The same code thus serves the backup, raw and proxy folders.
WatchFolderRow::DestRow WatchFolderRow::destRow(const QString& name,
                                                std::function<void(WatchFolder&, std::optional<std::string>)> store) {
    // The folder, then its buttons, which go on a line of their own where the card is narrow.
    auto* row = new QWidget(this);
    row->setObjectName(name);
    auto* layout = new FlowLayout(row, 6, 2);
    layout->setContentsMargins(16, 0, 0, 0);
    auto* place = new QWidget(row);
    auto* folderLine = new QHBoxLayout(place);
    folderLine->setContentsMargins(0, 0, 0, 0);
    folderLine->setSpacing(6);
    auto* arrow = new QLabel(row);
    small(arrow);
    setSymbol(arrow, Symbol::turnDownRight, secondaryColour(this), 11);
    auto* path = new ElidedLabel(Qt::ElideMiddle, row);
    path->setObjectName("path");
    small(path);
    auto* choose = linkButton("choose", row);
    auto* reset = linkButton("reset", row);
    connect(choose, &QPushButton::clicked, this, [this, store] {
        const auto chosen = model_.peers().chooseFolder({});
        if (!chosen) return;
        // The entry is looked up after the dialog has closed, so no pointer is held while it is
        // open. A destination inside the watched folder is refused with an alert and the old one
        // stays.
        if (const WatchFolder* f = folder(); f && f->isInsideWatched(*chosen)) {
            model_.peers().alert(L("wf.destInsideSource"), {});
            return;
        }
        edit([&](WatchFolder& f) { store(f, chosen->string()); });
    });
    // An empty optional means that no folder is chosen; showDest() then shows the fallback or asks
    // for one.
    connect(reset, &QPushButton::clicked, this, [this, store] { edit([&](WatchFolder& f) { store(f, std::nullopt); }); });
    folderLine->addWidget(arrow);
    folderLine->addWidget(path, 1);
    layout->addWidget(place);
    layout->addWidget(choose);
    layout->addWidget(reset);
    // The choose button is not part of the result; showDest() finds it by its object name, so that
    // name must stay the same in both places.
    return {row, path, reset};
}

// There are three cases: a chosen path shows its last folder name with the full path as tooltip, a
// missing path shows the fallback text, and with neither the line asks for a folder in orange.
void WatchFolderRow::showDest(const DestRow& row, const std::optional<std::string>& path,
                              const std::optional<std::string>& fallback) {
    if (path) {
        row.path->setText(lastComponent(*path));
        row.path->setToolTip(qs(*path));
    } else {
        row.path->setText(qs(fallback ? *fallback : L("wf.chooseFolder")));
        row.path->setToolTip({});
    }
    setTextColour(row.path, path || fallback ? secondaryColour(this) : systemOrange);
    row.reset->setText(qs(L("watch.insideFolder")));
    // Resetting makes sense only if a path is set and there is a default to return to, so lines
    // without a fallback never show this button.
    row.reset->setVisible(path && fallback);
    row.row->findChild<QPushButton*>("choose")->setText(qs(L("common.choose")));
}

void WatchFolderRow::refresh() {
    const WatchFolder* f = folder();
    // Between the removal of an entry and the deletion of its card a refresh can still arrive; the
    // card then keeps its last look.
    if (!f) return;
    const bool cards = f->cards;
    // Without the blockers, setChecked() would emit toggled and each redraw would write to the
    // watch service again. They last until the end of the method, so they cover all the settings
    // below.
    const QSignalBlocker b1(enabled_), b2(subfolders_), b3(backup_), b4(raw_), b5(proxy_), b6(dateFolders_),
        b7(profile_), b8(proxyProfile_);

    const double fill = f->enabled ? 0.08 : 0.04;
    const QString style = QStringLiteral("#WatchFolderRow { background: %1; border-radius: 8px; }")
                              .arg(cssColor(secondaryColour(this), fill));
    // Compared first because setting a style sheet restyles the card and its children even when
    // nothing has changed.
    if (styleSheet() != style) setStyleSheet(style);
    // A switched-off entry is dimmed; every control stays usable.
    if (f->enabled) {
        // Setting a null effect deletes the one in place, so a later switch-off has to make a new
        // one. While the entry stays off, the existing effect is kept.
        setGraphicsEffect(nullptr);
    } else if (!graphicsEffect()) {
        auto* dim = new QGraphicsOpacityEffect(this);
        dim->setOpacity(0.6);
        setGraphicsEffect(dim);
    }

    enabled_->setChecked(f->enabled);
    setSymbol(symbol_, cards ? Symbol::sdcard : Symbol::folder, secondaryColour(this));
    title_->setText(cards ? qs(L("wf.cards")) : lastComponent(f->path));
    title_->setToolTip(qs(cards ? L("wf.cardsHelp") : f->path));

    subfolders_->setVisible(!cards);
    subfolders_->setText(qs(L("watch.subfolders")));
    subfolders_->setChecked(f->includeSubfolders);

    backup_->setText(qs(L("wf.backup")));
    backup_->setChecked(f->backupEnabled);
    backupDest_.row->setVisible(f->backupEnabled);
    // A backup has no default place, so the line stays orange until a folder is chosen.
    showDest(backupDest_, f->backupDestination, std::nullopt);

    raw_->setText(qs(L("wf.raw")));
    raw_->setChecked(f->rawEnabled);
    profile_->parentWidget()->setVisible(f->rawEnabled);
    std::vector<std::pair<QString, QString>> entries;
    for (const RawProfile& p : model_.profiles()) entries.emplace_back(qs(p.displayName()), qs(p.name));
    setEntries(profile_, entries);
    // A profile name that is not in the list gives -1, which leaves the picker without a choice
    // instead of showing a wrong profile.
    profile_->setCurrentIndex(profile_->findData(qs(f->profileName)));
    rawDest_.row->setVisible(f->rawEnabled);
    // A watched folder can take the raw output inside itself, so it has a fallback text. The cards
    // entry has none and needs a folder of its own.
    showDest(rawDest_, f->destination, cards ? std::nullopt : std::optional(L("watch.insideFolder")));

    proxy_->setText(qs(L("wf.proxy")));
    proxy_->setChecked(f->proxyEnabled);
    proxyProfile_->parentWidget()->setVisible(f->proxyEnabled);
    QString tip;
    const std::string chosen = f->proxyProfileName.value_or("");
    entries.clear();
    for (const H265Profile& p : model_.h265Profiles()) {
        entries.emplace_back(qs(p.name), qs(p.name));
        // The tooltip describes the settings of the first profile with the chosen name, and stays
        // empty if none matches.
        if (p.name == chosen && tip.isEmpty()) tip = qs(summary(p.settings));
    }
    setEntries(proxyProfile_, entries);
    proxyProfile_->setCurrentIndex(proxyProfile_->findData(qs(chosen)));
    proxyProfile_->setToolTip(tip);
    proxyDest_.row->setVisible(f->proxyEnabled);
    // Like the backup, the proxy has no default place, for folders as well as for cards.
    showDest(proxyDest_, f->proxyDestination, std::nullopt);

    dateFolders_->setText(qs(L("wf.dateFolders")));
    dateFolders_->setToolTip(qs(L("wf.dateFoldersHelp")));
    dateFolders_->setChecked(f->dateFolders);
}

} // namespace kq
