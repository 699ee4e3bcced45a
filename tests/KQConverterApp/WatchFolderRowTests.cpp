// The watch entry card: what each kind of entry shows, destinations with and
// without fallback, the proxy profile default, and that edits reach the service.
#include "AzulejoBar.hpp"
#include "Controls.hpp"
#include "Looks.hpp"
#include "ShellFixture.hpp"
#include "WatchFolderRow.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace kq;
using namespace kq::test;

namespace {

using WatchFolderRowTest = ShellTest;

// Returns a reference into the service's list, so a test that needs the old values after an edit
// must take a copy. at() throws when the entry is not there.
const WatchFolder& entry(const AppModel& model, size_t index = 0) { return model.watch.folders().at(index); }

// A snapshot of one destination line; read it again with dest() after each change.
struct Dest {
    QString text;
    QString tip;
    bool reset;
    bool orange;
};

// The row is never shown in these tests, so isVisible() would be false for every widget;
// isHidden() tells whether the row itself hid the button. The orange flag compares the text colour
// in the label's palette.
Dest dest(const WatchFolderRow& row, const char* name) {
    auto* holder = child(row, name);
    auto* path = holder->findChild<ElidedLabel*>("path");
    auto* reset = holder->findChild<QPushButton*>("reset");
    return {path->text(), path->toolTip(), !reset->isHidden(), path->palette().color(QPalette::WindowText) == systemOrange};
}

TEST_F(WatchFolderRowTest, CameraCardsEntryHasNoSubfoldersAndNoFallback) {
    auto model = makeModel();
    model->watch.addCards();
    WatchFolderRow row(*model, entry(*model).id);
    EXPECT_EQ(child<QLabel>(row, "title")->text(), "Camera cards");
    EXPECT_EQ(child<QLabel>(row, "title")->toolTip().toStdString(), L("wf.cardsHelp"));
    EXPECT_TRUE(child(row, "subfolders")->isHidden());
    // The RAW step has to be on for its missing destination to matter; the orange text and the
    // prompt below depend on it.
    ASSERT_TRUE(entry(*model).rawEnabled);
    const Dest raw = dest(row, "rawDest");
    EXPECT_EQ(raw.text, "choose a folder");
    EXPECT_TRUE(raw.orange);
    // Camera cards have no folder to fall back into, so there is nothing a reset could return to.
    EXPECT_FALSE(raw.reset);
}

TEST_F(WatchFolderRowTest, OrdinaryEntryFallsBackInsideTheFolderAndCanReturnThere) {
    auto model = makeModel();
    // The trailing slash is deliberate: the last component of such a path is empty for
    // std::filesystem, yet the title has to read "Shoot", while the tooltip keeps the path as it
    // was given.
    model->watch.add((dir / "Shoot").string() + "/");
    WatchFolderRow row(*model, entry(*model).id);
    EXPECT_EQ(child<QLabel>(row, "title")->text(), "Shoot");
    EXPECT_EQ(child<QLabel>(row, "title")->toolTip().toStdString(), (dir / "Shoot").string() + "/");
    EXPECT_FALSE(child(row, "subfolders")->isHidden());
    Dest raw = dest(row, "rawDest");
    EXPECT_EQ(raw.text, "Inside the watch folder");
    EXPECT_FALSE(raw.orange);
    EXPECT_FALSE(raw.reset);

    // Cancelled: nothing changes.
    QTest::mouseClick(child(row, "rawDest")->findChild<QPushButton*>("choose"), Qt::LeftButton);
    EXPECT_FALSE(entry(*model).destination);

    peers->folderToChoose = dir / "Out/Masters";
    QTest::mouseClick(child(row, "rawDest")->findChild<QPushButton*>("choose"), Qt::LeftButton);
    settle();
    EXPECT_EQ(entry(*model).destination, (dir / "Out/Masters").string());
    raw = dest(row, "rawDest");
    // The label shows the last component alone; the tooltip carries the full path.
    EXPECT_EQ(raw.text, "Masters");
    EXPECT_EQ(raw.tip.toStdString(), (dir / "Out/Masters").string());
    EXPECT_TRUE(raw.reset);

    // Reset clears the stored destination instead of writing the fallback path into it, so the
    // entry has no destination again.
    QTest::mouseClick(child(row, "rawDest")->findChild<QPushButton*>("reset"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(entry(*model).destination);
    EXPECT_FALSE(dest(row, "rawDest").reset);
}

// Outputs in the watched folder would come back as new clips: such a folder is
// refused as a destination, with a note, however it is spelled.
TEST_F(WatchFolderRowTest, TheWatchedFolderAndFoldersInsideItAreRefusedAsDestinations) {
    auto model = makeModel();
    std::filesystem::create_directories(dir / "Shoot" / "day1");
    // Through this link a path such as link/renders lies inside the watched folder although its
    // text does not begin with that folder's path. The renders folder does not even exist.
    std::filesystem::create_directory_symlink(dir / "Shoot", dir / "link");
    model->watch.add(dir / "Shoot");
    auto folders = model->watch.folders();
    // folders() is copied, edited and set back as a whole. Backup and proxy are switched on so
    // that all three destination lines are in use.
    folders[0].backupEnabled = folders[0].proxyEnabled = true;
    model->watch.setFolders(folders);
    WatchFolderRow row(*model, entry(*model).id);
    const WatchFolder before = entry(*model);
    // Three destination lines times four spellings: the folder itself, with a trailing slash, a
    // subfolder, and a path through the link.
    for (const char* destRow : {"backupDest", "rawDest", "proxyDest"})
        for (const Path& chosen : {dir / "Shoot", dir / "Shoot/", dir / "Shoot" / "day1", dir / "link" / "renders"}) {
            SCOPED_TRACE(std::string(destRow) + " " + chosen.string());
            // Emptied before each click, so that the count of one below belongs to this click
            // alone.
            peers->alerts.clear();
            peers->folderToChoose = chosen;
            QTest::mouseClick(child(row, destRow)->findChild<QPushButton*>("choose"), Qt::LeftButton);
            EXPECT_EQ(entry(*model), before);
            ASSERT_EQ(peers->alerts.size(), 1u);
            EXPECT_EQ(peers->alerts[0].first, L("wf.destInsideSource"));
        }
    peers->folderToChoose = dir / "Shoot renders";  // a neighbour whose name only begins the same
    QTest::mouseClick(child(row, "proxyDest")->findChild<QPushButton*>("choose"), Qt::LeftButton);
    EXPECT_EQ(entry(*model).proxyDestination, (dir / "Shoot renders").string());
}

TEST_F(WatchFolderRowTest, BackupAndProxyDestinationsNeverOfferAReset) {
    auto model = makeModel();
    model->watch.add(dir / "Shoot");
    auto folders = model->watch.folders();
    folders[0].backupEnabled = true;
    folders[0].backupDestination = "/backup/A";
    folders[0].proxyEnabled = true;
    folders[0].proxyDestination = "/proxy/B";
    model->watch.setFolders(folders);
    WatchFolderRow row(*model, entry(*model).id);
    // Both have a destination set here, the one state in which the RAW line would offer a reset.
    for (const char* name : {"backupDest", "proxyDest"}) {
        EXPECT_FALSE(child(row, name)->isHidden()) << name;
        EXPECT_FALSE(dest(row, name).reset) << name;
    }
    EXPECT_EQ(dest(row, "backupDest").text, "A");
}

TEST_F(WatchFolderRowTest, SwitchingTheProxyOnPicksTheFirstH265ProfileOnce) {
    auto model = makeModel();
    // The second profile is picked further down, so one would not be enough.
    ASSERT_GE(model->h265Profiles().size(), 2u);
    model->watch.add(dir / "Shoot");
    WatchFolderRow row(*model, entry(*model).id);
    auto* proxy = child<QCheckBox>(row, "proxy");
    auto* picker = child<QComboBox>(row, "proxyProfile");
    // The picker is hidden through the widget that holds it, so the question goes to its parent.
    EXPECT_TRUE(picker->parentWidget()->isHidden());

    proxy->click();
    settle();
    const H265Profile& first = model->h265Profiles()[0];
    EXPECT_TRUE(entry(*model).proxyEnabled);
    EXPECT_EQ(entry(*model).proxyProfileName, first.name);
    EXPECT_FALSE(picker->parentWidget()->isHidden());
    EXPECT_EQ(picker->currentText().toStdString(), first.name);
    EXPECT_EQ(picker->toolTip().toStdString(), WatchFolderRow::summary(first.settings));

    // A chosen profile survives switching off and on.
    const std::string second = model->h265Profiles()[1].name;
    picker->setCurrentIndex(1);
    // QComboBox sends activated for a choice made by the user and not for setCurrentIndex(), so
    // the signal is sent by hand.
    emit picker->activated(1);
    proxy->click();
    proxy->click();
    settle();
    EXPECT_EQ(entry(*model).proxyProfileName, second);
}

TEST_F(WatchFolderRowTest, WithoutH265ProfilesTheProxyPickerStaysEmpty) {
    auto model = makeModel();
    // Emptied before the row is built, so the row never sees a profile.
    model->h265Profiles.set({});
    model->watch.add(dir / "Shoot");
    WatchFolderRow row(*model, entry(*model).id);
    child<QCheckBox>(row, "proxy")->click();
    settle();
    EXPECT_FALSE(entry(*model).proxyProfileName);
    // -1 is Qt's index for no current item. The proxy is switched on all the same, just without a
    // profile name.
    EXPECT_EQ(child<QComboBox>(row, "proxyProfile")->currentIndex(), -1);
    EXPECT_TRUE(child(row, "proxyProfile")->toolTip().isEmpty());
}

TEST_F(WatchFolderRowTest, SwitchesAndTheRemoveButtonEditTheEntry) {
    auto model = makeModel();
    model->watch.add(dir / "Shoot");
    WatchFolderRow row(*model, entry(*model).id);
    // A copy and not a reference, since the clicks below change the entry in the service.
    const WatchFolder before = entry(*model);
    // Each switch is clicked once and compared with its old value, so the test does not depend on
    // what the defaults are.
    for (const char* name : {"enabled", "subfolders", "backup", "raw", "dateFolders"}) child<QCheckBox>(row, name)->click();
    settle();
    const WatchFolder& after = entry(*model);
    EXPECT_NE(after.enabled, before.enabled);
    EXPECT_NE(after.includeSubfolders, before.includeSubfolders);
    EXPECT_NE(after.backupEnabled, before.backupEnabled);
    EXPECT_NE(after.rawEnabled, before.rawEnabled);
    EXPECT_NE(after.dateFolders, before.dateFolders);
    EXPECT_TRUE(child(row, "profile")->parentWidget()->isHidden());  // RAW off hides its settings
    // Switched off: dimmed, and still editable.
    auto* dim = qobject_cast<QGraphicsOpacityEffect*>(row.graphicsEffect());
    // The effect exists only while the entry is off; switching it on again below removes it
    // instead of setting the opacity to 1.
    ASSERT_NE(dim, nullptr);
    EXPECT_DOUBLE_EQ(dim->opacity(), 0.6);
    EXPECT_TRUE(child(row, "backup")->isEnabled());
    child<QCheckBox>(row, "enabled")->click();
    settle();
    EXPECT_EQ(row.graphicsEffect(), nullptr);

    // The entry goes while the row that showed it still exists, so the row has to bear its id no
    // longer being found.
    QTest::mouseClick(child<QPushButton>(row, "remove"), Qt::LeftButton);
    EXPECT_TRUE(model->watch.folders().empty());
}

TEST(WatchFolderRowSummary, NamesResolutionWholeBitRateAndLook) {
    H265Settings settings;
    settings.resolution = OutputResolution::source;
    settings.megabitsPerSecond = 45.9;
    settings.colorSpace = OutputColorSpace::nlog;
    EXPECT_EQ(WatchFolderRow::summary(settings), "Original · 45 Mb/s · N-Log");
    settings.resolution = OutputResolution::dci4k;
    settings.megabitsPerSecond = 100;
    settings.colorSpace = OutputColorSpace::rec709;
    EXPECT_EQ(WatchFolderRow::summary(settings), "4K DCI · 100 Mb/s · Rec.709 + look");
}

} // namespace
