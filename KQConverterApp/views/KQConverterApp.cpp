#include "KQConverterApp.hpp"

#include "ContentView.hpp"
#include "Controls.hpp"
#include "DesktopPeers.hpp"
#include "Follow.hpp"
#include "Looks.hpp"

#include "loc/AppInfo.hpp"

#include <QCloseEvent>
#include <QMenuBar>
#include <QScreen>

namespace kq {

namespace {

// Where the screen has room: a queue of several rows beside a large viewer, and
// the settings of every mode in their two columns.
const QSize preferredSize(1440, 900);

} // namespace

MainWindow::MainWindow(AppModel& model) : model_(model) {
    setWindowTitle(qs(AppInfo::name));
    setCentralWidget(new ContentView(model_, this));

    file_ = menuBar()->addMenu(QString());
    file_->setObjectName("menu.file");
    addClips_ = file_->addAction(QString(), QKeySequence::Open, this, [this] { model_.chooseFiles(); });
    addClips_->setObjectName("menu.addClips");
    addFolder_ = file_->addAction(QString(), this, [this] { model_.chooseClipFolder(); });
    addFolder_->setObjectName("menu.addFolder");
    file_->addSeparator();
    quit_ = file_->addAction(QString(), QKeySequence::Quit, this, &QWidget::close);
    quit_->setObjectName("menu.quit");

    language_ = menuBar()->addMenu(QString());
    language_->setObjectName("menu.language");
    ContentView::fillLanguageMenu(language_, model_);

    help_ = menuBar()->addMenu(QString());
    help_->setObjectName("menu.help");
    about_ = help_->addAction(QString(), this, [this] {
        model_.peers().alert(std::string(AppInfo::name), L("about.version", {AppInfo::version()}));
    });
    about_->setObjectName("menu.about");
    checkUpdates_ = help_->addAction(QString(), this, [this] { model_.checkForUpdates(true); });
    checkUpdates_->setObjectName("menu.checkUpdates");

    followModel(this, model_, [this] { refreshMenus(); });
    refreshMenus();
}

QSize MainWindow::openingSize(const QSize& room) const {
    return preferredSize.boundedTo(room).expandedTo(minimumSizeHint());
}

void MainWindow::showAtOpeningSize() {
    // The title bar and borders come on top of the window's own size.
    const QRect area = screen()->availableGeometry();
    const QSize room = area.size() - QSize(16, 40);
    resize(openingSize(room));
    if (preferredSize.width() <= room.width() && preferredSize.height() <= room.height()) {
        move(area.center() - rect().center());
        show();
    } else {
        showMaximized();
    }
}

void MainWindow::refreshMenus() {
    // Each menu title and item gets an Alt key of its own, in every language.
    const QStringList titles = withMnemonics({qs(L("menu.file")), qs(L("menu.language")), qs(L("menu.help"))});
    file_->setTitle(titles[0]);
    language_->setTitle(titles[1]);
    help_->setTitle(titles[2]);
    const QStringList fileItems =
        withMnemonics({qs(L("menu.addClips")), qs(L("menu.addFolder")), qs(L("menu.quit"))});
    addClips_->setText(fileItems[0]);
    addFolder_->setText(fileItems[1]);
    quit_->setText(fileItems[2]);
    const QStringList helpItems = withMnemonics({qs(L("menu.about", {AppInfo::name})), qs(L("menu.checkUpdates"))});
    about_->setText(helpItems[0]);
    checkUpdates_->setText(helpItems[1]);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (model_.isRunning()) {
        if (!model_.peers().ask(L("quit.running"), L("quit.runningInfo"), L("quit.stop"), L("common.cancel"))) {
            event->ignore();
            return;
        }
        // The jobs stop at their next checkpoint; the model joins them when it goes.
        model_.stop();
    }
    event->accept();
}

KQConverterApp::KQConverterApp() : model_(std::make_unique<AppModel>()) {
    WheelGuard::install();
    auto peers = std::make_unique<DesktopPeers>();
    DesktopPeers* desktop = peers.get();
    model_->setPeers(std::move(peers));
    window_ = std::make_unique<MainWindow>(*model_);
    desktop->setWindow(window_.get());
}

} // namespace kq
