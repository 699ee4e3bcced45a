#pragma once
// The main window's content: the toolbar with the brand and the language menu,
// the split of sources, settings, queue and viewer panes, and the status bar.
// It presents the language and preview sheets while the model asks for them
// and saves the session when the application is about to quit.
#include "AppModel.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>

class QDialog;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QToolButton;
class QVBoxLayout;

namespace kq {

class ElidedLabel;
class SegmentedPicker;

class ContentView : public QWidget {
    Q_OBJECT

public:
    explicit ContentView(AppModel& model, QWidget* parent = nullptr);
    // Fills a menu with one item per interface language.
    static void fillLanguageMenu(QMenu* menu, AppModel& model);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* toolbar();
    QWidget* settingsColumn();
    QWidget* statusBar();
    QWidget* makePane(Tab tab);
    void refresh();
    void refreshSheets();
    // Opens the sheet while the model shows it and closes it when it stops;
    // closing the sheet clears the model's flag.
    void followSheet(QPointer<QDialog>& sheet, Published<bool>& shown, const std::function<QDialog*()>& make);
    void placeSheets();

    AppModel& model_;
    QLabel* name_;
    QToolButton* language_;
    SegmentedPicker* tabs_;
    QVBoxLayout* paneHolder_;
    QWidget* pane_ = nullptr;
    Tab paneTab_ = Tab::raw;
    ElidedLabel* statusLine_;
    QWidget* autoProgress_;
    ElidedLabel* stepLabel_;
    ElidedLabel* queueTotal_;
    QProgressBar* autoBar_;
    QLabel* autoPercent_;
    ElidedLabel* queueETA_;
    QWidget* batchProgress_;
    QProgressBar* batchBar_;
    QLabel* batchPercent_;
    QPushButton* update_;
    ElidedLabel* lastLog_;
    QPointer<QDialog> languageSheet_;
    QPointer<QDialog> previewSheet_;
    bool saved_ = false;
};

} // namespace kq
