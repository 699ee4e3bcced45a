#pragma once
// The newest lines of the window's log under a section heading; nothing at all
// while the log is empty.
#include "AppModel.hpp"

#include <QTextEdit>
#include <QWidget>

namespace kq {

class SectionLabel;

// Lines the user can select and copy, wrapped where a line is longer than the
// width (inside a long path too), never scrolled: as tall as its text.
class LogText : public QTextEdit {
public:
    explicit LogText(QWidget* parent = nullptr);
    void setLines(const QStringList& lines);
    QStringList lines() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class LogView : public QWidget {
public:
    static constexpr size_t shownLines = 12;

    explicit LogView(AppModel& model, QWidget* parent = nullptr);

private:
    void refresh();

    AppModel& model_;
    SectionLabel* heading_;
    LogText* text_;
};

} // namespace kq
