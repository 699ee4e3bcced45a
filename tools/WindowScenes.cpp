/*
 * Puts an AppModel into fixed, made-up states and tells when a window showing that model has
 * caught up. Staging first fills what the views share (renderer, queue, selection, watch entries,
 * log) and then sets the state of the one view asked for. A caller then lets the layouts come to
 * rest and polls until the view is settled, and ends a staged batch before the model is destroyed.
 * The checks find widgets by object name, so those names must match the ones the window's widgets
 * carry.
 */
#include "WindowScenes.hpp"

#include "loc/L10n.hpp"
#include "raw/Profiles.hpp"

#include <QCoreApplication>
#include <QDialog>

#include <chrono>
#include <cmath>
#include <vector>

namespace kq::scenes {

namespace {

using namespace std::chrono_literals;

const Path cardFolder = "/media/editor/NIKON Z8 CARD 2/DCIM/100NCZ_8";

// The length follows from the frame count at the fixed 25 frames per second: 1500 frames make 60
// seconds. Keep fps and the divisor equal when changing either.
ClipInfo clip(const std::string& name, RawFlavor flavor, uint64_t bytes, int frames) {
    ClipInfo c;
    c.url = cardFolder / name;
    c.fileSize = bytes;
    c.flavor = flavor;
    c.width = 6048;
    c.height = 3400;
    c.frameCount = frames;
    c.fps = 25;
    c.seconds = frames / 25.0;
    c.quality = RawQuality::high;
    c.whiteBalanceK = 5200;
    return c;
}

// State, progress and the automatic fields keep QueueItem's defaults; queue() sets them afterwards
// on the items that need them.
QueueItem item(ClipInfo c, Text status = {}) {
    QueueItem it;
    it.clip = std::move(c);
    it.status = std::move(status);
    return it;
}

// A queue that fills every column: a long name, an automatic item with its
// three steps, a finished clip and one that failed.
std::vector<QueueItem> queue(const std::optional<ClipInfo>& first) {
    std::vector<QueueItem> items;
    items.push_back(item(first ? *first : clip(longClipName, RawFlavor::r3dne, 18'400'000'000, 1500)));

    // Has to stay second in the list: the running view in stage() takes index 1 as the clip being
    // converted.
    QueueItem automatic = item(clip("B002_C0007_20250611_ZR.NEV", RawFlavor::nraw, 9'800'000'000, 750),
                               Text::key("queue.waiting"));
    automatic.autoSettings = RawSettings{};
    automatic.autoProfile = Text::key("profile.uhdQ3");
    automatic.autoFolder = WatchFolder{};
    // One step in each of three states, with progress to match: done at 1, running at 0.4, waiting
    // at 0.
    automatic.steps = {
        {Text::key("wf.stepBackup"), Text("/media/editor/Backup Drive 4TB/Cloud Studio 2025/2025-06-11"), 1,
         AutoStep::State::done, Text("✓ 9.8 GB · SHA-256")},
        {Text::key("wf.stepRaw"), Text("/media/editor/Projects/Cloud Studio/Compressed RAW/2025-06-11"), 0.4,
         AutoStep::State::running, {}},
        {Text::key("wf.stepProxy"), Text("/media/editor/Projects/Cloud Studio/Proxies"), 0, AutoStep::State::waiting, {}},
    };
    items.push_back(std::move(automatic));

    QueueItem finished = item(clip("A001_C0040_20250611.NEV", RawFlavor::nraw, 4'100'000'000, 600),
                              Text("✓ 1.2 GB · 00:41"));
    finished.state = QueueItem::State::done;
    finished.progress = 1;
    items.push_back(std::move(finished));

    // The status is put together from a keyed text, a literal separator and a second keyed text
    // that takes the path as its argument.
    QueueItem failed = item(clip("A001_C0041_20250611.R3D", RawFlavor::r3dne, 2'300'000'000, 300),
                            Text::key("common.error") + Text(": ") +
                                Text::key("errp.io", {Text("/media/editor/NIKON Z8 CARD 2 (read)")}));
    failed.state = QueueItem::State::failed;
    items.push_back(std::move(failed));
    return items;
}

// Two kinds of entry: a folder with backup, proxies and date folders all switched on, and a card
// entry that has no path and reuses the first one's profile. Both built-in profile lists must hold
// at least one profile, since front() is taken unchecked.
std::vector<WatchFolder> watchFolders() {
    WatchFolder folder;
    folder.id = "6F1C0A2E-8E0B-4C52-9C1B-0D6A6B1F2A11";
    folder.path = "/media/editor/Ingest/Cloud Studio 2025 – interviews and B-roll from every camera";
    folder.profileName = ProfileStore::builtIns().front().name;
    folder.backupEnabled = true;
    folder.backupDestination = "/media/editor/Backup Drive 4TB/Cloud Studio 2025 originals";
    folder.destination = "/media/editor/Projects/Cloud Studio/Compressed RAW from the ingest folder";
    folder.proxyEnabled = true;
    folder.proxyProfileName = H265ProfileStore::builtIns().front().name;
    folder.dateFolders = true;

    WatchFolder cards;
    cards.id = "0C3A9D7B-52E4-4E55-8A37-7B4C1B0E9F02";
    cards.cards = true;
    cards.profileName = folder.profileName;
    return {folder, cards};
}

// A picture of the frame's size with every hue and a grey ramp, so both
// renders look like a picture rather than a flat area.
RGBAImage picture(int width, int height) {
    RGBAImage image{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &image.pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
            // Hue runs from 0 at the left edge to just under 6 at the right; value falls from 1 in
            // the top row to just above 0 in the bottom one.
            const double hue = 6.0 * x / width;
            const double value = 1.0 - double(y) / height;
            for (int c = 0; c < 3; ++c) {
                // A colour wheel shifted by two for each channel. With a width of 960, x = 320
                // gives hue 2: d is 2 for red and 0 for green and blue, so the top row is pure red
                // there. The left edge is blue and two thirds across is green. The argument of
                // fmod does not go below 0, because 4 - 2c is at least 0.
                const double d = std::abs(std::fmod(hue + 4.0 - 2.0 * c, 6.0) - 3.0) - 1.0;
                p[c] = uint8_t(std::lround(255 * value * std::clamp(d, 0.0, 1.0)));
            }
            p[3] = 255;
        }
    return image;
}

// Matches the renderer's call signature but uses just the frame number of the request, which it
// hands back with the result. Both pictures are 16:9, and the byte counts stand at 4 to 1.
PreviewResult syntheticRender(const PreviewRenderer::Request& request) {
    PreviewResult result;
    result.before = picture(960, 540);
    result.after = picture(480, 270);
    result.beforeBytes = 12'582'912;
    result.afterBytes = 3'145'728;
    result.frame = request.frame;
    return result;
}

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// View grows. The empty string is for a value outside the enum.
std::string name(View view) {
    switch (view) {
    case View::raw: return "raw";
    case View::h265: return "h265";
    case View::rewrap: return "rewrap";
    case View::running: return "running";
    case View::done: return "done";
    case View::preview: return "preview";
    case View::language: return "language";
    }
    return {};
}

std::string name(Size size) {
    switch (size) {
    // Named after the screen, not the window: the window's size comes from openingSize for the
    // 1366 × 706 that availableOn leaves of it.
    case Size::opening: return "opening";
    case Size::small: return "1366x768";
    case Size::minimum: return "minimum";
    }
    return {};
}

// Only the height shrinks: 1600 × 1000 becomes 1600 × 938.
QSize availableOn(QSize screen) { return screen - QSize(0, 32 + 30); }

QSize windowSize(Size size, const MainWindow& window) {
    switch (size) {
    case Size::opening: return window.openingSize(availableOn({1600, 1000}));
    case Size::small: return window.openingSize(availableOn({1366, 768}));
    case Size::minimum: break;
    }
    return window.minimumSize();
}

void stage(AppModel& model, View view, const Options& options) {
    // In place before anything below can ask for a picture, openPreview above all.
    model.previews.render = options.renderer ? options.renderer : PreviewRenderer::Render(&syntheticRender);
    // Set for every view, so staging another one on the same model takes the picker down again.
    model.showLanguagePicker.set(view == View::language);
    model.outputFolder.set(Path("/media/editor/Projects/Cloud Studio 2025/Interviews/Day 3/Converted clips"));
    model.items.set(queue(options.firstClip));
    // The id is read back from the model, so the items must be set first. queue() returns four
    // items, which also makes front() and the index 1 below valid.
    const Path first = model.items().front().id();
    model.selection.set({first});
    model.watch.setFolders(watchFolders());
    model.updateAvailable.set("1.4.2");
    model.statusLine.set(L("status.inQueue", {int(model.items().size())}));
    model.log.set({Text("A001_C0040_20250611.NEV → A001_C0040_20250611_UHD_Q3.NEV: 1.2 GB (61 fps)"),
                   Text(std::string(longClipName) + ": ") + Text::key("common.error") + Text(" ") +
                       Text::key("errp.io", {Text("/media/editor/Projects/Cloud Studio 2025/Interviews/Day 3/Converted clips")})});

    switch (view) {
    case View::raw:
    // The language picker is a sheet over the main window, so it gets the RAW mode as its
    // background.
    case View::language:
        model.tab.set(Tab::raw);
        model.rawContainer.set(RawFlavor::r3dne);
        model.rawMode.set(RawCompression::constantBitrate(12));
        model.benchmarkResult.set(L("bench.result", {42.3, "6K", "UHD", "CBR 12:1"}));
        break;
    case View::h265: {
        model.tab.set(Tab::h265);
        H265Settings settings;
        settings.colorSpace = OutputColorSpace::rec709;
        settings.lookLUT = "Tavo_Look_Kodak_2383_Print_Emulation_for_NLog_Rec2020.cube";
        model.h265.set(settings);
        break;
    }
    case View::rewrap:
        model.tab.set(Tab::rewrap);
        break;
    case View::running: {
        model.tab.set(Tab::raw);
        // unstage() is the counterpart: it ends the run started here.
        model.startControl();
        const Path current = model.items()[1].id();
        // The same 0.4 as the item's running step in queue().
        model.items.edit()[1].progress = 0.4;
        model.items.edit()[1].eta = Text::key("eta.clip", {Text("61"), Text("00:12")});
        model.currentID.set(current);
        model.batchStarted.set(std::chrono::system_clock::now() - 95s);
        model.batchDoneBytes.set(9'800'000'000);
        // 754 seconds is 12 × 60 + 34, the 12:34 of the text below; change the two together.
        model.secondsLeft.set(754);
        model.queueETA.set(L("eta.batch", {"12:34"}));
        break;
    }
    case View::done: {
        model.tab.set(Tab::raw);
        AppModel::BatchSummary summary;
        summary.clips = 12;
        summary.errors = 1;
        summary.bytes = 64'000'000'000;
        summary.rawBytes = 21'000'000'000;
        summary.proxyBytes = 3'100'000'000;
        summary.finished = std::chrono::system_clock::now();
        // Counted back from the finish so that the run lasts exactly 3725 seconds, 1:02:05,
        // whenever the scene is staged.
        summary.started = summary.finished - 3725s;
        model.summary.set(summary);
        break;
    }
    case View::preview: {
        model.tab.set(Tab::h265);
        H265Settings settings;
        settings.colorSpace = OutputColorSpace::nlog;
        model.h265.set(settings);
        model.previewLook.set(PreviewLook::rec709);
        model.previewLUTs.set({"/home/editor/.local/share/Tavo RAW/LUTs/Nikon_NLog_to_Rec709_BT1886_G22_65grid.cube"});
        // Comes last, once the colour space, look and LUT list it should be shown with are in the
        // model.
        model.openPreview(model.items().front());
        break;
    }
    }
}

// Does nothing when no batch runs, so it can follow any view.
void unstage(AppModel& model) {
    if (model.isRunning()) {
        model.currentID.set(std::nullopt);
        model.endControl();
    }
}

// Compares the geometry of all widgets below the window from one turn of the event loop to the
// next, and takes the first turn that changes nothing as rest. A widget that appears or goes
// changes the list's length and so counts as movement too. After 20 turns with changes it gives
// up.
bool layoutsAtRest(QWidget& window) {
    auto geometries = [&] {
        std::vector<QRect> all;
        for (const QWidget* w : window.findChildren<QWidget*>()) all.push_back(w->geometry());
        return all;
    };
    auto before = geometries();
    for (int round = 0; round < 20; ++round) {
        // Delivers layout requests already posted; processEvents then handles what comes from the
        // window system and from timers.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        auto after = geometries();
        if (after == before) return true;
        before = std::move(after);
    }
    return false;
}

// Also null when the view has a sheet but the window holds no dialog of that name yet, so callers
// must check the result.
QWidget* sheetOf(const MainWindow& window, View view) {
    if (view != View::preview && view != View::language) return nullptr;
    const char* name = view == View::preview ? "previewSheet" : "LanguagePicker";
    return window.findChild<QDialog*>(name);
}

bool settled(const MainWindow& window, const AppModel& model, View view) {
    const char* shows = nullptr;
    switch (view) {
    case View::raw: shows = "RawView"; break;
    case View::h265: shows = "H265View"; break;
    case View::rewrap: shows = "RewrapView"; break;
    case View::running: shows = "convertDashboard"; break;
    case View::done: shows = "doneDashboard"; break;
    case View::preview: shows = "previewSheet"; break;
    case View::language: shows = "LanguagePicker"; break;
    }
    const QWidget* widget = window.findChild<QWidget*>(shows);
    // Being found is not enough, as a widget can exist while hidden. Either renderer still at work
    // means that the picture may yet change.
    if (!widget || !widget->isVisible() || model.viewerBusy() || model.previewBusy()) return false;
    // An error counts as finished, like a picture; otherwise a failed render would keep the caller
    // waiting until its deadline.
    if (view == View::preview) return model.preview() || model.previewError();
    // With no item to show there is nothing to wait for.
    return model.isRunning() || model.viewerImage() || model.viewerError() || !model.viewerItem();
}

} // namespace kq::scenes
