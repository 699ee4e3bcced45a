/*
 * Follows a clip from a watched folder to its finished outputs, first as plain entries and scans
 * and then as real runs. The service tests poll by hand on a test clock: a clip is handed over
 * when two polls in a row see the same size. The fixtures build on one another: one collects what
 * the service hands over, the next feeds clips to the model's pipeline, the next runs them, and
 * the last adds reading card clips ahead. Settings and profiles live in process-wide stores, so
 * the fixtures clear or remove what they use there.
 */
#include "ModelFixture.hpp"
#include "Watch.hpp"

#include "container/KQError.hpp"
#include "platform/System.hpp"
#include "raw/Estimator.hpp"

#include <algorithm>
#include <future>

#include <sys/stat.h>

namespace kq::test {
namespace {

using namespace std::chrono_literals;

using Json = nlohmann::ordered_json;

TEST(WatchFolderTest, AnObjectWithOnlyAPathTakesTheDefaults) {
    const WatchFolder a = watchFolderFromJson(Json{{"path", "/footage"}});
    // A destination of null is accepted and does not make the record unreadable.
    const WatchFolder b = watchFolderFromJson(Json{{"path", "/footage"}, {"destination", nullptr}});
    // The length of a UUID written as text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_NE(a.id, b.id);  // each reading without an id makes a new identity
    WatchFolder expected;
    // The id is new at each reading, so it is copied over before whole entries are compared.
    expected.id = a.id;
    expected.path = "/footage";
    EXPECT_EQ(a, expected);
    EXPECT_TRUE(a.enabled && a.includeSubfolders && a.rawEnabled);
    EXPECT_FALSE(a.cards || a.proxyEnabled || a.backupEnabled || a.dateFolders);
    EXPECT_EQ(a.profileName, "");
}

TEST(WatchFolderTest, RoundTripKeepsEveryFieldAndLeavesAbsentOptionalsOut) {
    WatchFolder bare;
    bare.id = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
    bare.path = "/footage";
    // ordered_json keeps keys in the order they were written, so the list below checks the order
    // as well as the names.
    const Json written = bare;
    std::vector<std::string> keys;
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "profileName", "enabled", "includeSubfolders", "cards",
                                              "rawEnabled", "proxyEnabled", "backupEnabled", "dateFolders"}));
    EXPECT_EQ(written["profileName"], "");

    WatchFolder full = bare;
    full.destination = "/out/raw";
    full.profileName = "UHD Q3";
    full.enabled = false;
    full.includeSubfolders = false;
    full.rawEnabled = false;
    full.proxyEnabled = true;
    full.proxyDestination = "/out/proxy";
    full.proxySettings = H265Settings{};
    full.proxySettings->megabitsPerSecond = 35.9;
    full.proxyProfileName = "Proxy UHD";
    full.backupEnabled = true;
    full.backupDestination = "/out/backup";
    full.dateFolders = true;
    const Json fullJson = full;
    // The ten keys that are always written plus the five optionals set above: destination,
    // proxyDestination, proxySettings, proxyProfileName and backupDestination.
    EXPECT_EQ(fullJson.size(), 15u);
    // Goes through text and back, so that numbers such as 35.9 and the optionals are tested as
    // they would be read from storage.
    EXPECT_EQ(watchFolderFromJson(Json::parse(fullJson.dump())), full);
    EXPECT_EQ(watchFolderFromJson(Json::parse(written.dump())), bare);
}

// A wrong type, a missing path or a malformed id makes the whole record unreadable. Proxy settings
// that cannot be read are merely dropped, and unknown keys are ignored.
TEST(WatchFolderTest, DamagedRecords) {
    struct Case {
        const char* json;
        bool readable;
    } cases[] = {
        {R"({"path": "/a", "enabled": "yes"})", false},
        {R"({"path": 3})", false},
        {R"({"destination": "/b"})", false},
        {R"({"id": "not-a-uuid", "path": "/a"})", false},
        {R"({"path": "/a", "proxyDestination": []})", false},
        {R"([1, 2])", false},
        {R"({"path": "/a", "proxySettings": {"megabitsPerSecond": "fast"}})", true},
        {R"({"path": "/a", "proxySettings": 7, "somethingNew": 1})", true},
    };
    for (const Case& c : cases) {
        if (c.readable) {
            const WatchFolder f = watchFolderFromJson(Json::parse(c.json));
            EXPECT_FALSE(f.proxySettings) << c.json;
            EXPECT_EQ(f.path, "/a");
        } else {
            EXPECT_THROW(watchFolderFromJson(Json::parse(c.json)), KQError) << c.json;
        }
    }
}

TEST(WatchFolderTest, DestinationAndOutputPaths) {
    WatchFolder plain;
    plain.path = "/footage/day1";
    // Without a destination of its own an ordinary entry writes to this subfolder of the watched
    // folder.
    EXPECT_EQ(plain.destinationURL(), Path("/footage/day1/Tavo RAW"));
    EXPECT_EQ(plain.outputPaths(), std::vector<std::string>{"/footage/day1/Tavo RAW"});

    // A cards entry has no folder of its own, so there is no fallback and no output path until a
    // destination is set.
    WatchFolder cards;
    cards.cards = true;
    EXPECT_FALSE(cards.destinationURL());
    EXPECT_TRUE(cards.outputPaths().empty());

    // The trailing slashes must be gone from the results, or comparing these paths with scanned
    // folders would fail.
    cards.destination = "/out/raw/";
    cards.proxyDestination = "/out/proxy/";
    cards.backupDestination = "/out/backup";  // listed though the backup step is off
    EXPECT_EQ(cards.destinationURL(), Path("/out/raw"));
    EXPECT_EQ(cards.outputPaths(), (std::vector<std::string>{"/out/raw", "/out/proxy", "/out/backup"}));
}

// Polls are started by the tests, and handed records what the service gives out, in order. The
// static helpers are shared by the fixtures built on this one.
class WatchServiceTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        auto& defaults = Defaults::standard();
        // The store outlives a test, and a new WatchService loads from it. The last four keys are
        // the single-folder form: left in place, they would be turned into an entry by the next
        // service that finds no list.
        for (const char* key : {"kq.watch.folders", "kq.watch.processed", "kq.watch.autoStart", "kq.watch.folder",
                                "kq.watch.profile", "kq.watch.destination", "kq.watch.subfolders"})
            defaults.remove(key);
    }

    // A service watching the given entries, polled by hand.
    std::unique_ptr<WatchService> watching(std::vector<WatchFolder> folders) {
        auto service = std::make_unique<WatchService>();
        // An hour on the test clock keeps the timer out of the way, so the polls are those the
        // test asks for.
        service->setPollInterval(std::chrono::hours(1));
        service->setFolders(std::move(folders));
        // Set before the service becomes active, because that starts the first poll.
        service->onReady = [this](const WatchService::ScanResult& r) { handed.push_back(r.url.filename().string()); };
        service->setActive(true);  // polls at once
        // On return each clip has been seen once. One more poll with unchanged sizes hands it
        // over.
        pollDone(*service);
        return service;
    }

    // A poll runs in the background. Tests look at handed right after this, so they rely on
    // results having been delivered by the time scanning() turns false.
    static void pollDone(WatchService& service) { ASSERT_TRUE(waitUntil([&] { return !service.scanning(); })); }
    static void poll(WatchService& service) {
        service.scan();
        pollDone(service);
    }

    // Every call makes a new id, so two entries for the same path are still different entries.
    static WatchFolder folderAt(const Path& path, bool subfolders = true) {
        WatchFolder f;
        f.id = platform::newUUID();
        f.path = path.string();
        f.includeSubfolders = subfolders;
        return f;
    }

    // Built from the file as it is now, so the key changes once the file is rewritten with another
    // size. Call it while the file exists and has the size in question.
    static std::string keyOf(const Path& clip, bool card = false) {
        return WatchService::key(clip, FileStamp::of(clip), card);
    }

    // Counts lines and not occurrences; tests use it to show that a message was logged once
    // however many polls followed.
    static size_t linesWith(const WatchService& service, const std::string& text) {
        return std::count_if(service.events().begin(), service.events().end(),
                             [&](const Text& line) { return line.render().find(text) != std::string::npos; });
    }

    // File names alone, in the order of handover; a clip handed over twice appears twice.
    std::vector<std::string> handed;
};

TEST_F(WatchServiceTest, AClipIsHandedOverOnceItStopsGrowing) {
    const Path folder = dir / "in";
    std::filesystem::create_directories(folder / ".hidden");
    writeFile(folder / "A001.NEV", "12");
    writeFile(folder / "empty.R3D", "");
    writeFile(folder / "notes.txt", "1234");
    writeFile(folder / ".hidden" / "B001.NEV", "1234");
    auto service = watching({folderAt(folder)});
    EXPECT_TRUE(handed.empty());  // seen once only

    // The size goes from 2 to 4 bytes between the polls, so the second poll counts as a first
    // sighting and the third hands the clip over.
    writeFile(folder / "A001.NEV", "1234");  // still arriving
    poll(*service);
    EXPECT_TRUE(handed.empty());

    poll(*service);
    EXPECT_EQ(handed, std::vector<std::string>{"A001.NEV"});
    poll(*service);
    EXPECT_EQ(handed.size(), 1u);  // once, and never the empty file or hidden ones

    // The same path with another size is a new clip.
    writeFile(folder / "A001.NEV", "123456");
    // This poll sees 6 bytes where 4 were handed over; the next one finds them unchanged and hands
    // the clip over again.
    poll(*service);
    poll(*service);
    EXPECT_EQ(handed, (std::vector<std::string>{"A001.NEV", "A001.NEV"}));
}

TEST_F(WatchServiceTest, TheTimerPollsWhileWatching) {
    const Path folder = dir / "in";
    std::filesystem::create_directories(folder);
    writeFile(folder / "A001.NEV", "1234");
    WatchService service;
    // Time on the test clock, so the period passes only when the test advances it.
    service.setPollInterval(20ms);
    service.setFolders({folderAt(folder)});
    // This test sets the service up itself because watching() would give it a period of one hour.
    service.onReady = [this](const WatchService::ScanResult& r) { handed.push_back(r.url.filename().string()); };
    service.setActive(true);  // the first poll at once
    EXPECT_EQ(service.status(), "Watching");
    EXPECT_EQ(linesWith(service, "Watching in"), 1u);
    EXPECT_TRUE(service.scanning());
    pollDone(service);
    EXPECT_TRUE(handed.empty());
    // One millisecond short of the period: the timer must not have fired yet.
    clock.advance(19ms);
    EXPECT_FALSE(service.scanning());
    clock.advance(1ms);  // one period later
    EXPECT_TRUE(service.scanning());
    pollDone(service);
    EXPECT_EQ(handed, std::vector<std::string>{"A001.NEV"});
    clock.advance(20ms);
    pollDone(service);
    EXPECT_EQ(handed.size(), 1u);

    service.setActive(false);
    EXPECT_EQ(service.status(), "Stopped");
    writeFile(folder / "B001.NEV", "1234");
    // 3000 periods of 20 ms, and still no poll.
    clock.advance(1min);
    EXPECT_FALSE(service.scanning());  // no polls while off
    // The timer itself is gone from the clock; it does not keep firing to be ignored.
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(handed.size(), 1u);
}

TEST_F(WatchServiceTest, ProcessedClipsAreReportedOnceAndNeverHandedOver) {
    const Path folder = dir / "in";
    std::filesystem::create_directories(folder);
    writeFile(folder / "A001.NEV", "1234");
    writeFile(folder / "A002.NEV", "1234");
    auto service = watching({folderAt(folder)});
    // Marked after the first sighting, so it is the second poll, the one that would hand the clip
    // over, that has to hold it back.
    service->markProcessed(keyOf(folder / "A001.NEV"));
    poll(*service);
    poll(*service);
    EXPECT_EQ(handed, std::vector<std::string>{"A002.NEV"});
    EXPECT_EQ(linesWith(*service, "A001.NEV was already handled"), 1u);

    // A clip finished during this run is reported once at the next poll.
    service->markProcessed(keyOf(folder / "A002.NEV"));
    poll(*service);
    poll(*service);
    EXPECT_EQ(linesWith(*service, "A002.NEV was already handled"), 1u);

    // Forgetting: nothing at the very next poll, everything at the one after.
    service->forgetProcessed();
    // Emptied so that only handovers after the forgetting are counted.
    handed.clear();
    poll(*service);
    EXPECT_TRUE(handed.empty());
    poll(*service);
    EXPECT_EQ(handed, (std::vector<std::string>{"A001.NEV", "A002.NEV"}));
}

TEST_F(WatchServiceTest, ScansSkipOutputsFlatFoldersAndDisabledEntries) {
    const Path root = dir / "in";
    std::filesystem::create_directories(root / "day1");
    std::filesystem::create_directories(root / "Tavo RAW");
    std::filesystem::create_directories(root / "proxies");
    writeFile(root / "day1" / "A001.NEV", "1234");
    writeFile(root / "Tavo RAW" / "A001_UHD.NEV", "1234");
    writeFile(root / "proxies" / "A001.R3D", "1234");
    writeFile(root / "top.r3d", "1234");

    WatchFolder deep = folderAt(root);
    // The proxy step is off and the path ends in a slash; its folder is skipped nevertheless.
    deep.proxyDestination = (root / "proxies").string() + "/";
    // Finds day1/A001.NEV and top.r3d. The fallback output folder and the proxy folder are left
    // out, and the lower-case extension counts like the upper-case one.
    EXPECT_EQ(WatchService::list({deep}).size(), 2u);

    WatchFolder flat = folderAt(root, false);
    const auto flatResults = WatchService::list({flat});
    ASSERT_EQ(flatResults.size(), 1u);
    EXPECT_EQ(flatResults[0].url, root / "top.r3d");
    // The key is the path, a bar and the size in bytes. Entries for ordinary folders carry no
    // date.
    EXPECT_EQ(flatResults[0].key, (root / "top.r3d").string() + "|4");

    WatchFolder off = folderAt(root);
    off.enabled = false;
    auto service = watching({off});
    // With the poll made by watching() this is the second, so an enabled entry would have handed
    // its clips over by now.
    poll(*service);
    EXPECT_TRUE(handed.empty());
    // A folder that is not there gives an empty list and no exception.
    EXPECT_TRUE(WatchService::list({folderAt(dir / "missing")}).empty());
    JobControl quit;
    quit.cancel();
    EXPECT_TRUE(WatchService::list({deep, flat}, &quit).empty());  // a stopped walk ends at once
}

// Outputs written into the watched place never come back as clips: an output
// folder spelled another way is still skipped, and an entry whose destination is
// the watched folder itself (where outputs and clips cannot be told apart) is
// not scanned, and says why once.
TEST_F(WatchServiceTest, AnEntryNeverPicksUpItsOwnOutputs) {
    const Path root = dir / "in";
    std::filesystem::create_directories(root / "renders");
    std::filesystem::create_directory_symlink(root, dir / "link");
    writeFile(root / "A001.NEV", "1234");
    writeFile(root / "renders" / "A001_UHD_Q3.NEV", "1234");

    WatchFolder deep = folderAt(root);
    // The same folder as root/renders by way of the link, so comparing the text of the paths would
    // not find it.
    deep.destination = (dir / "link" / "renders").string();
    const auto results = WatchService::list({deep});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].url, root / "A001.NEV");

    for (bool subfolders : {false, true}) {
        WatchFolder same = folderAt(root, subfolders);
        // The link leads to the watched folder itself, so outputs would land among the clips. A
        // flat scan is no help there, which is why both settings are tried.
        same.destination = (dir / "link").string() + "/";
        EXPECT_TRUE(same.watchesItsOwnOutputs());
        EXPECT_TRUE(WatchService::list({same}).empty());
        auto service = watching({same});
        poll(*service);
        poll(*service);
        EXPECT_TRUE(handed.empty());
        // Three polls have run by now, the first of them in watching(), and the reason was logged
        // once.
        EXPECT_EQ(linesWith(*service, "in: the destination is the watched folder itself"), 1u);
    }
    // A destination below the watched folder is fine, since that one folder can be skipped.
    EXPECT_FALSE(deep.watchesItsOwnOutputs());
}

TEST_F(WatchServiceTest, SwitchingOffDuringAPollDropsItsResults) {
    const Path folder = dir / "in";
    std::filesystem::create_directories(folder);
    writeFile(folder / "A001.NEV", "1234");
    auto service = watching({folderAt(folder)});
    service->scan();
    // Called before the results of the poll just started have been taken in.
    service->setActive(false);
    pollDone(*service);
    EXPECT_TRUE(handed.empty());  // the poll's results were dropped
    service->setActive(true);  // polls at once: the sizes seen before the dropped poll still count
    pollDone(*service);
    EXPECT_EQ(handed, std::vector<std::string>{"A001.NEV"});

    writeFile(folder / "A002.NEV", "1234");
    // Brings the clip one poll short of its handover, so results arriving after the reset would
    // show up in handed.
    poll(*service);  // seen once: the next poll would hand it over
    service->scan();
    service.reset();  // stops the poll and waits for it; nothing of it arrives later
    // Gives a callback that was still queued its chance to run, so that the check below would
    // catch it.
    QCoreApplication::processEvents();
    EXPECT_EQ(handed, std::vector<std::string>{"A001.NEV"});
}

TEST_F(WatchServiceTest, CameraCardsAreFoundUnderDCIMAndKeyedByTheirDate) {
    TempDir cards;
    // Takes the place of the directory where volumes are mounted, so that a temporary folder
    // counts as a card.
    ScopedEnv env("KQ_VOLUMES_ROOT", cards.path().string());
    const Path clip = cards / "CARD_A" / "DCIM" / "100CARD" / "CLIP0001.NEV";
    std::filesystem::create_directories(clip.parent_path());
    std::filesystem::create_directories(cards / "CARD_A" / "PRIVATE");
    writeFile(clip, "1234");
    // A clip by its extension, but outside DCIM, so it must not be listed.
    writeFile(cards / "CARD_A" / "PRIVATE" / "X.NEV", "1234");

    WatchService service;
    service.addCards();
    // The second call adds nothing: there is at most one cards entry.
    service.addCards();
    ASSERT_EQ(service.folders().size(), 1u);
    EXPECT_TRUE(service.folders()[0].cards);

    struct stat st {};
    ASSERT_EQ(::stat(clip.c_str(), &st), 0);
    const auto results = WatchService::list(service.folders());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].url, clip);
    // Card clips carry their modification time in seconds as a third part. A file with the same
    // path and size from another day is thus a new clip.
    EXPECT_EQ(results[0].key, clip.string() + "|4|" + std::to_string(st.st_mtim.tv_sec));

    auto watcher = watching(service.folders());
    poll(*watcher);
    EXPECT_EQ(handed, std::vector<std::string>{"CLIP0001.NEV"});
    EXPECT_EQ(linesWith(*watcher, "Watching Camera cards"), 1u);
}

// Each block makes its own WatchService, which reads the stored settings when constructed, so the
// blocks behave like one program start after another.
TEST_F(WatchServiceTest, StoredEntriesLoadMigrateAndSurviveADamagedRecord) {
    auto& defaults = Defaults::standard();
    {
        WatchService service;
        EXPECT_TRUE(service.folders().empty());
        EXPECT_TRUE(service.autoStart());
    }

    // The single folder of older versions, stored from then on as a list.
    defaults.setText("kq.watch.folder", "/old/watch");
    defaults.setText("kq.watch.profile", "Mine");
    defaults.setBoolean("kq.watch.subfolders", false);
    std::string migratedID;
    {
        WatchService service;
        // The entry is made from the separate keys, since no list has been stored yet.
        ASSERT_EQ(service.folders().size(), 1u);
        const WatchFolder& f = service.folders()[0];
        EXPECT_EQ(f.path, "/old/watch");
        EXPECT_EQ(f.profileName, "Mine");
        EXPECT_FALSE(f.includeSubfolders);
        EXPECT_FALSE(f.destination);
        migratedID = f.id;
    }
    {
        WatchService service;
        ASSERT_EQ(service.folders().size(), 1u);
        // An entry read without an id gets a new one each time, so an equal id shows that the
        // first service stored the entry it had made.
        EXPECT_EQ(service.folders()[0].id, migratedID);
    }

    // One unreadable record is skipped and kept; the others load with stable ids.
    const Json damaged = {{"path", "/b"}, {"enabled", "yes"}};
    defaults.setData("kq.watch.folders", Json::array({Json{{"path", "/a"}}, damaged}));
    std::string id;
    {
        WatchService service;
        ASSERT_EQ(service.folders().size(), 1u);
        id = service.folders()[0].id;
        service.add("/c");
        // A path already in the list is not added again, neither the one just added nor the one
        // loaded.
        service.add("/c");
        service.add("/a");
    }
    const Json stored = *defaults.data("kq.watch.folders");
    // The entries /a and /c, and after them the unreadable record exactly as it was stored.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2], damaged);
    WatchService again;
    ASSERT_EQ(again.folders().size(), 2u);
    // The stored /a had no id; the one it was given on loading was written back and is read again
    // here.
    EXPECT_EQ(again.folders()[0].id, id);
    EXPECT_EQ(again.folders()[1].path, "/c");
    again.remove(id);
    EXPECT_EQ(again.folders().size(), 1u);
}

TEST_F(WatchServiceTest, TheEventLogKeepsTheNewest200Lines) {
    WatchService service;
    for (int i = 0; i < 201; ++i) service.log(Text("line " + std::to_string(i)));
    ASSERT_EQ(service.events().size(), 200u);
    // The first 8 characters differ from run to run and are skipped; two spaces separate them from
    // the message.
    EXPECT_EQ(service.events().front().render().substr(8), "  line 1");
    EXPECT_EQ(service.events().back().render().substr(8), "  line 200");
}

TEST_F(WatchServiceTest, AutoStartIsStored) {
    // Text where a boolean belongs is treated as not set, which leaves automatic start on.
    Defaults::standard().setText("kq.watch.autoStart", "no");
    EXPECT_TRUE(WatchService().autoStart());
    // Three temporaries that share nothing but the store, so the value must have been written at
    // once.
    WatchService().setAutoStart(false);
    EXPECT_FALSE(WatchService().autoStart());
}

// Gives clips straight to the pipeline without polling, which makes the moment of the handover the
// test's choice.
class EnqueueTest : public WatchServiceTest {
protected:
    // Hands the clip over as a poll finds it, and waits until it is queued or the watch log has grown.
    void handOver(AppModel& model, const Path& url, const WatchFolder& folder) {
        // Both counts are taken before the call, because a clip is either queued or turned down
        // with a line in the log. A clip ignored silently would leave the wait below to time out.
        const size_t items = model.items().size(), events = model.watch.events().size();
        // The stamp is dereferenced, so the file must exist.
        model.pipeline.enqueueWatch(url, folder, *FileStamp::of(url));
        ASSERT_TRUE(waitUntil([&] {
            return model.items().size() > items || model.watch.events().size() > events;
        }));
    }

    // A model whose automatic items wait for Convert all.
    std::unique_ptr<AppModel> heldModel() {
        auto model = makeModel();
        // The setting goes into the shared store, from which the next test's set-up removes it.
        model->watch.setAutoStart(false);
        return model;
    }
};

TEST_F(EnqueueTest, AClipBecomesAnAutomaticItemWithItsSteps) {
    const Path url = encodedClipFile(dir / "A001.NEV", RawFlavor::nraw, 2);
    RawSettings source;
    source.resolution = OutputResolution::source;
    source.chromaNR = true;
    const RawProfile atSource("At source", source);
    // The profile is put into the shared store before the model is made.
    ASSERT_TRUE(ProfileStore::shared().add(atSource));
    // Removes the profile even when an ASSERT leaves the test early. It is declared before the
    // model and so runs after the model is gone.
    struct Cleanup {
        std::string id;
        ~Cleanup() { ProfileStore::shared().remove(id); }
    } cleanup{atSource.id};
    auto model = heldModel();

    WatchFolder folder = folderAt(dir.path());
    folder.profileName = "At source";
    folder.backupEnabled = true;
    folder.backupDestination = (dir / "backup").string();
    folder.proxyEnabled = true;
    folder.proxyDestination = (dir / "proxy").string();
    folder.proxySettings = H265Settings{};
    folder.proxySettings->megabitsPerSecond = 35.9;
    folder.proxySettings->colorSpace = OutputColorSpace::nlog;
    handOver(*model, url, folder);

    ASSERT_EQ(model->items().size(), 1u);
    const QueueItem& item = model->items()[0];
    EXPECT_TRUE(item.isAuto());
    EXPECT_EQ(item.autoSettings, source);
    EXPECT_EQ(item.status, "waiting (watch folder)");
    EXPECT_EQ(item.autoFolder, folder);
    // The entry has no RAW destination, so the output goes to the fallback folder inside the
    // watched one.
    EXPECT_EQ(item.autoDestination, dir / "Tavo RAW");
    EXPECT_TRUE(item.autoHasRaw);
    EXPECT_EQ(item.autoProxy, folder.proxySettings);
    EXPECT_EQ(item.autoProfile, "Copy + At source + Proxy");
    ASSERT_EQ(item.steps.size(), 3u);
    EXPECT_EQ(item.steps[0].name, "Copy");
    EXPECT_EQ(item.steps[1].name, "RAW");
    EXPECT_EQ(item.steps[1].detail, item.clip.resolutionLabel() + " · Q3 · N-RAW · CNR");
    EXPECT_EQ(item.steps[2].name, "Proxy");
    // 35.9 is cut to 35 here too.
    EXPECT_EQ(item.steps[2].detail, "H.265 UHD · 35 Mbps · N-Log");
    EXPECT_EQ(linesWith(model->watch, "+ A001.NEV (" + dir.path().filename().string() + ")"), 1u);
    // The same key the watch service builds for this file, which is how a finished item is later
    // recognised as processed.
    EXPECT_EQ(item.historyKey, keyOf(url));
    EXPECT_EQ(item.handedOver, FileStamp::of(url));
    EXPECT_FALSE(model->isRunning());  // automatic start is off

    // The same clip again is ignored without a word.
    const size_t events = model->watch.events().size();
    model->pipeline.enqueueWatch(url, folder, *FileStamp::of(url));
    // handOver() cannot be used here: it waits for a new item or log line, and neither is to come.
    settle();
    EXPECT_EQ(model->items().size(), 1u);
    EXPECT_EQ(model->watch.events().size(), events);
}

TEST_F(EnqueueTest, ProfilesAndProxySettingsFallBack) {
    const Path url = encodedClipFile(dir / "A002.NEV", RawFlavor::nraw, 2);
    auto model = heldModel();
    // The last resort for proxy settings, set to a value that can be recognised below.
    model->h265.edit().megabitsPerSecond = 50;

    // A deleted profile falls back to the first one; backup and proxy only.
    WatchFolder folder = folderAt(dir.path());
    folder.profileName = "deleted long ago";
    folder.rawEnabled = false;
    folder.backupEnabled = true;
    folder.backupDestination = (dir / "backup").string();
    folder.proxyEnabled = true;
    folder.proxyDestination = (dir / "proxy").string();
    handOver(*model, url, folder);
    ASSERT_EQ(model->items().size(), 1u);
    const QueueItem& item = model->items()[0];
    EXPECT_FALSE(item.autoHasRaw);
    // The RAW settings are filled in even though the RAW step is off.
    EXPECT_EQ(item.autoSettings, ProfileStore::shared().profiles().front().settings);
    EXPECT_EQ(item.autoProfile, "Copy + Proxy");
    EXPECT_EQ(item.autoProxy->megabitsPerSecond, 50);

    // Proxy settings are looked for in this order: the profile named by the entry, then the
    // settings stored in the entry, then the model's current H.265 settings. With the name "gone"
    // the second applies; the item above, having neither, got the 50 from the third.
    const H265Profile named = H265ProfileStore::shared().profiles().front();
    folder.proxyProfileName = named.name;
    folder.proxySettings = H265Settings{};
    EXPECT_EQ(model->pipeline.proxySettings(folder), named.settings);
    folder.proxyProfileName = "gone";
    EXPECT_EQ(model->pipeline.proxySettings(folder), *folder.proxySettings);
}

TEST_F(EnqueueTest, ClipsThatCannotBeQueued) {
    auto model = makeModel();
    const Path unreadable = dir / "broken.NEV";
    writeFile(unreadable, "not a clip");
    handOver(*model, unreadable, folderAt(dir.path()));
    EXPECT_TRUE(model->items().empty());
    EXPECT_EQ(linesWith(model->watch, "broken.NEV: ?"), 1u);
    // The unreadable file is recorded as processed under its present size, so the watch service
    // does not offer it again until it changes.
    const Json processed = *Defaults::standard().data("kq.watch.processed");
    EXPECT_EQ(processed, Json::array({keyOf(unreadable)}));

    // The RAW step is on by default, but a cards entry has no fallback folder, so nothing could be
    // written anywhere.
    WatchFolder cards;
    cards.cards = true;
    handOver(*model, unreadable, cards);
    EXPECT_EQ(linesWith(model->watch, "Camera cards: no step has a destination folder"), 1u);
    EXPECT_FALSE(model->isRunning());
}

TEST_F(EnqueueTest, AutomaticQueueSummaries) {
    auto model = makeModel();
    // Having autoSettings makes an item automatic; steps are named by position: copy, RAW, proxy.
    auto autoItem = [](const char* name, int frames, std::vector<AutoStep::State> states) {
        QueueItem it = row(fakeClip(name, 1000, frames));
        it.autoSettings = RawSettings{};
        for (size_t i = 0; i < states.size(); ++i) {
            AutoStep step;
            step.name = Text::key(i == 0 ? "wf.stepBackup" : i == 1 ? "wf.stepRaw" : "wf.stepProxy");
            step.state = states[i];
            it.steps.push_back(step);
        }
        return it;
    };
    using S = AutoStep::State;
    QueueItem done = autoItem("/c/done.NEV", 100, {S::done});
    done.state = QueueItem::State::done;
    // Finished although one step failed: its whole weight of 300 counts as done.
    QueueItem failed = autoItem("/c/failed.NEV", 300, {S::failed, S::done});
    failed.state = QueueItem::State::failed;
    QueueItem stopped = autoItem("/c/stopped.NEV", 100, {S::done, S::failed});
    stopped.state = QueueItem::State::stopped;
    // Its state stays at the default, so it counts as waiting until it becomes the current clip.
    QueueItem running = autoItem("/c/running.NEV", 200, {S::done, S::waiting, S::waiting});
    // No frames would mean no weight, so it counts as 1.
    QueueItem waiting = autoItem("/c/waiting.NEV", 0, {});
    model->items.set({row(fakeClip("/c/manual.NEV")), done, failed, stopped, running, waiting});

    const AutoPipeline& pipeline = model->pipeline;
    EXPECT_TRUE(pipeline.hasWaitingAuto());
    EXPECT_FALSE(pipeline.autoQueueProgress());  // no clip is current
    EXPECT_FALSE(pipeline.currentStep());
    // The argument is the clip to pass over: the first waiting item is returned, or the one after
    // it when the first is the clip named.
    EXPECT_EQ(pipeline.nextWaitingAuto("/c/other.NEV")->id(), Path("/c/running.NEV"));
    EXPECT_EQ(pipeline.nextWaitingAuto("/c/running.NEV")->id(), Path("/c/waiting.NEV"));

    // Progress and step are reported only while a clip is current, as the checks above have shown.
    model->currentID.set(Path("/c/running.NEV"));
    model->pipeline.setStep("/c/running.NEV", Text::key("wf.stepRaw"), S::running, 0.5);
    model->pipeline.setStep("/c/running.NEV", Text("RAW"), S::failed, 1.0, Text("x"));  // the shown name is no step's key: not matched
    // An empty state or progress leaves that value as it was; only the note is changed.
    model->pipeline.setStep("/c/running.NEV", Text::key("wf.stepProxy"), std::nullopt, std::nullopt, Text("later"));
    const QueueItem& now = model->items()[4];
    EXPECT_EQ(now.steps[1].state, S::running);
    EXPECT_EQ(now.steps[1].progress, 0.5);
    EXPECT_EQ(now.steps[2].state, S::waiting);
    EXPECT_EQ(now.steps[2].note, "later");

    const auto progress = pipeline.autoQueueProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->done, 2);  // done and failed; stopped is not finished
    // The manual item is left out of the six.
    EXPECT_EQ(progress->total, 5);
    // Weights 100, 300, 100, 200, 1: stopped adds 1/2 of its steps, running 1.5/3.
    EXPECT_NEAR(progress->fraction, (100 + 300 + 50 + 100 + 0) / 701.0, 1e-12);
    const auto step = pipeline.currentStep();
    ASSERT_TRUE(step);
    // The position comes from the running step: the second of three.
    EXPECT_EQ(step->label, "Step 2 of 3 · RAW");
    EXPECT_EQ(step->progress, 0.5);

    // While a batch runs there is nothing for the user to start, even though items are still
    // waiting.
    model->isRunning.set(true);
    EXPECT_FALSE(pipeline.hasWaitingAuto());
}

// Runs real clips through copy and RAW, the latter being on by default. Automatic start is on too,
// so handing a clip over starts its run unless the test switches that off first.
class AutoRunTest : public EnqueueTest {
protected:
    void SetUp() override {
        EnqueueTest::SetUp();
        // The profile must be in the shared store before the model is made and the entry names it.
        ASSERT_TRUE(ProfileStore::shared().add(profile));
        model = makeModel();
        std::filesystem::create_directories(dir / "in");
        folder = folderAt(dir / "in");
        folder.profileName = profile.name;
        folder.backupEnabled = true;
        folder.backupDestination = (dir / "backup").string();
    }
    void TearDown() override {
        // The model and whatever it still runs go before the profile is taken out of the store.
        model.reset();
        ProfileStore::shared().remove(profile.id);
    }

    // Both are needed: a run counts as over once the flag is down and no clip is current.
    bool idle() const { return !model->isRunning() && !model->currentID(); }
    // Nothing runs and the item's run is over.
    bool ranTo(size_t i, QueueItem::State state) const {
        // The size is tested before the item is looked at, so this can be polled while the queue
        // is still empty.
        return idle() && model->items().size() > i && model->items()[i].state == state;
    }
    const QueueItem& at(size_t i) const { return model->items()[i]; }
    // The model's own service watches the folder, polled by hand.
    void watchFolder() {
        // Activating polls at once, so after this the clips have been seen once and one further
        // poll hands them over.
        model->watch.setPollInterval(std::chrono::hours(1));
        model->watch.setFolders({folder});
        model->watch.setActive(true);
        pollDone(model->watch);
    }
    std::vector<std::string> processed() const {
        std::vector<std::string> keys;
        // Nothing stored yet gives an empty list.
        if (auto stored = Defaults::standard().data("kq.watch.processed"))
            for (const Json& k : *stored) keys.push_back(k.get<std::string>());
        return keys;
    }

    // Source resolution keeps the RAW step from depending on the size of the test clips.
    RawProfile profile{"Tiny", [] {
                           RawSettings s;
                           s.resolution = OutputResolution::source;
                           return s;
                       }()};
    std::unique_ptr<AppModel> model;
    WatchFolder folder;
};

TEST_F(AutoRunTest, ItemsRunOneAtATimeAndAFailingStepDoesNotStopTheOthers) {
    folder.proxyEnabled = true;
    folder.proxyDestination = (dir / "proxy").string();
    // A folder cannot be created where a file of that name stands, so the step fails on any
    // machine, with or without a graphics device.
    writeFile(dir / "proxy", "a file where the proxy folder should be");  // the proxy step fails
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    const Path b = encodedClipFile(dir / "in" / "A002.NEV", RawFlavor::nraw, 2);
    // At every change of the model: the items with a running step, and the clip under way.
    size_t mostAtOnce = 0;
    std::vector<Path> current;
    // Declared after the variables the lambda refers to, so it is destroyed first and its
    // connection ends while they still exist.
    QObject observer;
    QObject::connect(model.get(), &AppModel::willChange, &observer, [&] {
        const auto& items = model->items();
        mostAtOnce = std::max<size_t>(mostAtOnce, std::count_if(items.begin(), items.end(), [](const QueueItem& it) {
            return std::any_of(it.steps.begin(), it.steps.end(),
                               [](const AutoStep& s) { return s.state == AutoStep::State::running; });
        }));
        // Signals arrive many times per clip; a path is added only when it differs from the last
        // one, which leaves the order of the runs.
        if (model->currentID() && (current.empty() || current.back() != *model->currentID()))
            current.push_back(*model->currentID());
    });
    // This starts the run, and the second clip joins the queue behind it.
    handOver(*model, a, folder);
    handOver(*model, b, folder);
    // Waits for the second item, since the model could be idle before that one has had its turn.
    ASSERT_TRUE(waitUntil([&] { return ranTo(1, QueueItem::State::failed); }));
    EXPECT_EQ(current, (std::vector<Path>{a, b}));

    EXPECT_EQ(mostAtOnce, 1u);
    for (const QueueItem& item : model->items()) {
        EXPECT_EQ(item.state, QueueItem::State::failed);
        EXPECT_TRUE(item.status.render().starts_with("error: Proxy: ")) << item.status;
        ASSERT_EQ(item.steps.size(), 3u);
        EXPECT_EQ(item.steps[0].state, AutoStep::State::done);
        EXPECT_EQ(item.steps[0].note, "✓ Copy");
        EXPECT_EQ(item.steps[1].state, AutoStep::State::done);
        EXPECT_TRUE(item.steps[1].note.startsWith(doneMark));
        EXPECT_EQ(item.steps[2].state, AutoStep::State::failed);
        // The copy is compared byte for byte; the failed proxy has not harmed it.
        EXPECT_EQ(readFile(dir / "backup" / item.clip.url.filename()), readFile(item.clip.url));
        EXPECT_EQ(linesWith(model->watch, "error in " + item.clip.url.filename().string() + ": Proxy: "), 1u);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "in" / "Tavo RAW"));
    EXPECT_EQ(model->statusLine(), "Ready");
    EXPECT_EQ(model->watch.status(), "Stopped");
    // Both clips belong to one batch although they were handed over one after the other.
    EXPECT_EQ(model->batchURLs, (std::vector<Path>{a, b}));
    EXPECT_TRUE(processed().empty());  // failed items are not processed: they can run again
    EXPECT_FALSE(model->pipeline.autoApproved);
}

// A failed item runs again from the queue; its done steps are not repeated.
TEST_F(AutoRunTest, AFailedItemRunsAgainWithoutRepeatingItsDoneSteps) {
    // Runs start only through run() here, so the test can clear the obstacle between them.
    model->watch.setAutoStart(false);
    folder.proxyEnabled = true;
    folder.proxyDestination = (dir / "proxy").string();
    folder.proxySettings = H265Settings{};
    folder.proxySettings->resolution = OutputResolution::hd;
    folder.proxySettings->megabitsPerSecond = 5;
    folder.rawEnabled = false;
    writeFile(dir / "proxy", "in the way");
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    handOver(*model, a, folder);
    model->run(false);
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::failed); }));
    // A failed item counts as waiting, which is what lets Convert all take it up again.
    EXPECT_TRUE(model->pipeline.hasWaitingAuto());
    std::filesystem::remove(dir / "proxy");
    std::filesystem::remove_all(dir / "backup");  // were the copy made again, it would be here

    // Lets a processor serve as the OpenCL device, so the proxy can really be made this time. The
    // first run failed at the folder and did not need it.
    ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    model->run(false);
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::done); })) << at(0).status;
    // The copy done in the first run is included in the count.
    EXPECT_EQ(at(0).status, "✓ 2 steps done");
    EXPECT_FALSE(std::filesystem::exists(dir / "backup"));
    EXPECT_EQ(processed(), std::vector<std::string>{keyOf(a)});
}

// With an OpenCL device (PoCL here) the proxy step exports the clip as a movie
// beside the RAW output and counts its bytes.
TEST_F(AutoRunTest, TheProxyStepExportsAMovie) {
    ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    folder.backupEnabled = false;
    folder.proxyEnabled = true;
    folder.proxyDestination = (dir / "proxy").string();
    folder.proxySettings = H265Settings{};
    folder.proxySettings->resolution = OutputResolution::hd;
    folder.proxySettings->megabitsPerSecond = 5;
    folder.proxySettings->kelvin = 3200;  // never reaches the job
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    handOver(*model, a, folder);
    // Accepts any end state, so that a failure shows its status in the check below instead of a
    // timeout.
    ASSERT_TRUE(waitUntil([&] { return idle() && at(0).state != QueueItem::State::waiting; }));

    const QueueItem& item = at(0);
    EXPECT_EQ(item.state, QueueItem::State::done) << item.status;
    ASSERT_EQ(item.steps.size(), 2u);
    EXPECT_EQ(item.steps[1].state, AutoStep::State::done);
    std::vector<Path> movies;
    for (const auto& e : std::filesystem::directory_iterator(dir / "proxy")) movies.push_back(e.path());
    // Exactly one file, so no temporary one was left beside the movie.
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(movies[0].extension(), ".mov");
    // The note gives the size of the file on disk, and the batch total below must agree with it.
    EXPECT_EQ(item.steps[1].note, "✓ " + Estimator::format(std::filesystem::file_size(movies[0])));
    EXPECT_EQ(model->batchProxyBytes, std::filesystem::file_size(movies[0]));
    EXPECT_EQ(linesWith(model->watch, "A001.NEV → " + movies[0].filename().string() + ": "), 1u);
}

TEST_F(AutoRunTest, AStoppedItemResumesWithoutRedoingFinishedSteps) {
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    model->watch.setAutoStart(false);
    handOver(*model, a, folder);
    settle();
    ASSERT_EQ(at(0).status, "waiting (watch folder)");  // held back until Convert all
    EXPECT_FALSE(model->isRunning());

    model->run(false);
    // run() sets the flag before it returns, so the stop that follows meets a run that has begun
    // but finished nothing.
    ASSERT_TRUE(model->isRunning());
    model->stop();
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    EXPECT_EQ(at(0).state, QueueItem::State::stopped);
    EXPECT_EQ(at(0).status, "■ Stopped");
    EXPECT_EQ(model->statusLine(), "Stopped");
    // A stopped clip is not recorded, otherwise it would be taken as handled after a restart.
    EXPECT_TRUE(processed().empty());
    EXPECT_FALSE(model->pipeline.prefetch);

    // Pretend the copy had finished before the stop: it is not done again.
    model->pipeline.setStep(a, Text::key("wf.stepBackup"), AutoStep::State::done, 1.0, Text("✓ Copy"));
    // With the step marked done and the folder removed, a copy made again would bring the folder
    // back.
    std::filesystem::remove_all(dir / "backup");
    model->run(false);
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::done); }));
    EXPECT_EQ(at(0).status, "✓ 2 steps done");
    EXPECT_FALSE(std::filesystem::exists(dir / "backup"));
    EXPECT_EQ(at(0).steps[1].state, AutoStep::State::done);
    EXPECT_EQ(model->statusLine(), "Ready");
    EXPECT_EQ(processed(), std::vector<std::string>{keyOf(a)});
}

// A clip still arriving when handed over (a slow copy that paused longer than a
// poll) is not presented as done: its run ends as changed, nothing is recorded,
// and the settled clip is handed over and processed again.
TEST_F(AutoRunTest, AClipThatChangesUnderItsRunIsOfferedAgainOnceItSettles) {
    model->watch.setAutoStart(false);
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    watchFolder();
    // The second sighting: the clip is handed over with its two-frame size.
    poll(model->watch);
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    const std::string firstKey = at(0).historyKey;

    // The file no longer matches the stamp taken at the handover, and that is what the run
    // detects.
    encodedClipFile(a, RawFlavor::nraw, 5);  // the rest of the clip arrives
    model->run(false);
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::changed); }));
    EXPECT_EQ(at(0).status, "A001.NEV changed while it was being processed: its outputs are incomplete. It is "
                            "offered again once it stops changing");
    // The steps go back to waiting even where they had written something, since those outputs came
    // from an incomplete clip.
    for (const AutoStep& step : at(0).steps) {  // no step presents an output as done
        EXPECT_EQ(step.state, AutoStep::State::waiting);
        EXPECT_EQ(step.note, "");
    }
    EXPECT_TRUE(processed().empty());
    EXPECT_EQ(linesWith(model->watch, "A001.NEV changed while it was being processed"), 1u);
    EXPECT_FALSE(model->pipeline.hasWaitingAuto());  // nothing for Convert all to do: the watch service brings it back

    poll(model->watch);  // the new size, seen once
    poll(model->watch);  // unchanged since: handed over, and it takes the old row's place
    ASSERT_TRUE(waitUntil([&] { return at(0).state == QueueItem::State::waiting; }));
    ASSERT_EQ(model->items().size(), 1u);
    // The size is part of the key, so five frames give another key than two.
    EXPECT_NE(at(0).historyKey, firstKey);
    EXPECT_EQ(at(0).clip.frameCount, 5);
    model->run(false);
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::done); }));
    // The copy left by the first run has been replaced by the complete clip.
    EXPECT_EQ(readFile(dir / "backup" / "A001.NEV"), readFile(a));
    EXPECT_EQ(processed(), std::vector<std::string>{keyOf(a)});
}

// A new clip at the path of a queued row is neither dropped nor silent: it waits
// (said once) until that row is finished or removed, and Forget history brings
// back a clip that was done.
TEST_F(AutoRunTest, ANewClipAtAQueuedPathWaitsForThatRow) {
    model->watch.setAutoStart(false);
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    watchFolder();
    poll(model->watch);
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    const std::string waitingLine = "A001.NEV: another clip at this path is still in the queue";

    encodedClipFile(a, RawFlavor::nraw, 3);  // another clip, same path
    // The first poll sees the new size, the second would hand the clip over and logs why it waits,
    // and the third must stay silent.
    for (int i = 0; i < 3; ++i) poll(model->watch);
    EXPECT_EQ(linesWith(model->watch, waitingLine), 1u);
    ASSERT_EQ(model->items().size(), 1u);
    EXPECT_EQ(at(0).clip.frameCount, 2);

    // With the row gone a single poll is enough, because the new size was confirmed by the polls
    // before.
    model->remove({a});
    poll(model->watch);
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    EXPECT_EQ(at(0).clip.frameCount, 3);
    // One line for the clip of 2 frames and one for that of 3.
    EXPECT_EQ(linesWith(model->watch, "+ A001.NEV"), 2u);
    model->run(false);
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::done); }));

    // A clip at the path of a done row takes its place at once (a second card).
    encodedClipFile(a, RawFlavor::nraw, 4);
    // The first of two polls: the size has changed again, so the clip has to be seen twice as
    // usual.
    poll(model->watch);
    poll(model->watch);
    ASSERT_TRUE(waitUntil([&] { return at(0).state == QueueItem::State::waiting; }));
    EXPECT_EQ(at(0).clip.frameCount, 4);
    model->run(false);
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::done); }));

    // Forget history: the done clip comes back.
    model->watch.forgetProcessed();
    poll(model->watch);
    poll(model->watch);
    ASSERT_TRUE(waitUntil([&] { return at(0).state == QueueItem::State::waiting; }));
    // Still the one line from the beginning: taking the place of a finished row is not reported as
    // waiting.
    EXPECT_EQ(linesWith(model->watch, waitingLine), 1u);
}

// A card pulled out under a run: nothing is recorded (no key of a missing file),
// and the clip runs again when the card is back, without repeating what was done.
TEST_F(AutoRunTest, AClipWhoseSourceVanishedRunsAgainWhenItIsBack) {
    model->watch.setAutoStart(false);
    // Outside the watched folder, so that renaming that folder below does not carry the outputs
    // off with it.
    folder.destination = (dir / "raw").string();
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    watchFolder();
    poll(model->watch);
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    // Noted now to show at the end that the clip is recorded under the key it had before the card
    // was pulled.
    const std::string key = at(0).historyKey;

    model->run(false);
    model->pause();  // the run waits at a checkpoint while the card is pulled
    // Renaming the folder makes the clip's path vanish at once, as pulling a card would. The pause
    // ensures that the run has not finished with the file by then.
    std::filesystem::rename(dir / "in", dir / "pulled");
    model->resume();
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::failed); }));
    EXPECT_EQ(at(0).status, "error: A001.NEV is no longer there (card removed?): it is offered again when it is back");
    EXPECT_TRUE(processed().empty());

    // This poll must happen while the folder is gone: the service notices the absence and treats
    // the clip as new when it returns. The two polls further down then see it twice and hand it
    // over.
    poll(model->watch);  // the card is out
    std::filesystem::rename(dir / "pulled", dir / "in");
    // Stands for Convert all having been pressed: automatic start is off, but with this set the
    // returning clip runs on its own.
    model->pipeline.autoApproved = true;
    poll(model->watch);
    poll(model->watch);
    ASSERT_TRUE(waitUntil([&] { return ranTo(0, QueueItem::State::done); })) << at(0).status;
    EXPECT_EQ(model->items().size(), 1u);
    // Path and size are the same as before, and so is the key.
    EXPECT_EQ(processed(), std::vector<std::string>{key});
}

// Card clips: staging on, with room on the staging volume.
class ReadAheadTest : public AutoRunTest {
protected:
    void SetUp() override {
        AutoRunTest::SetUp();
        Stager::setFreeBytesForTesting(100'000'000'000);  // room to stage on any machine: the copies are tiny
        // Marks the entry as a card, which is what makes its clips worth staging. With RAW off the
        // copy is the one step left, so the runs are short.
        folder.cards = true;
        folder.rawEnabled = false;
        model->watch.setAutoStart(false);
    }

    // Every staged copy of this test process.
    static std::vector<Path> stagedFiles() {
        std::vector<Path> files;
        std::error_code ec;
        // With the error code given, a staging folder that does not exist yields the end iterator
        // and so an empty list, not an exception.
        for (auto it = std::filesystem::recursive_directory_iterator(Stager::root(), ec);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) files.push_back(it->path());
        return files;
    }

    void TearDown() override {
        // The model goes first, so no read-ahead is left when the free space is measured for real
        // again.
        AutoRunTest::TearDown();
        Stager::setFreeBytesForTesting(std::nullopt);
    }

    // Set when the fixture is constructed, before any set-up runs, and put back when it is
    // destroyed.
    ScopedEnv staging{"KQ_STAGE", "1"};
};

TEST_F(ReadAheadTest, TheNextCardClipIsReadAheadOnItsOwnTokenAndDroppedByAStop) {
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    const Path b = encodedClipFile(dir / "in" / "A002.NEV", RawFlavor::nraw, 3);
    handOver(*model, a, folder);
    handOver(*model, b, folder);
    AutoPipeline& pipeline = model->pipeline;
    pipeline.autoApproved = true;
    // There is no real run of A: its control and the current clip are set by hand, so nothing
    // takes B's copy before the test does.
    model->startControl();  // a run of A, as the driver holds it
    model->currentID.set(a);
    // Pauses A's control; the copy of B still finishes below, which shows that it runs on a token
    // of its own.
    model->pause();  // the read-ahead does not wait for the run

    pipeline.startPrefetch(a, true);
    ASSERT_TRUE(pipeline.prefetch);
    EXPECT_EQ(pipeline.prefetch->url, b);
    EXPECT_EQ(at(1).status, "reading from card · 0%");
    ASSERT_TRUE(waitUntil([&] { return at(1).status == "read from card, waiting"; }));
    // Called again with one already held, it must leave that one in place: the copy is still B's.
    pipeline.startPrefetch(a, true);  // one read-ahead at a time
    EXPECT_EQ(pipeline.prefetch->task.get()->original(), b);

    // Handed over to B's run: the copy holds B's bytes and stays until the run discards it.
    auto taken = pipeline.takePrefetch(b);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(pipeline.prefetch);
    const auto copy = taken->task.get();
    ASSERT_TRUE(copy);
    EXPECT_EQ(readFile(copy->url()), readFile(b));
    EXPECT_EQ(at(1).status, "read from card, waiting");
    copy->discard();
    EXPECT_TRUE(stagedFiles().empty());

    // Dropped by a stop: cancelled, its copy gone, its item waiting again.
    pipeline.startPrefetch(a, true);
    ASSERT_TRUE(pipeline.prefetch);
    // Token and task are kept here because stop() empties the slot that held them.
    const auto token = pipeline.prefetch->ctl;
    const auto reading = pipeline.prefetch->task;
    model->stop();
    EXPECT_TRUE(token->isCancelled());
    EXPECT_FALSE(pipeline.prefetch);
    EXPECT_EQ(at(1).status, "waiting (watch folder)");
    // Cancelling only asks the copy to end; the wait lets it get there, so that its last reports
    // are really on their way before they are checked.
    ASSERT_TRUE(waitUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
    settle();  // its last reports arrive
    EXPECT_EQ(at(1).status, "waiting (watch folder)");  // late reports of the read-ahead change nothing
    EXPECT_TRUE(waitUntil([&] { return stagedFiles().empty(); }));
    pipeline.startPrefetch(a, true);  // runs are suspended now
    EXPECT_FALSE(pipeline.prefetch);
}

TEST_F(ReadAheadTest, NoReadAheadStartsWhenTheNextClipMayNotBeStaged) {
    const Path a = encodedClipFile(dir / "in" / "A001.NEV", RawFlavor::nraw, 2);
    const Path b = encodedClipFile(dir / "in" / "A002.NEV", RawFlavor::nraw, 2);
    handOver(*model, a, folder);
    model->startControl();  // A runs, so handing B over starts nothing
    model->currentID.set(a);
    WatchFolder local = folder;
    local.cards = false;  // a local folder: not a slow volume
    // Each case spoils one of the conditions under which a read-ahead does start: a free card,
    // approval, no suspension, staging on and an entry for cards.
    struct Case {
        const char* name;
        bool cardFree;
        bool approved;
        bool suspended;
        const char* stage;
        const WatchFolder* entry;
    } cases[] = {
        {"card busy", false, true, false, "1", &folder},
        {"not approved", true, false, false, "1", &folder},
        {"suspended", true, true, true, "1", &folder},
        {"staging off", true, true, false, "0", &folder},
        {"not a card", true, true, false, "1", &local},
    };
    AutoPipeline& pipeline = model->pipeline;
    for (const Case& c : cases) {
        // B is queued anew for each case, so that it carries that case's entry and an untouched
        // status.
        model->remove({b});
        handOver(*model, b, *c.entry);
        // Overrides the fixture's setting for this round and restores it at the end of the loop
        // body.
        ScopedEnv stage("KQ_STAGE", c.stage);
        pipeline.autoApproved = c.approved;
        pipeline.autoSuspended = c.suspended;
        pipeline.startPrefetch(a, c.cardFree);
        EXPECT_FALSE(pipeline.prefetch) << c.name;
        EXPECT_EQ(at(1).status, "waiting (watch folder)") << c.name;
    }
}

// A whole automatic run of three card clips: each next clip is read ahead
// while the one before runs, and no staged copy outlives the run.
TEST_F(ReadAheadTest, ARunUsesTheReadAheadAndLeavesNoCopies) {
    std::vector<Path> clips;
    for (const char* name : {"A001.NEV", "A002.NEV", "A003.NEV"})
        clips.push_back(encodedClipFile(dir / "in" / name, RawFlavor::nraw, 2));
    for (const Path& clip : clips) handOver(*model, clip, folder);
    // The reading status lasts only a moment, so it is collected at the model's changes instead of
    // being looked for afterwards.
    std::set<std::string> seen;  // every status the second clip showed
    QObject observer;
    QObject::connect(model.get(), &AppModel::willChange, &observer, [&] {
        if (model->items().size() > 1) seen.insert(model->items()[1].status.render());
    });
    model->run(false);
    // The third clip is the last to run, so once it has left the waiting state and the model is
    // idle, the whole batch is over.
    ASSERT_TRUE(waitUntil([&] { return idle() && at(2).state != QueueItem::State::waiting; }));
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(at(i).state, QueueItem::State::done) << at(i).status;
        EXPECT_EQ(readFile(dir / "backup" / clips[i].filename()), readFile(clips[i]));
    }
    // Shows that the second clip was read ahead and did not merely wait for its turn.
    EXPECT_TRUE(seen.count("reading from card · 0%"));
    EXPECT_FALSE(model->pipeline.prefetch);
    EXPECT_TRUE(waitUntil([&] { return stagedFiles().empty(); }));
}

TEST_F(EnqueueTest, TheAutomaticEstimateCountsOnlyItemsStillToRun) {
    auto model = makeModel();
    auto autoItem = [](const char* name, uint64_t bytes) {
        QueueItem it = row(fakeClip(name, bytes));
        it.autoSettings = RawSettings{};
        return it;
    };
    QueueItem done = autoItem("/c/done.NEV", 1'000'000'000);
    done.state = QueueItem::State::done;
    QueueItem stopped = autoItem("/c/stopped.NEV", 1'000'000'000);
    stopped.state = QueueItem::State::stopped;
    QueueItem failed = autoItem("/c/failed.NEV", 1'000'000'000);
    failed.state = QueueItem::State::failed;
    QueueItem changed = autoItem("/c/changed.NEV", 1'000'000'000);
    changed.state = QueueItem::State::changed;
    // Of these seven, two count: the current clip and the next one. Finished, stopped, failed and
    // changed items are left out, and so is the manual clip.
    model->items.set({autoItem("/c/now.NEV", 2'000'000'000), done, stopped, failed, changed,
                      autoItem("/c/next.NEV", 1'000'000'000), row(fakeClip("/c/manual.NEV", 1'000'000'000))});
    AutoPipeline& pipeline = model->pipeline;
    // The current clip of 2 GB takes 3 + 2 × 4 = 11 s and the next one of 1 GB 3 + 4 = 7 s.
    pipeline.queueModel = QueueTimeModel(std::nullopt, false);  // the prior: 3 s + 4 s per GB
    model->currentID.set(Path("/c/now.NEV"));

    pipeline.autoClipStarted = clock.now();
    pipeline.updateAutoETA();
    ASSERT_TRUE(model->secondsLeft());
    EXPECT_NEAR(*model->secondsLeft(), 11 + 7, 1e-9);
    // Four seconds of the current clip have passed, so 18 becomes 14.
    clock.advance(std::chrono::seconds(4));
    pipeline.updateAutoETA();
    EXPECT_NEAR(*model->secondsLeft(), 11 - 4 + 7, 1e-9);
    EXPECT_EQ(model->queueETA(), "~" + Estimator::format(*model->secondsLeft()) + " left in total");

    // A clip running longer than predicted adds nothing, not a negative time.
    pipeline.autoClipStarted = clock.now() - std::chrono::minutes(5);
    pipeline.updateAutoETA();
    EXPECT_NEAR(*model->secondsLeft(), 7, 1e-9);

    // While paused the estimate keeps its last value.
    model->isPaused.set(true);
    // A fresh start would give 18 again if the pause were not respected.
    pipeline.autoClipStarted = clock.now();
    pipeline.updateAutoETA();
    EXPECT_NEAR(*model->secondsLeft(), 7, 1e-9);
}

} // namespace
} // namespace kq::test
