#pragma once
// One row of the queue list: the clip, its expected output, its status and a
// remove button, then a line per automatic step. Pure views over the values
// they are given.
#include "AppModel.hpp"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace kq {

// One automatic step: state symbol, name, detail and the progress or result.
class StepRow : public QWidget {
public:
    explicit StepRow(QWidget* parent = nullptr);
    void setStep(const AutoStep& step);

private:
    QLabel* symbol_;
    QLabel* name_;
    QLabel* detail_;
    QLabel* trailing_;
};

class QueueRow : public QWidget {
public:
    // The widths of the fixed columns; the queue pane's headings and footer use them too.
    static constexpr int arrowWidth = 24;
    static constexpr int statusWidth = 170;
    static constexpr int removeWidth = 28;

    // A column that takes its share of the width whatever its texts, so the
    // columns of every row line up with the headings; its texts are shortened.
    static QWidget* flexibleColumn(QWidget* parent);

    explicit QueueRow(QWidget* parent = nullptr);
    void setRow(const QueueItem& item, const std::string& after, uint64_t afterBytes, bool canRemove);

    // Called by the remove button.
    std::function<void()> onRemove;

private:
    QLabel* name_;
    QLabel* badge_;
    QLabel* profileSymbol_;
    QLabel* profile_;
    QLabel* facts_;
    QLabel* after_;
    QLabel* afterBytes_;
    QProgressBar* progress_;
    QWidget* statusBox_;
    QWidget* stepsLine_;
    QProgressBar* stepsProgress_;
    QLabel* stepsPercent_;
    QLabel* status_;
    QLabel* eta_;
    QToolButton* remove_;
    QVBoxLayout* stepsLayout_;
    std::vector<StepRow*> steps_;
};

} // namespace kq
