// The application: its menus, quitting during a run, and the built program
// starting and ending cleanly on SIGTERM with its session saved.
#include "KQConverterApp.hpp"
#include "ShellFixture.hpp"

#include "loc/AppInfo.hpp"

#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <fstream>

using namespace kq;
using namespace kq::test;

namespace {

using MainWindowTest = ShellTest;

// The application with recording peers in place of the desktop's.
struct RecordedApp {
    KQConverterApp app;
    RecordingPeers* peers;
    RecordedApp() {
        auto recording = std::make_unique<RecordingPeers>();
        peers = recording.get();
        app.model().setPeers(std::move(recording));
    }
};

// The process has its own SIGTERM handler in place (a signal before that would end it at once).
bool catchesSIGTERM(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

QStringList titles(const QMenuBar& bar) {
    QStringList out;
    for (QAction* action : bar.actions()) out << action->text();
    return out;
}

TEST_F(MainWindowTest, MenusFollowTheLanguageAndReachTheModel) {
    RecordedApp shell;
    MainWindow& window = shell.app.window();
    EXPECT_EQ(window.windowTitle(), "Tavo RAW");
    // Every menu title and item has an Alt key of its own.
    EXPECT_EQ(titles(*window.menuBar()), (QStringList{"&File", "&Language", "&Help"}));
    auto* addClips = child<QAction>(window, "menu.addClips");
    EXPECT_EQ(addClips->text(), "&Add clips…");
    EXPECT_EQ(addClips->shortcut(), QKeySequence(QKeySequence::Open));
    addClips->trigger();
    EXPECT_EQ(shell.peers->panels, (std::vector<std::string>{"Choose N-RAW / R3D NE clips or folders"}));
    // Folders have an item of their own: the file chooser takes files only.
    auto* addFolder = child<QAction>(window, "menu.addFolder");
    EXPECT_EQ(addFolder->text(), "A&dd clip folder…");
    shell.peers->folderToChoose = dir.path();
    addFolder->trigger();
    EXPECT_EQ(shell.peers->panels.size(), 2u);

    auto* help = child<QMenu>(window, "menu.help");
    ASSERT_EQ(help->actions().size(), 2);
    EXPECT_EQ(help->actions()[0]->text(), "&About Tavo RAW");
    EXPECT_EQ(help->actions()[1]->text(), "&Check for Updates…");
    help->actions()[0]->trigger();
    ASSERT_EQ(shell.peers->alerts.size(), 1u);
    EXPECT_EQ(shell.peers->alerts[0].second, "Version " + AppInfo::version());

    // No way to open a second window.
    for (QAction* action : window.findChildren<QAction*>()) EXPECT_NE(action->shortcut(), QKeySequence(QKeySequence::New));

    auto* language = child<QMenu>(window, "menu.language");
    ASSERT_EQ(language->actions().size(), 6);
    EXPECT_EQ(language->actions()[2]->text(), "E&spañol");
    EXPECT_FALSE(language->actions()[2]->icon().isNull());  // its flag, drawn by the program
    language->actions()[2]->trigger();
    settle();
    EXPECT_EQ(titles(*window.menuBar()), (QStringList{"&Archivo", "&Idioma", "A&yuda"}));
    EXPECT_EQ(addClips->text(), "&Añadir clips…");
    EXPECT_EQ(AppLanguage::stored(), AppLanguage(AppLanguage::es));
}

TEST_F(MainWindowTest, OpensAtItsPreferredSizeWhereTheScreenHasRoomAndNeverBelowItsMinimum) {
    RecordedApp shell;
    MainWindow& window = shell.app.window();
    window.show();
    const QSize minimum = window.minimumSize();
    // Every language and pane still fits a 1366 × 768 screen with a panel and a title bar.
    EXPECT_LE(minimum.width(), 1366);
    EXPECT_LE(minimum.height(), 768 - 32 - 30);
    const std::pair<QSize, QSize> cases[] = {
        {{1600, 938}, {1440, 900}},          // a large screen: the preferred size
        {{1366, 706}, {1366, 706}},          // a laptop screen: all the room there is
        {{1000, 500}, minimum},              // smaller than the window can be: its minimum
        {{2560, 1380}, {1440, 900}},
    };
    for (const auto& [room, size] : cases) EXPECT_EQ(window.openingSize(room), size) << room.width() << "×" << room.height();
}

TEST_F(MainWindowTest, QuittingDuringARunAsksAndStopsOnlyWhenConfirmed) {
    RecordedApp shell;
    AppModel& model = shell.app.model();
    MainWindow& window = shell.app.window();
    window.show();
    auto control = model.startControl();
    ASSERT_TRUE(model.isRunning());

    shell.peers->answer = false;
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(control->isCancelled());
    ASSERT_EQ(shell.peers->alerts.size(), 1u);
    EXPECT_EQ(shell.peers->alerts[0].first, "A conversion is running");

    shell.peers->answer = true;
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(control->isCancelled());
    EXPECT_EQ(model.statusLine(), "Stopping…");
    model.endControl();

    // Nothing runs: no question.
    window.show();
    EXPECT_TRUE(window.close());
    EXPECT_EQ(shell.peers->alerts.size(), 2u);
}

TEST_F(MainWindowTest, QuittingDuringARunLeavesNoOutputBehind) {
    const Path clip = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 3);
    auto shell = std::make_unique<RecordedApp>();
    AppModel& model = shell->app.model();
    model.add({clip}, false);
    ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
    model.tab.set(Tab::raw);
    model.rawResolution.set(OutputResolution::source);
    model.outputFolder.set(dir / "out");
    model.run(false);
    model.pause();  // the job waits at its first checkpoint
    ASSERT_TRUE(waitUntil([&] { return model.currentID().has_value(); }));

    shell->peers->answer = true;
    EXPECT_TRUE(shell->app.window().close());
    shell.reset();  // the stopped job is waited for
    EXPECT_TRUE(!std::filesystem::exists(dir / "out") || std::filesystem::is_empty(dir / "out"));
}

// The built program under the offscreen platform, with its own config folder.
TEST_F(MainWindowTest, ProgramStartsAndSavesItsSessionOnSIGTERM) {
    const Path config = dir / "config";
    // Checked just now, so the program asks no web site.
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::filesystem::create_directories(config / "tavo-raw");
    writeFile(config / "tavo-raw/app.json", "{\"kq.lastUpdateCheck\": " + std::to_string(now) + "}\n");
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((dir / "data").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((dir / "cache").string()));
    program.setProcessEnvironment(env);
    program.start(KQCONVERTERAPP_PATH, {});
    const int hangMs = int(std::chrono::milliseconds(hangDeadline).count());
    ASSERT_TRUE(program.waitForStarted(hangMs));
    ASSERT_TRUE(waitUntil([&] { return catchesSIGTERM(pid_t(program.processId())); }));
    ASSERT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(hangMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const std::string stored = readFile(config / "tavo-raw/app.json");
    EXPECT_NE(stored.find("tavo.session"), std::string::npos);
}

} // namespace
