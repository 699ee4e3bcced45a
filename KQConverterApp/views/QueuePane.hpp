#pragma once
// The queue pane: commands, column headings, the queue list and the totals of
// the queue and of the selection, now and after conversion. The whole pane takes
// dropped files and folders.
#include "AppModel.hpp"

#include <QWidget>

#include <optional>
#include <set>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QListWidget;
class QPropertyAnimation;
class QPushButton;
class QShortcut;

namespace kq {

class QueueRow;

class QueuePane : public QWidget {
public:
    explicit QueuePane(AppModel& model, QWidget* parent = nullptr);

    // The saving of a totals record in whole percent; negative when the output is larger.
    static long long saving(const AppModel::Totals& totals);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void refresh();
    void refreshList();
    void refreshFooter();
    void followCurrent();
    std::string etaLine() const;
    std::set<Path> listSelection() const;
    void openFirst(const std::set<Path>& ids);

    AppModel& model_;
    QLabel* title_;
    QPushButton* preview_;
    QPushButton* removeSelected_;
    QPushButton* clear_;
    QPushButton* pause_;
    QPushButton* stop_;
    QPushButton* runSelected_;
    QPushButton* runAll_;
    QShortcut* pauseKey_;
    QShortcut* stopKey_;
    QHBoxLayout* headings_;
    QHBoxLayout* footer_;
    QLabel* headCurrent_;
    QLabel* headAfter_;
    QLabel* headStatus_;
    QListWidget* list_;
    QLabel* dropHint_;
    QLabel* totalNow_;
    QLabel* selNow_;
    QLabel* nowCaption_;
    QLabel* totalAfter_;
    QLabel* selAfter_;
    QLabel* eta_;
    QPropertyAnimation* scroll_;

    std::vector<Path> shown_;  // the ids of the list's rows, in order
    std::vector<QueueRow*> rows_;
    std::optional<Path> followed_;  // the current clip the list last scrolled to
    bool syncing_ = false;          // the list is being set from the model
};

} // namespace kq
