#pragma once
// The newest lines of the window's log under a section heading; nothing at all
// while the log is empty.
#include "AppModel.hpp"

#include <QWidget>

#include <vector>

class QLabel;

namespace kq {

class SectionLabel;

class LogView : public QWidget {
public:
    static constexpr size_t shownLines = 12;

    explicit LogView(AppModel& model, QWidget* parent = nullptr);

private:
    void refresh();

    AppModel& model_;
    SectionLabel* heading_;
    std::vector<QLabel*> lines_;
};

} // namespace kq
