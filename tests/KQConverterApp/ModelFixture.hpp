#pragma once
// The application model under test: a QCoreApplication for its event loop, a
// clean defaults store for every test, and small helpers to wait for the
// model's background work.
#include "AppModel.hpp"
#include "ClipBuilder.hpp"
#include "EncodedClip.hpp"
#include "ManualClock.hpp"
#include "TestSupport.hpp"

#include "platform/Defaults.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace kq::test {

// Runs the main thread's event loop until done() holds; false after the
// deadline, which only bounds a hang.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = hangDeadline) {
    return waitFor(done, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }, deadline);
}

// Runs what the main thread has to do now: queued calls, the views' redraws on
// the next turn of the event loop, and deletions deferred by them. Takes no time
// of its own: work of other threads is waited for with waitUntil, and timers of
// the model fire only when the test advances the clock.
inline void settle() {
    for (int pass = 0; pass < 8; ++pass) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// What the model asked of the other parts of the application.
struct RecordingPeers : AppModel::Peers {
    int attention = 0;
    std::vector<bool> awake;
    std::vector<std::pair<std::string, std::string>> alerts;  // message, info; asked ones too
    bool answer = false;  // of ask
    std::vector<std::string> opened;
    std::vector<Path> filesToChoose;        // what the file chooser returns
    std::optional<Path> folderToChoose;     // what the folder chooser returns
    std::vector<Path> lutsToChoose;         // what the .cube chooser returns
    std::vector<std::string> panels;        // the messages of the choosers shown
    void keepAwake(bool on) override { awake.push_back(on); }
    void requestAttention() override { ++attention; }
    void alert(const std::string& message, const std::string& info) override { alerts.emplace_back(message, info); }
    bool ask(const std::string& message, const std::string& info, const std::string&, const std::string&) override {
        alerts.emplace_back(message, info);
        return answer;
    }
    void openURL(const std::string& url) override { opened.push_back(url); }
    std::vector<Path> chooseFiles(const std::string& message) override {
        panels.push_back(message);
        return filesToChoose;
    }
    std::optional<Path> chooseFolder(const std::string& message) override {
        panels.push_back(message);
        return folderToChoose;
    }
    std::vector<Path> chooseLUTs(const std::string& message) override {
        panels.push_back(message);
        return lutsToChoose;
    }
};

// The smallest valid .cube file: an identity LUT of edge 2.
inline const std::string identityCube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// A probe result for a clip that need not exist.
inline ClipInfo fakeClip(const Path& url, uint64_t fileSize = 1000, int frames = 100,
                         RawFlavor flavor = RawFlavor::nraw) {
    ClipInfo clip;
    clip.url = url;
    clip.fileSize = fileSize;
    clip.flavor = flavor;
    clip.width = 6048;
    clip.height = 3192;
    clip.frameCount = frames;
    clip.fps = 25;
    clip.seconds = frames / 25.0;
    return clip;
}

inline QueueItem row(const ClipInfo& clip) {
    QueueItem item;
    item.clip = clip;
    return item;
}

// A small clip of real codestreams on disk.
inline Path encodedClipFile(const Path& path, RawFlavor flavor, int frames) {
    writeClip(path, encodedClip(flavor, frames, 64, 32));
    return path;
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& defaults = Defaults::standard();
        for (const char* key : {"tavo.session", "kq.nameStyle", "kq.keepNames", "kq.language", "kq.queueModel",
                                "kq.throughput", "kq.lastRunVersion", "kq.latestVersion", "kq.latestURL"})
            defaults.remove(key);
        // Checked just now: no model of a test asks the maker's site on its own.
        defaults.setNumber("kq.lastUpdateCheck", std::chrono::duration<double>(clock.now().time_since_epoch()).count());
        L10n::set(AppLanguage::en);
        defaults.remove("kq.language");
    }

    std::unique_ptr<AppModel> makeModel() {
        auto model = std::make_unique<AppModel>();
        auto recording = std::make_unique<RecordingPeers>();
        peers = recording.get();
        model->setPeers(std::move(recording));
        return model;
    }

    // Adds the files and waits until they are queued (or logged as failures).
    static void addAndWait(AppModel& model, const std::vector<Path>& urls, bool keepOrder = false) {
        size_t before = model.items().size() + model.log().size();
        model.add(urls, keepOrder);
        ASSERT_TRUE(waitUntil([&] { return model.statusLine().rfind("Reading", 0) != 0; }));
        ASSERT_GE(model.items().size() + model.log().size(), before);
    }

    // The model's debounces and polls run on it: time passes when the test says.
    ManualClock clock;
    RecordingPeers* peers = nullptr;
    TempDir dir;
};

} // namespace kq::test
