#pragma once
// Small controls the settings panes share: a segmented picker, caption-size
// notes in the secondary colour, and the scrolling frame every pane sits in.
#include <QLabel>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QAbstractButton;
class QVBoxLayout;

namespace kq {

// A row of joined buttons of which at most one is selected. Picking a segment
// selects it and reports its index; the owner decides what the model gets.
class SegmentedPicker : public QWidget {
    Q_OBJECT

public:
    explicit SegmentedPicker(QWidget* parent = nullptr);
    // Keeps the buttons when the count is unchanged, so only their texts change.
    void setSegments(const QStringList& labels);
    // None leaves every segment unselected.
    void setSelected(std::optional<int> index);
    std::optional<int> selected() const;
    int count() const { return int(buttons_.size()); }
    QAbstractButton* segment(int index) const { return buttons_.at(size_t(index)); }

signals:
    void picked(int index);

private:
    std::vector<QAbstractButton*> buttons_;
};

// The application font at caption size (0.85 of the body).
QFont captionFont(const QFont& body);
// The secondary colour of the palette as a label's text colour.
void makeSecondary(QWidget* widget);
// A word-wrapped caption-size note in the secondary colour.
QLabel* makeNote(QWidget* parent = nullptr);

// The frame of a settings pane: a vertical scroll area whose content is padded
// 24 points and takes the full width.
class PaneScroll : public QScrollArea {
public:
    explicit PaneScroll(QWidget* parent = nullptr);
    QWidget* content() const { return content_; }

private:
    QWidget* content_;
};

// A vertical block that begins with its section heading; spacing in points.
QVBoxLayout* addBlock(QVBoxLayout* column, QWidget* heading, int spacing = 8);

} // namespace kq
