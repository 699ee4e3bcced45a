// The sources pane: the output row, the master switch rule, the camera-card
// button, adding watch folders, the event list, drops and the naming style.
#include "AzulejoBar.hpp"
#include "Controls.hpp"
#include "Looks.hpp"
#include "ShellFixture.hpp"
#include "SourcesView.hpp"
#include "WatchFolderRow.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QUrl>

using namespace kq;
using namespace kq::test;

namespace {

using SourcesViewTest = ShellTest;

// Reads text(), the full line, and not shownText(), which can be shortened to the label's width,
// so the result doesn't depend on the size of the view. The order is the one findChildren gives,
// and the checks of the first and last line rely on it.
std::vector<std::string> shownEvents(const SourcesView& view) {
    std::vector<std::string> out;
    for (auto* line : child(view, "events")->findChildren<ElidedLabel*>()) out.push_back(line->text().toStdString());
    return out;
}

TEST_F(SourcesViewTest, OutputRowShowsTheFolderOrAnOrangeNotice) {
    auto model = makeModel();
    // Cleared before the view is built, so the first checks cover what the constructor shows; the
    // later ones cover updates of a view that already exists.
    model->outputFolder.set(std::nullopt);
    SourcesView view(*model);
    auto* path = child<ElidedLabel>(view, "outputPath");
    EXPECT_EQ(path->text(), "No output folder");
    EXPECT_TRUE(path->toolTip().isEmpty());
    EXPECT_EQ(path->palette().color(QPalette::WindowText), systemOrange);

    // The recording peer answers the folder panel with this path and notes the panel's message, so
    // no real dialog opens.
    peers->folderToChoose = dir / "renders/day one";
    QTest::mouseClick(child<QPushButton>(view, "outputButton"), Qt::LeftButton);
    settle();
    EXPECT_EQ(peers->panels.back(), "Choose the output folder");
    EXPECT_EQ(path->text().toStdString(), (dir / "renders/day one").string());
    EXPECT_EQ(path->toolTip(), path->text());
    EXPECT_NE(path->palette().color(QPalette::WindowText), systemOrange);

    // A long path keeps both ends.
    const std::string deep = "/" + std::string(300, 'x') + "/Final";
    model->outputFolder.set(Path(deep));
    settle();
    // Three hundred letters can't fit into 200 pixels, so the label must shorten the text. Cutting
    // at the right would lose "/Final"; the character 0x2026 is the ellipsis that marks the gap.
    path->resize(200, path->height());
    EXPECT_TRUE(path->shownText().endsWith("/Final"));
    EXPECT_TRUE(path->shownText().contains(QChar(0x2026)));
}

TEST_F(SourcesViewTest, MasterSwitchNeedsAnEnabledEntry) {
    auto model = makeModel();
    SourcesView view(*model);
    auto* master = child<QCheckBox>(view, "master");
    EXPECT_FALSE(master->isEnabled());

    model->watch.add(dir / "A");
    settle();
    EXPECT_TRUE(master->isEnabled());
    // click() does nothing on a disabled button, so the switch has to be enabled by the entry
    // added above before this can start the watch.
    master->click();
    EXPECT_TRUE(model->watch.active());

    // The list is copied, changed and handed back through setFolders, so the view has to react to
    // a changed entry as well as to an added one.
    auto folders = model->watch.folders();
    folders[0].enabled = false;
    model->watch.setFolders(folders);
    settle();
    EXPECT_FALSE(master->isEnabled());
    // The click above started the watch, so it is stopped here before the model is destroyed.
    model->watch.setActive(false);
}

TEST_F(SourcesViewTest, CardsCanBeAddedOnceAndFoldersAfterChoosing) {
    auto model = makeModel();
    SourcesView view(*model);
    auto* cards = child<QPushButton>(view, "addCards");
    EXPECT_TRUE(cards->isEnabled());
    QTest::mouseClick(cards, Qt::LeftButton);
    settle();
    EXPECT_FALSE(cards->isEnabled());
    ASSERT_EQ(view.findChildren<WatchFolderRow*>().size(), 1);

    // No folder is set for the panel yet, which stands for a cancelled dialog. It must add no
    // entry: the count below is 2, the cards and one folder, although the panel was opened twice.
    QTest::mouseClick(child<QPushButton>(view, "addFolder"), Qt::LeftButton);  // cancelled
    peers->folderToChoose = dir / "Incoming";
    QTest::mouseClick(child<QPushButton>(view, "addFolder"), Qt::LeftButton);
    settle();
    // Entry 0 is the camera cards added first, so the chosen folder is entry 1.
    ASSERT_EQ(model->watch.folders().size(), 2u);
    EXPECT_EQ(model->watch.folders()[1].path, (dir / "Incoming").string());
    EXPECT_EQ(peers->panels, (std::vector<std::string>{"", ""}));  // the folder panel has no message

    // Removing the cards entry from its card enables the button again.
    QTest::mouseClick(view.findChildren<WatchFolderRow*>()[0]->findChild<QPushButton*>("remove"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(cards->isEnabled());
    EXPECT_EQ(view.findChildren<WatchFolderRow*>().size(), 1);
}

TEST_F(SourcesViewTest, EventListShowsTheNewestEightOldestFirst) {
    auto model = makeModel();
    SourcesView view(*model);
    auto* toggle = child<QPushButton>(view, "showLog");
    EXPECT_EQ(toggle->text(), "Show log");
    // isHidden() asks about the widget itself and works although the view was never shown;
    // isVisible() would be false here whether the list is open or closed.
    EXPECT_TRUE(child(view, "events")->isHidden());
    // These are logged while the list is closed, and opening it must show all three at once.
    for (int i = 0; i < 3; ++i) model->watch.log(Text("event " + std::to_string(i)));
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(toggle->text(), "Hide log");
    EXPECT_EQ(shownEvents(view).size(), 3u);

    // Together with the first three this makes 200 events, 0 to 199, so the newest eight are 192
    // to 199. The checks use ends_with to allow for text in front of the message.
    for (int i = 3; i < 200; ++i) model->watch.log(Text("event " + std::to_string(i)));
    settle();
    const auto lines = shownEvents(view);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(lines.front().ends_with("event 192"));
    EXPECT_TRUE(lines.back().ends_with("event 199"));
}

TEST_F(SourcesViewTest, DropsOnTheScrollingAreaJoinTheQueue) {
    writeClip(dir / "A.NEV", ClipSpec::camera(RawFlavor::nraw, 1));
    auto model = makeModel();
    SourcesView view(*model);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((dir / "A.NEV").string()))});
    // Qt delivers drag events inside a scroll area to its viewport, so the viewport is the widget
    // that has to handle them.
    QWidget* area = child<QScrollArea>(view, "sourcesScroll")->viewport();
    // Both events hold just a pointer to data, which therefore has to outlive them.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &enter);
    // In a real drag, Qt sends the drop only after the enter was accepted. The drop below is sent
    // by hand and would arrive regardless, so acceptance needs its own check.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &drop);
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    // The naming block is no drop target.
    EXPECT_FALSE(child(view, "outputNames")->acceptDrops());
}

TEST_F(SourcesViewTest, NamingStyleAndAutomaticStartFollowTheControls) {
    auto model = makeModel();
    model->setNameStyle(NameStyle::described);
    SourcesView view(*model);
    auto* style = child<QComboBox>(view, "nameStyle");
    ASSERT_EQ(style->count(), 3);
    EXPECT_EQ(style->itemText(2), "Original names (A001)");
    style->setCurrentIndex(2);
    // Changing the index from code doesn't emit activated, which Qt keeps for a choice made by the
    // user, so the test emits it itself.
    emit style->activated(2);
    EXPECT_EQ(model->nameStyle(), NameStyle(NameStyle::original));
    EXPECT_EQ(Defaults::standard().text("kq.nameStyle"), "original");

    auto* autoStart = child<QCheckBox>(view, "autoStart");
    // click() toggles, so the test can go on only if automatic start is on; otherwise the click
    // would switch it on.
    ASSERT_TRUE(autoStart->isChecked());
    EXPECT_EQ(child<QLabel>(view, "autoStartNote")->text(), "New clips convert as soon as they join the queue.");
    autoStart->click();
    settle();
    EXPECT_FALSE(model->watch.autoStart());
    EXPECT_EQ(child<QLabel>(view, "autoStartNote")->text(), "New clips wait in the queue; press Convert all to start.");
}

TEST_F(SourcesViewTest, AddsChosenClipsOrEveryClipOfAChosenFolder) {
    auto model = makeModel();
    SourcesView view(*model);
    auto* clips = child<QPushButton>(view, "addClips");
    auto* folder = child<QPushButton>(view, "addClipFolder");
    EXPECT_EQ(clips->text(), "Add clips…");
    EXPECT_EQ(folder->toolTip(), "Add clip folder…");
    peers->filesToChoose = {encodedClipFile(dir / "A001.NEV", RawFlavor::nraw, 1)};
    QTest::mouseClick(clips, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));

    // A folder brings in the clips of its subfolders too.
    std::filesystem::create_directories(dir / "card/DCIM/100NCZ_8");
    // One clip lies two folders below the chosen one and the other directly in it. With A001
    // already queued, that makes three rows.
    encodedClipFile(dir / "card/DCIM/100NCZ_8/B001.NEV", RawFlavor::nraw, 1);
    encodedClipFile(dir / "card/C001.R3D", RawFlavor::r3dne, 1);
    peers->folderToChoose = dir / "card";
    QTest::mouseClick(folder, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 3; }));
    // Both buttons open the panel with the same message, once each.
    EXPECT_EQ(peers->panels, (std::vector<std::string>(2, "Choose N-RAW / R3D NE clips or folders")));

    // Where the pane has no room for both texts, the folder button keeps its symbol.
    view.resize(320, 600);
    // Layouts give widgets their final geometry only when the window is shown, so the positions
    // are compared after the button has become visible.
    view.show();
    ASSERT_TRUE(waitUntil([&] { return folder->isVisible(); }));
    EXPECT_LE(clips->geometry().right(), folder->geometry().left());
    // geometry() is in the parent's coordinates, so a right edge within the parent's width means
    // that the button isn't cut off.
    EXPECT_LE(folder->geometry().right(), folder->parentWidget()->width());
}

} // namespace
