#pragma once
// The application: its one model and its one main window with the menus. The
// model outlives the window, so no view ever sees it gone.
#include "AppModel.hpp"

#include <QMainWindow>

#include <memory>

class QMenu;

namespace kq {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(AppModel& model);
    // The size the window opens at within the room a screen gives it: its
    // preferred size, less where the room is smaller, never below its minimum.
    QSize openingSize(const QSize& room) const;
    // Shows the window at its opening size, centred on its screen; maximised
    // when the screen has no room for the preferred size.
    void showAtOpeningSize();

protected:
    // Quitting during a run asks first; confirmed, the run is stopped.
    void closeEvent(QCloseEvent* event) override;

private:
    void refreshMenus();

    AppModel& model_;
    QMenu* file_;
    QAction* addClips_;
    QAction* addFolder_;
    QAction* quit_;
    QMenu* language_;
    QMenu* help_;
    QAction* about_;
    QAction* checkUpdates_;
};

class KQConverterApp {
public:
    // Needs a running QApplication; installs the desktop's peers in the model.
    KQConverterApp();
    AppModel& model() { return *model_; }
    MainWindow& window() { return *window_; }

private:
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MainWindow> window_;
};

} // namespace kq
