// The clip queue: adding files and folders, probing, duplicates, order, the
// output folder rule, removal and drops.
#include "ModelFixture.hpp"

#include <QMimeData>
#include <QUrl>

using namespace kq;
using namespace kq::test;
namespace fs = std::filesystem;

namespace {

using QueueTest = ModelTest;

// Drives the model's queue through its public calls and compares the resulting paths, log, status
// line and output folder. Adding takes two stages: add() picks candidates from the given paths,
// and probing them brings the rows in later, so tests that expect new rows wait before they look.
// Removal tests put made-up rows straight into the model and need no files. Clips on disk are
// written below the fixture's own folder. A row's id is its path, which is what the order and
// duplicate checks rely on.
std::vector<Path> ids(const AppModel& model) {
    std::vector<Path> out;
    for (const QueueItem& it : model.items()) out.push_back(it.id());
    return out;
}

TEST_F(QueueTest, FoldersAreWalkedForClipsAndUnreadableOnesAreLogged) {
    fs::create_directories(dir / "card/sub");
    writeClip(dir / "card/A001.NEV", ClipSpec::camera(RawFlavor::nraw, 2));
    // The lower-case extension and the subfolder must not keep this clip out.
    writeClip(dir / "card/sub/a002.r3d", ClipSpec::camera(RawFlavor::r3dne, 2));
    // Not a candidate at all, so it leaves no log line; the single entry expected below belongs to
    // the hidden companion.
    writeFile(dir / "card/notes.txt", "x");
    writeFile(dir / "card/._A001.NEV", "AppleDouble");  // hidden companion: a candidate that fails

    auto model = makeModel();
    addAndWait(*model, {dir / "card"});
    EXPECT_EQ(ids(*model), (std::vector<Path>{dir / "card/A001.NEV", dir / "card/sub/a002.r3d"}));
    ASSERT_EQ(model->log().size(), 1u);
    // Only the file name and the colon are fixed; the reason that follows is left open.
    EXPECT_TRUE(model->log()[0].startsWith("._A001.NEV: ")) << model->log()[0];
    EXPECT_EQ(model->statusLine(), "2 clips in the queue");
    const QueueItem& first = model->items()[0];
    EXPECT_EQ(first.status, "");
    EXPECT_FALSE(first.isAuto());
    EXPECT_EQ(first.clip.frameCount, 2);
    // The output folder is a subfolder beside the first clip, not beside the one in card/sub.
    EXPECT_EQ(model->outputFolder(), dir / "card" / "Tavo RAW");
}

TEST_F(QueueTest, OrderIsByPathUnlessKeptAndDuplicatesAreSkipped) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    for (const char* name : {"b/A001.NEV", "a/Z999.NEV", "a/A10.NEV", "a/A2.NEV"})
        writeClip(dir / name, ClipSpec::camera(RawFlavor::nraw, 1));

    auto sorted = makeModel();
    // The order is that of the plain path text: the folder counts before the name, so a/Z999
    // precedes b/A001, and A10 precedes A2 because '1' sorts before '2'.
    addAndWait(*sorted, {dir / "b/A001.NEV", dir / "a/Z999.NEV", dir / "a/A2.NEV", dir / "a/A10.NEV"});
    EXPECT_EQ(ids(*sorted), (std::vector<Path>{dir / "a/A10.NEV", dir / "a/A2.NEV", dir / "a/Z999.NEV",
                                               dir / "b/A001.NEV"}));

    auto kept = makeModel();
    addAndWait(*kept, {dir / "b/A001.NEV", dir / "a/Z999.NEV"}, true);
    EXPECT_EQ(ids(*kept), (std::vector<Path>{dir / "b/A001.NEV", dir / "a/Z999.NEV"}));

    // Already queued, or named twice in one call (the folder and a clip in it): one row each.
    kept->statusLine.set("unchanged");
    kept->summary.set(AppModel::BatchSummary{});
    // No wait is needed, as a clip already queued leaves nothing to probe. The status line stays,
    // yet the old summary goes even though no row is added.
    kept->add({dir / "a/Z999.NEV"}, false);
    EXPECT_EQ(kept->statusLine(), "unchanged");
    EXPECT_FALSE(kept->summary().has_value());
    // Folder a holds Z999, which is queued already, plus A10 and A2, and A2 is named a second
    // time: 2 rows + 2 new ones = 4.
    addAndWait(*kept, {dir / "a", dir / "a/A2.NEV"});
    EXPECT_EQ(kept->items().size(), 4u);
}

TEST_F(QueueTest, OutputFolderFollowsTheFirstClipsOfAnEmptyQueueOnly) {
    writeClip(dir / "A.NEV", ClipSpec::camera(RawFlavor::nraw, 1));
    fs::create_directories(dir / "more");
    writeClip(dir / "more/B.NEV", ClipSpec::camera(RawFlavor::nraw, 1));
    auto model = makeModel();
    // A marker value: the first add must replace it because the queue is empty, the second must
    // leave it alone.
    model->outputFolder.set(Path("/chosen"));
    addAndWait(*model, {dir / "A.NEV"});
    EXPECT_EQ(model->outputFolder(), dir / "Tavo RAW");
    model->outputFolder.set(Path("/chosen"));
    addAndWait(*model, {dir / "more/B.NEV"});
    EXPECT_EQ(model->outputFolder(), Path("/chosen"));

    // Nothing probes: queue, output folder unchanged; each failure logged.
    addAndWait(*model, {dir / "missing1.NEV", dir / "missing2.R3D"});
    EXPECT_EQ(model->items().size(), 2u);
    // Two entries in total, so the two successful adds before logged nothing.
    EXPECT_EQ(model->log().size(), 2u);
    EXPECT_EQ(model->outputFolder(), Path("/chosen"));
    EXPECT_EQ(model->statusLine(), "2 clips in the queue");
}

TEST_F(QueueTest, RemovingKeepsTheCurrentClipAndUpdatesSelectionAndSummary) {
    auto model = makeModel();
    model->items.set({row(fakeClip("/c/A.NEV")), row(fakeClip("/c/B.NEV")), row(fakeClip("/c/C.NEV"))});
    model->selection.set({"/c/A.NEV", "/c/B.NEV"});
    model->summary.set(AppModel::BatchSummary{});
    // B is now the clip being converted, which clear() has to leave in the queue, along with its
    // place in the selection.
    model->currentID.set(Path("/c/B.NEV"));
    model->statusLine.set("converting");
    model->clear();
    EXPECT_EQ(ids(*model), (std::vector<Path>{"/c/B.NEV"}));
    EXPECT_EQ(model->selection(), (std::set<Path>{"/c/B.NEV"}));
    EXPECT_EQ(model->statusLine(), "converting");  // left to the progress updates
    EXPECT_TRUE(model->summary().has_value());

    // With no current clip, B can be removed too. The path that is not queued is ignored, and the
    // summary goes as the queue runs empty.
    model->currentID.set(std::nullopt);
    model->remove({"/c/B.NEV", "/c/not-queued.NEV"});
    EXPECT_TRUE(model->items().empty());
    EXPECT_FALSE(model->summary().has_value());
    EXPECT_EQ(model->statusLine(), "0 clips in the queue");
}

TEST_F(QueueTest, AddingClearsTheSummaryOnlyWhenIdle) {
    auto model = makeModel();
    model->summary.set(AppModel::BatchSummary{});
    model->isRunning.set(true);
    // A text file never becomes a row, so what happens to the summary comes from the call alone
    // and can be checked at once.
    model->add({dir / "none.txt"}, false);
    EXPECT_TRUE(model->summary().has_value());
    model->isRunning.set(false);
    model->add({dir / "none.txt"}, false);
    EXPECT_FALSE(model->summary().has_value());
}

TEST_F(QueueTest, DropsAddTheirLocalFiles) {
    writeClip(dir / "D.R3D", ClipSpec::camera(RawFlavor::r3dne, 1));
    auto model = makeModel();
    QMimeData data;
    // Only the first URL is a local file; the web address is passed over without stopping the
    // drop.
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((dir / "D.R3D").string())),
                  QUrl("https://example.com/E.NEV")});
    EXPECT_TRUE(model->handleDrop(data));
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    EXPECT_EQ(model->items()[0].clip.flavor, RawFlavor::r3dne);

    QMimeData empty;
    // A drop without URLs still reports true and leaves the queue as it was.
    EXPECT_TRUE(model->handleDrop(empty));
    EXPECT_EQ(model->items().size(), 1u);
}

TEST_F(QueueTest, ChoosersAddClipsAndSetTheOutputFolderUnlessCancelled) {
    writeClip(dir / "F.NEV", ClipSpec::camera(RawFlavor::nraw, 1));
    auto model = makeModel();
    model->outputFolder.set(Path("/kept"));
    // The fixture's panels return nothing until a choice is set, which stands for cancelling; each
    // one opened still records its title, in order.
    model->chooseFiles();  // cancelled
    model->chooseOutputFolder();
    EXPECT_TRUE(model->items().empty());
    EXPECT_EQ(model->outputFolder(), Path("/kept"));
    EXPECT_EQ(peers->panels, (std::vector<std::string>{"Choose N-RAW / R3D NE clips or folders", "Choose the output folder"}));

    peers->filesToChoose = {dir / "F.NEV", dir / "notes.txt"};
    model->chooseFiles();
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    // The chosen folder is taken as it is, with no subfolder added, and replaces the one that
    // adding F.NEV to the empty queue had set.
    peers->folderToChoose = dir / "out";
    model->chooseOutputFolder();
    EXPECT_EQ(model->outputFolder(), dir / "out");
}

} // namespace
