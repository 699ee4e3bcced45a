// Manual batches over small clips of real codestreams: RAW recompressions and
// rewraps, clips already converted, failures, pause, resume and stop.
#include "ModelFixture.hpp"

#include "container/KQError.hpp"
#include "develop/H265Job.hpp"
#include "platform/Files.hpp"
#include "raw/Estimator.hpp"
#include "raw/OutputNaming.hpp"

#include <algorithm>

using namespace kq;
using namespace kq::test;
namespace fs = std::filesystem;

namespace {

// Each test queues small clips with queued, picks a tab, starts a batch with run and usually waits
// in finish. It then reads the result from the items' statuses, the log, the summary and the
// output folder. Jobs work while the test goes on, so what happens during a batch has to be waited
// for, not looked up at once.
class BatchTest : public ModelTest {
protected:
    // A model with the clips queued, RAW settings that keep the tiny source size
    // and an output folder of its own.
    std::unique_ptr<AppModel> queued(const std::vector<std::pair<std::string, RawFlavor>>& clips, int frames = 3) {
        // The folder has to exist before the clips are encoded into it. The output folder below is
        // only named, not created: a test can thus tell from its absence that no job ever started.
        fs::create_directories(dir / "src");
        std::vector<Path> urls;
        for (const auto& [name, flavor] : clips) urls.push_back(encodedClipFile(dir / "src" / name, flavor, frames));
        auto model = makeModel();
        addAndWait(*model, urls);
        EXPECT_EQ(model->items().size(), clips.size());
        model->rawResolution.set(OutputResolution::source);
        model->rawFramesInFlight.set(2);
        model->outputFolder.set(dir / "out");
        return model;
    }

    // H.265 batches run on PoCL, slow in the sanitizer tree on two cores.
    static void finish(AppModel& model) {
        // A fatal assertion returns from this helper only, so after a timeout the calling test
        // still goes on to its own checks.
        ASSERT_TRUE(waitUntil([&] { return !model.isRunning(); }));
    }

    // A job has its output open in the output folder.
    bool writing() const {
        // With an error code, a folder not created yet gives an empty listing instead of an
        // exception, so a poll that comes before the job's first write reads as not writing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "out", ec))
            if (e.path().filename().string().find(".partial") != std::string::npos) return true;
        return false;
    }

    // Counts in the order the clips were given to queued. After a removal the later items move up:
    // with A, B and C queued and B removed, index 1 is C.
    static const QueueItem& at(const AppModel& model, size_t i) { return model.items()[i]; }

    // Compares only the start of the rendered line, in the language of the moment, so a caller can
    // leave out the tail with sizes or times. The rfind from position 0 finds a match there or
    // none.
    static bool logHas(const AppModel& model, const std::string& start) {
        return std::any_of(model.log().begin(), model.log().end(),
                           [&](const Text& line) { return line.render().rfind(start, 0) == 0; });
    }

    // An earlier output of the clip, as a conversion of it leaves one.
    static void writeEarlierOutput(const Path& output, const ClipInfo& clip, const std::string& bytes) {
        // The origin ties the file to its clip. A batch takes an output with the clip's own origin
        // as already converted, while one that comes from another clip is an error, as
        // AnotherClipsOutputIsAnErrorNeverAlreadyConverted shows.
        files::PartialFile::Rules rules;
        rules.origin = OutputNaming::origin(clip.url);
        fs::create_directories(output.parent_path());
        files::writeAtomically(output, bytes, rules);
    }
};

TEST_F(BatchTest, RawBatchConvertsSkipsExistingOutputsAndSumsUp) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.NEV", RawFlavor::nraw}, {"C.R3D", RawFlavor::r3dne}});
    model->tab.set(Tab::raw);
    // Asks the naming code with the model's own settings, so the planted file lies exactly where
    // the batch will look for B's output. Its content is plain text, so any rewrite by a job would
    // show in the comparison below.
    const Path existing = OutputNaming::raw(at(*model, 1).clip, model->rawSettings(), dir / "out", model->nameStyle());
    writeEarlierOutput(existing, at(*model, 1).clip, "an earlier output");

    model->run(false);
    EXPECT_TRUE(model->isRunning());
    EXPECT_EQ(model->statusLine(), "RAW conversion of 3 clips…");
    EXPECT_EQ(model->batchProgress(), 0.0);
    finish(*model);

    EXPECT_EQ(at(*model, 1).status, "✓ Already converted");
    EXPECT_EQ(readFile(existing), "an earlier output");  // never overwritten
    EXPECT_TRUE(logHas(*model, "B.NEV: " + existing.filename().string() + " already exists"));
    // Sums the sizes of A and C only. The summary has to give the same number, which proves that
    // the skipped B adds no bytes to it.
    uint64_t written = 0;
    for (size_t i : {0u, 2u}) {
        const QueueItem& item = at(*model, i);
        const Path out = OutputNaming::raw(item.clip, model->rawSettings(), dir / "out", model->nameStyle());
        ASSERT_TRUE(fs::exists(out)) << out;
        EXPECT_EQ(NikonRaw::info(out).frameCount, 3);
        written += fs::file_size(out);
        EXPECT_TRUE(item.status.startsWith(doneMark)) << item.status;
        EXPECT_EQ(item.progress, 1.0);
        EXPECT_TRUE(logHas(*model, item.clip.url.filename().string() + " → " + out.filename().string() + ": 3 frames, "));
    }
    EXPECT_EQ(model->statusLine(), "RAW conversion finished");
    ASSERT_TRUE(model->summary());
    // A clip skipped as already converted still counts: A and C converted plus B skipped make 3,
    // with no error.
    EXPECT_EQ(model->summary()->clips, 3);
    EXPECT_EQ(model->summary()->errors, 0);
    EXPECT_EQ(model->summary()->rawBytes, written);
    // Two of the three clips were really converted; the skipped one gives no measurement.
    EXPECT_EQ(model->throughputVersion(), 2);
    EXPECT_TRUE(Throughput::hasData());
    EXPECT_FALSE(model->currentID());
    EXPECT_FALSE(model->batchStarted());
    EXPECT_FALSE(model->batchProgress());
    EXPECT_FALSE(model->pipeline.autoApproved);  // the batch's end found no automatic item to follow it
    // One request to stay awake and one to let go for the whole batch, not a pair for each of its
    // three clips. The call for attention below likewise comes once, at the end.
    EXPECT_EQ(peers->awake, (std::vector<bool>{true, false}));
    EXPECT_EQ(peers->attention, 1);
}

// Statuses and log lines already shown read in the language chosen afterwards;
// what came from outside (file names, sizes) stays what it was.
TEST_F(BatchTest, StatusesAndLogLinesFollowALanguageSwitch) {
    // One batch gives three kinds of status here: A is converted, B finds its earlier output and C
    // fails on its cut file.
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.NEV", RawFlavor::nraw}, {"C.NEV", RawFlavor::nraw}});
    model->tab.set(Tab::raw);
    const Path existing = OutputNaming::raw(at(*model, 1).clip, model->rawSettings(), dir / "out", model->nameStyle());
    writeEarlierOutput(existing, at(*model, 1).clip, "an earlier output");
    fs::resize_file(dir / "src/C.NEV", fs::file_size(dir / "src/C.NEV") / 2);  // damaged after probing
    model->run(false);
    finish(*model);
    const Path converted = OutputNaming::raw(at(*model, 0).clip, model->rawSettings(), dir / "out", model->nameStyle());
    const uint64_t size = fs::file_size(converted);

    // The states the batch did not produce are made by hand: D, at index 3, is an automatic item
    // in the middle of a step, and E, at index 4, is a clip about to be stopped.
    QueueItem automatic = row(fakeClip("/c/D.NEV", 1000, 240));
    automatic.autoSettings = RawSettings{};
    automatic.steps = {AutoStep{Text::key("wf.stepBackup"), {}, 0, AutoStep::State::running, {}}};
    model->items.edit().push_back(automatic);
    model->items.edit().push_back(row(fakeClip("/c/E.NEV")));
    // 12 of 240 frames is 0.05, hence the 5% expected in the table below.
    model->progress("/c/D.NEV", 12, 240, Text::key("wf.stepBackup"));
    // The order of the next calls matters. The stop writes one log line and the refused profile
    // the next, and the table below reads them as lines - 2 and lines - 1. The name of an existing
    // profile is what gets the save refused.
    model->handleStopped(at(*model, 4).clip, std::make_exception_ptr(KQError::cancelled()));
    const std::string builtIn = ProfileStore::shared().profiles().front().name;
    model->newProfileName.set(builtIn);
    model->saveProfile();
    model->watch.setActive(false);

    // The first ten characters of the event stand before its message. They are kept as they are,
    // since the switch of language may change only the message after them.
    const std::string stamp = model->watch.events().back().render().substr(0, 10);
    const size_t lines = model->log().size();
    // Finds B's line by its file name, which no language changes, and keeps the index so that the
    // very same line can be read again after the switch.
    size_t already = 0;
    while (already < lines && !model->log()[already].render().starts_with("B.NEV: ")) ++already;
    // The inner functions take i by value, as the parameter is gone when they are called. They
    // look into the model at each call, so after the switch they fetch what it shows then.
    auto logLine = [&](size_t i) { return [&model, i] { return model->log()[i]; }; };
    auto status = [&](size_t i) { return [&model, i] { return model->items()[i].status; }; };
    // Both sides are functions, not stored texts: shown fetches the text from the model and reads
    // builds the expected one through L. The same table can so be checked once in each language.
    const struct Case {
        const char* what;
        std::function<Text()> shown;
        std::function<std::string()> reads;  // in the language of the moment
    } cases[] = {
        {"converted", status(0), [&] { return doneMark + Estimator::format(size); }},
        {"already converted", status(1), [] { return doneMark + L("queue.alreadyDone"); }},
        {"its log line", logLine(already),
         [&] { return L("queue.alreadyDoneLog", {"B.NEV", existing.filename().string()}); }},
        {"failed", status(2), [] { return L("common.error"); }},
        {"a step's progress", status(3), [] { return L("wf.stepBackup") + " · 12/240 · 5%"; }},
        {"stopped", status(4), [] { return stopMark + L("queue.stopped"); }},
        {"its log line", logLine(lines - 2), [] { return "E.NEV: " + L("job.stopped"); }},
        {"a refused profile", logLine(lines - 1), [&] { return L("profile.isDefault", {builtIn}); }},
        {"a watch event", [&] { return model->watch.events().back(); }, [&] { return stamp + L("watch.off"); }},
        {"the watch status", [&] { return model->watch.status(); }, [] { return L("watch.stopped"); }},
    };
    // Keeps the first rendering of every case, to prove later that the switch changed it.
    std::vector<std::string> english;
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown(), c.reads()) << c.what;
        english.push_back(c.shown().render());
    }
    model->setLanguage(AppLanguage::de);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.shown(), c.reads()) << c.what;
        // Matching the expected text is not enough, since both sides could have stayed in the old
        // language. Even the converted clip's size has to read differently, though the byte count
        // behind it is the same.
        EXPECT_NE(c.shown().render(), english[i]) << c.what;
    }
}

// The target here is R3D NE: A has to be rewrapped, while B is of that kind from the start.
TEST_F(BatchTest, RewrapSkipsClipsAlreadyOfTheTargetKind) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.R3D", RawFlavor::r3dne}});
    model->tab.set(Tab::rewrap);
    model->run(false);
    finish(*model);
    EXPECT_EQ(at(*model, 1).status, "already R3D NE");
    EXPECT_EQ(at(*model, 1).progress, 1.0);
    const Path out = OutputNaming::rewrap(at(*model, 0).clip.url, RawFlavor::r3dne, dir / "out", model->nameStyle());
    EXPECT_EQ(at(*model, 0).status, "✓ " + out.filename().string());
    // Reads the kind from the file's content, so a mere change of the file name would not pass.
    EXPECT_EQ(NikonRaw::info(out).flavor, RawFlavor::r3dne);
    EXPECT_EQ(model->log().size(), 1u);  // B leaves no line
    EXPECT_EQ(model->statusLine(), "Rewrap finished");
    ASSERT_TRUE(model->summary());
    // Unlike an already converted clip in a RAW batch, a clip that needs no rewrap is left out of
    // the count: 1, not 2. The bytes stay 0 although a file was written.
    EXPECT_EQ(model->summary()->clips, 1);
    EXPECT_EQ(model->summary()->rawBytes, 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);  // clip and sidecar
}

// H.265 batches export on the OpenCL device (PoCL here); each clip takes the
// white balance set for it when the batch started.
TEST_F(BatchTest, H265BatchExportsEachClipWithItsOwnWhiteBalance) {
    // Has to stay in scope to the end of the test, because the direct job at the bottom exports on
    // the same device as the batch.
    ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.NEV", RawFlavor::nraw}, {"C.NEV", RawFlavor::nraw}}, 2);
    model->tab.set(Tab::h265);
    H265Settings settings;
    settings.resolution = OutputResolution::hd;
    settings.megabitsPerSecond = 5;
    model->h265.set(settings);
    const Path b = at(*model, 1).id();
    model->setWB({b}, 3200.0, 10.0);
    // Works out the name anew at each call. After the batch has started, B's white balance is
    // changed, yet the same call has to find B's movie: the name must not depend on the white
    // balance.
    auto output = [&](size_t i) {
        return OutputNaming::h265(at(*model, i).clip, model->h265Settings(at(*model, i).clip), dir / "out",
                                  model->nameStyle());
    };
    writeEarlierOutput(output(2), at(*model, 2).clip, "an earlier movie");

    model->run(false);
    EXPECT_EQ(model->statusLine(), "H.265 of 3 clips…");
    model->setWB({b}, 5600.0, std::nullopt);  // too late for this batch
    finish(*model);

    EXPECT_EQ(model->statusLine(), "H.265 finished");
    EXPECT_EQ(at(*model, 2).status, "✓ Already converted");
    EXPECT_EQ(readFile(output(2)), "an earlier movie");
    uint64_t written = 0;
    for (size_t i : {0u, 1u}) {
        const Path out = output(i);
        ASSERT_TRUE(fs::exists(out)) << out;
        written += fs::file_size(out);
        EXPECT_EQ(at(*model, i).status, "✓ " + Estimator::format(fs::file_size(out)));
        EXPECT_TRUE(logHas(*model, at(*model, i).clip.url.filename().string() + " → " + out.filename().string() +
                                       ": 2 frames em "));
    }
    ASSERT_TRUE(model->summary());
    EXPECT_EQ(model->summary()->clips, 3);
    // Movies are counted as proxy bytes and leave the RAW bytes at 0. The sum covers A and B; the
    // skipped C is among the 3 clips but adds nothing here.
    EXPECT_EQ(model->summary()->proxyBytes, written);
    EXPECT_EQ(model->summary()->rawBytes, 0u);

    // The same picture with the white balance B had at the start gives B's movie; A's differs.
    H265Settings warm = settings;
    // Repeats by hand the values set for B before the start. Had the batch taken the later 5600,
    // the two movies would differ.
    warm.kelvin = 3200;
    warm.tint = 10;
    H265Job job(at(*model, 1).clip, warm, dir / "direct.mov");
    job.run();
    // Compares the files byte for byte, which relies on the export giving the same bytes for the
    // same clip and settings.
    EXPECT_EQ(readFile(dir / "direct.mov"), readFile(output(1)));
    EXPECT_NE(readFile(output(0)), readFile(output(1)));
}

// Two cards each with an A001.NEV: the output of one is never taken for the
// other's, in one batch or in a later one.
TEST_F(BatchTest, AnotherClipsOutputIsAnErrorNeverAlreadyConverted) {
    for (const char* card : {"cardA", "cardB"}) fs::create_directories(dir / card);
    // The clips differ in length, 3 frames against 2, so the frame count of the single output
    // tells which of them it was made from.
    const Path a = encodedClipFile(dir / "cardA" / "A001.NEV", RawFlavor::nraw, 3);
    const Path b = encodedClipFile(dir / "cardB" / "A001.NEV", RawFlavor::nraw, 2);
    auto model = makeModel();
    addAndWait(*model, {a, b}, true);
    model->rawResolution.set(OutputResolution::source);
    model->outputFolder.set(dir / "out");
    model->tab.set(Tab::raw);
    model->run(false);
    finish(*model);

    const Path output = OutputNaming::raw(at(*model, 0).clip, model->rawSettings(), dir / "out", model->nameStyle());
    EXPECT_TRUE(at(*model, 0).status.startsWith(doneMark)) << at(*model, 0).status;
    // Both clips have the same file name and so lead to the same output path. The first one takes
    // it, and the second has to fail instead of overwriting it or passing for done.
    EXPECT_EQ(at(*model, 1).status, "error");
    EXPECT_TRUE(logHas(*model, "A001.NEV: " + KQError::invalid(files::notOursText(output)).errorDescription()));
    EXPECT_TRUE(OutputNaming::comesFrom(output, a));
    EXPECT_EQ(NikonRaw::info(output).frameCount, 3);
    ASSERT_TRUE(model->summary());
    // A failed clip counts as an error and not as a clip, so the two numbers add up to the two
    // clips queued.
    EXPECT_EQ(model->summary()->clips, 1);
    EXPECT_EQ(model->summary()->errors, 1);

    // A later batch into the same folder: A's output is A's conversion; still not B's.
    model->run(false);
    finish(*model);
    EXPECT_EQ(at(*model, 0).status, "✓ Already converted");
    EXPECT_EQ(at(*model, 1).status, "error");
    EXPECT_TRUE(OutputNaming::comesFrom(output, a));
    // A is merely skipped this time but counts as before, and B fails again, so the summary
    // repeats the first one's numbers.
    EXPECT_EQ(model->summary()->clips, 1);
    EXPECT_EQ(model->summary()->errors, 1);
}

// Where no H.265 export can run, the batch says so once, up front, and starts nothing.
TEST_F(BatchTest, AnH265BatchThatCannotRunHereSaysSoOnce) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.NEV", RawFlavor::nraw}}, 2);
    model->tab.set(Tab::h265);
    // Replaces the check with one that reports a problem. With two clips queued, a check made for
    // each clip would leave two log lines instead of one.
    model->h265Problem = [] { return std::optional<std::string>("Unavailable: OpenCL"); };
    model->run(false);
    // No waiting here: the refusal comes within run itself, before any job begins.
    EXPECT_FALSE(model->isRunning());
    EXPECT_EQ(model->statusLine(), "Unavailable: OpenCL");
    ASSERT_EQ(model->log().size(), 1u);
    EXPECT_EQ(model->log()[0], "Unavailable: OpenCL");
    for (const QueueItem& item : model->items()) EXPECT_EQ(item.status, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(model->summary());

    // The machine's own answer: a device where the export finds one.
    ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    // An empty answer means that nothing stands in the way of an export.
    EXPECT_EQ(AppModel::h265Availability(), std::nullopt);
}

// The damaged clip is the first in the queue, so B's success shows that the batch went on after
// the error.
TEST_F(BatchTest, AFailingClipDoesNotEndTheBatch) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.NEV", RawFlavor::nraw}});
    fs::resize_file(dir / "src/A.NEV", fs::file_size(dir / "src/A.NEV") / 2);  // damaged after probing
    model->tab.set(Tab::raw);
    model->run(false);
    finish(*model);
    EXPECT_EQ(at(*model, 0).status, "error");
    // The progress goes back to 0, so a failed clip does not keep showing a part as done.
    EXPECT_EQ(at(*model, 0).progress, 0.0);
    EXPECT_TRUE(logHas(*model, "A.NEV: "));
    EXPECT_TRUE(at(*model, 1).status.startsWith(doneMark));
    EXPECT_EQ(model->statusLine(), "RAW conversion finished");
    EXPECT_EQ(model->summary()->clips, 1);
    EXPECT_EQ(model->summary()->errors, 1);
    // The failed job, too, has to take its partly written file away.
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
}

TEST_F(BatchTest, StopWhilePausedMarksTheCurrentClipOnly) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.NEV", RawFlavor::nraw}, {"C.NEV", RawFlavor::nraw}});
    model->tab.set(Tab::raw);
    model->run(true);  // nothing selected: nothing manual runs, the automatic items resume
    EXPECT_FALSE(model->isRunning());
    EXPECT_FALSE(model->pipeline.autoApproved);

    model->run(false);
    model->pause();  // before the first frame: the job waits at its first checkpoint
    EXPECT_EQ(model->statusLine(), "Paused");
    // The job begins some time after run returns, so the test waits for A to become the current
    // clip before it looks at the status.
    ASSERT_TRUE(waitUntil([&] { return model->currentID() == at(*model, 0).id(); }));
    EXPECT_EQ(at(*model, 0).status, "⏸ ");  // began paused, and says so
    ASSERT_TRUE(waitUntil([&] { return writing(); }));  // held at the pause with its output open
    // Gives a job that ignored the pause the chance to go on, which the next checks would then
    // notice.
    settle();
    EXPECT_TRUE(model->isRunning());
    const Path first = OutputNaming::raw(at(*model, 0).clip, model->rawSettings(), dir / "out", model->nameStyle());
    // The final name appears only with a finished conversion; until then the output has a .partial
    // name.
    EXPECT_FALSE(fs::exists(first));

    model->stop();
    EXPECT_EQ(model->statusLine(), "Stopping…");
    // Stopping also ends the pause, so that the held job can go on to its end instead of waiting
    // for a resume.
    EXPECT_FALSE(model->isPaused());
    EXPECT_TRUE(model->pipeline.autoSuspended);
    EXPECT_FALSE(model->pipeline.prefetch);
    finish(*model);
    EXPECT_EQ(at(*model, 0).status, "■ Stopped");
    EXPECT_EQ(at(*model, 0).state, QueueItem::State::stopped);
    EXPECT_EQ(model->log().back(), "A.NEV: Stopped by user (incomplete file deleted)");
    EXPECT_EQ(at(*model, 1).status, "");
    EXPECT_EQ(at(*model, 2).status, "");
    EXPECT_EQ(model->statusLine(), "Stopped");
    // A stopped batch gives no summary, not even one with zero clips.
    EXPECT_FALSE(model->summary());
    // The folder exists by now, since writing has seen a file in it. Being empty therefore means
    // that the partial output was deleted.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_TRUE(model->pipeline.autoSuspended);  // the batch's end starts no automatic item
}

TEST_F(BatchTest, ResumedBatchFinishesWithoutTheClipsRemovedMeanwhile) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.NEV", RawFlavor::nraw}, {"C.NEV", RawFlavor::nraw}});
    model->tab.set(Tab::raw);
    model->run(false);
    model->pause();
    ASSERT_TRUE(waitUntil([&] { return model->currentID() == at(*model, 0).id(); }));
    // Takes the id before the removal, because afterwards index 1 stands for C.
    const Path b = at(*model, 1).id();
    model->remove({b, at(*model, 0).id()});  // the current clip stays
    EXPECT_EQ(model->items().size(), 2u);
    model->resume();
    EXPECT_EQ(model->statusLine(), "Resuming…");
    finish(*model);
    EXPECT_TRUE(at(*model, 0).status.startsWith(doneMark));
    EXPECT_TRUE(at(*model, 1).status.startsWith(doneMark));
    EXPECT_FALSE(logHas(*model, "B.NEV"));
    // A and C are counted. B was removed before its turn and counts neither as a clip nor as an
    // error.
    EXPECT_EQ(model->summary()->clips, 2);
}

// Convert with no manual item to convert runs the automatic ones again: stopped
// and failed items wait again without repeating their done steps.
TEST_F(BatchTest, ConvertWithOnlyAutomaticItemsPutsStoppedAndFailedOnesBackToWaiting) {
    using State = AutoStep::State;
    using Item = QueueItem::State;
    auto model = makeModel();
    model->watch.setAutoStart(false);  // nothing starts: the test looks at the items
    // One finished step and one that failed at 0.4, so the test can tell a step that is kept from
    // one that is reset.
    const std::vector<AutoStep> steps = {AutoStep{Text::key("wf.stepBackup"), {}, 1, State::done, Text("ok")},
                                         AutoStep{Text::key("wf.stepRaw"), {}, 0.4, State::failed, Text("x")}};
    struct Case {
        const char* name;
        Item before;
        Item after;
    } cases[] = {
        {"/c/stopped.NEV", Item::stopped, Item::waiting},
        {"/c/failed.NEV", Item::failed, Item::waiting},
        {"/c/done.NEV", Item::done, Item::done},
        {"/c/changed.NEV", Item::changed, Item::changed},  // waits for the settled clip instead
    };
    // Stays as the picture of the items before the run; the model gets a copy to work on.
    std::vector<QueueItem> items;
    for (const Case& c : cases) {
        QueueItem item = row(fakeClip(c.name));
        item.autoSettings = RawSettings{};
        item.state = c.before;
        item.status = Text("as it was");
        item.steps = steps;
        items.push_back(item);
    }
    model->items.set(items);
    model->outputFolder.set(dir / "out");
    // The state a stop leaves behind. Running again has to lift it, or the automatic items would
    // go on being held.
    model->pipeline.autoSuspended = true;
    model->run(true);  // nothing selected: no manual target
    EXPECT_FALSE(model->isRunning());
    EXPECT_FALSE(model->pipeline.autoSuspended);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QueueItem& item = model->items()[i];
        EXPECT_EQ(item.state, cases[i].after);
        // An item that keeps its state has to be equal as a whole, with its status text and both
        // steps untouched.
        if (cases[i].after == cases[i].before) {
            EXPECT_EQ(item, items[i]);
            continue;
        }
        EXPECT_EQ(item.status, L("queue.waiting"));
        EXPECT_EQ(item.steps[0], steps[0]);
        // The failed step starts over: its progress falls from 0.4 to 0 and its message is gone,
        // while the done step before it keeps both.
        EXPECT_EQ(item.steps[1], (AutoStep{Text::key("wf.stepRaw"), {}, 0, State::waiting, {}}));
    }
}

TEST_F(BatchTest, AModelGoneDuringABatchStopsItsJobAndLeavesNoOutput) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}, {"B.NEV", RawFlavor::nraw}});
    model->tab.set(Tab::raw);
    model->run(false);
    model->pause();
    ASSERT_TRUE(waitUntil([&] { return model->currentID() == at(*model, 0).id(); }));
    // Makes sure that a partial file is really there, otherwise the empty folder at the end would
    // prove nothing.
    ASSERT_TRUE(waitUntil([&] { return writing(); }));
    model.reset();  // the paused job is stopped and waited for
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Runs no job: the control, the current clip and its status are set by hand, so the marks can be
// checked without any timing.
TEST_F(BatchTest, PauseMarksAndUnmarksTheCurrentItem) {
    auto model = makeModel();
    model->items.set({row(fakeClip("/c/A.NEV"))});
    model->pause();  // nothing runs
    EXPECT_FALSE(model->isPaused());
    auto control = model->startControl();
    model->currentID.set(Path("/c/A.NEV"));
    model->setStatus("/c/A.NEV", Text("12/240 · 5%"), 0.05);
    model->pause();
    EXPECT_TRUE(control->isPaused());
    EXPECT_TRUE(model->pipeline.pausedDuringClip);
    // The pause puts its mark before the text and the resume takes away just that, so the progress
    // reads again as it did.
    EXPECT_EQ(at(*model, 0).status, "⏸ 12/240 · 5%");
    model->resume();
    EXPECT_FALSE(control->isPaused());
    EXPECT_EQ(at(*model, 0).status, "12/240 · 5%");
    model->endControl();
    EXPECT_FALSE(model->control);
}

TEST_F(BatchTest, OriginalNamesIntoTheSourceFolderAreNotedBeforeTheJob) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}});
    model->tab.set(Tab::raw);
    model->setNameStyle(NameStyle::original);
    model->outputFolder.set(dir / "src");
    model->run(false);
    finish(*model);
    // Exactly two lines: the note about the names first, then the conversion's own line.
    ASSERT_EQ(model->log().size(), 2u);
    EXPECT_EQ(model->log()[0], L("out.keepNamesSameFolder", {"A.NEV"}));
    EXPECT_TRUE(at(*model, 0).status.startsWith(doneMark));
    EXPECT_EQ(NikonRaw::info(dir / "src/A.NEV").frameCount, 3);  // the source is untouched
}

TEST_F(BatchTest, NothingStartsWithoutAnOutputFolderOrWhileRunning) {
    auto model = queued({{"A.NEV", RawFlavor::nraw}});
    model->tab.set(Tab::raw);
    // Takes back the folder that queued has set. The run has to return without starting, so there
    // is nothing to wait for.
    model->outputFolder.set(std::nullopt);
    model->run(false);
    EXPECT_FALSE(model->isRunning());
    EXPECT_EQ(at(*model, 0).status, "");
}

} // namespace
