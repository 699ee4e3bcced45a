#include "KQConverterApp.hpp"

#include "ContentView.hpp"
#include "DesktopPeers.hpp"
#include "Follow.hpp"
#include "Looks.hpp"

#include "loc/AppInfo.hpp"

#include <QCloseEvent>
#include <QMenuBar>

namespace kq {

MainWindow::MainWindow(AppModel& model) : model_(model) {
    setWindowTitle(qs(AppInfo::name));
    auto* content = new ContentView(model_, this);
    content->setMinimumSize(1180, 760);
    setCentralWidget(content);

    file_ = menuBar()->addMenu(QString());
    file_->setObjectName("menu.file");
    addClips_ = file_->addAction(QString(), QKeySequence::Open, this, [this] { model_.chooseFiles(); });
    addClips_->setObjectName("menu.addClips");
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

void MainWindow::refreshMenus() {
    file_->setTitle(qs(L("menu.file")));
    addClips_->setText(qs(L("menu.addClips")));
    quit_->setText(qs(L("menu.quit")));
    language_->setTitle(qs(L("menu.language")));
    help_->setTitle(qs(L("menu.help")));
    about_->setText(qs(L("menu.about", {AppInfo::name})));
    checkUpdates_->setText(qs(L("menu.checkUpdates")));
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
    auto peers = std::make_unique<DesktopPeers>();
    DesktopPeers* desktop = peers.get();
    model_->setPeers(std::move(peers));
    window_ = std::make_unique<MainWindow>(*model_);
    desktop->setWindow(window_.get());
}

} // namespace kq
