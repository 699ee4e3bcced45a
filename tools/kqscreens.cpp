// kqscreens: renders the application's window in every work mode, with both
// batch dashboards and both sheets, in English and German, at the size it
// opens at and at the size it gets on a 1366 × 768 screen, to PNG files for a
// person to look at.
//
//   kqscreens [--clip <N-RAW or R3D NE clip>] <output folder>
//
// With a clip, the first queue row is that clip (under a long name) and the
// pictures are its real renders; without one they are a synthetic picture.
// Run it under the offscreen platform (scripts/screens does).
#include "WindowScenes.hpp"

#include "container/NikonRaw.hpp"
#include "loc/AppInfo.hpp"
#include "loc/L10n.hpp"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace {

using namespace kq;
namespace fs = std::filesystem;

// Runs the event loop until the condition holds, for at most the given time.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return done();
}

// The window with its sheet drawn over it where the sheet stands.
QImage shot(MainWindow& window, QWidget* sheet) {
    QImage image = window.grab().toImage();
    if (sheet && sheet->isVisible()) {
        QPainter painter(&image);
        const QPoint at = sheet->geometry().topLeft() - window.geometry().topLeft();
        painter.fillRect(image.rect(), QColor(0, 0, 0, 60));
        painter.drawPixmap(at, sheet->grab());
    }
    return image;
}

int run(const fs::path& out, const std::optional<fs::path>& clip) {
    fs::create_directories(out);
    scenes::Options options;
    if (clip) {
        // The real clip under the long name the layout has to hold.
        const fs::path named = out / ".clip" / scenes::longClipName;
        fs::create_directories(named.parent_path());
        fs::remove(named);
        fs::create_symlink(fs::absolute(*clip), named);
        options.firstClip = NikonRaw::info(named);
        options.renderer = &PreviewRenderer::renderStill;
    }
    for (AppLanguage language : {AppLanguage(AppLanguage::en), AppLanguage(AppLanguage::de)})
        for (scenes::Size size : {scenes::Size::opening, scenes::Size::small})
            for (scenes::View view : scenes::allViews) {
                KQConverterApp app;
                AppModel& model = app.model();
                model.setPeers(nullptr);  // no dialogs, no desktop
                model.setLanguage(language);
                scenes::stage(model, view, options);
                MainWindow& window = app.window();
                window.show();
                window.resize(scenes::windowSize(size, window));
                waitFor([&] { return scenes::settled(window, model, view); }, 60000);
                // The tiles' animation, and a render the sheet asks for once it shows.
                waitFor([] { return false; }, 500);
                waitFor([&] { return scenes::settled(window, model, view); }, 60000);
                scenes::layoutsAtRest(window);
                const std::string file = std::string(language.id()) + "-" + scenes::name(size) + "-" +
                                         scenes::name(view) + ".png";
                if (!shot(window, scenes::sheetOf(window, view)).save(QString::fromStdString((out / file).string()))) {
                    std::fprintf(stderr, "kqscreens: cannot write %s\n", (out / file).c_str());
                    return 1;
                }
                std::printf("%s\n", (out / file).c_str());
                scenes::unstage(model);
            }
    if (clip) fs::remove_all(out / ".clip");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    AppInfo::setDeliverable(AppInfo::Deliverable::application);
    QApplication application(argc, argv);
    std::optional<fs::path> clip;
    std::optional<fs::path> out;
    bool understood = true;
    for (int i = 1; i < argc && understood; ++i) {
        const std::string arg = argv[i];
        if (arg == "--clip" && i + 1 < argc) clip = argv[++i];
        else if (!out && arg.rfind("--", 0) != 0) out = arg;
        else understood = false;
    }
    if (!out || !understood) {
        std::fprintf(stderr, "usage: kqscreens [--clip <N-RAW or R3D NE clip>] <output folder>\n");
        return 1;
    }
    try {
        return run(*out, clip);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kqscreens: %s\n", e.what());
        return 1;
    }
}
