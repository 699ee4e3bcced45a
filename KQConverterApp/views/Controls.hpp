#pragma once
// Small controls the panes share: a segmented picker, caption-size notes in the
// secondary colour, the scrolling frame every settings pane sits in, a label
// shortened in the middle, a stepper with its own label and a busy indicator.
#include <QLabel>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QAbstractButton;
class QTimer;
class QToolButton;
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
void useSecondaryColour(QWidget* widget);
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

// A label that keeps its whole text but shows it on one line, elided to fit.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideMiddle, QWidget* parent = nullptr);
    // The text as shown at the label's width.
    QString shownText() const;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Qt::TextElideMode mode_;
};

// A label beside − and + buttons that move a value by a step within a range.
class Stepper : public QWidget {
    Q_OBJECT

public:
    explicit Stepper(QWidget* parent = nullptr);
    void setText(const QString& text);
    void setRange(double minimum, double maximum, double step);
    void setValue(double value);
    double value() const { return value_; }
    QToolButton* down() const { return down_; }
    QToolButton* up() const { return up_; }

signals:
    // The user moved the value.
    void changed(double value);

private:
    void move(double by);
    void enableButtons();
    QLabel* label_;
    QToolButton* down_;
    QToolButton* up_;
    double value_ = 0;
    double minimum_ = 0;
    double maximum_ = 0;
    double step_ = 1;
};

// An indeterminate progress indicator: an arc turning while it is shown.
class Spinner : public QWidget {
public:
    explicit Spinner(int size, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    int size_;
    int angle_ = 0;
    QTimer* timer_;
};

} // namespace kq
