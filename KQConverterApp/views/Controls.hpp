#pragma once
#include "Icons.hpp"

// Small controls the panes share: a segmented picker, caption-size notes in the
// secondary colour, the scrolling frame every settings pane sits in, a label
// shortened in the middle, a stepper with its own label and a busy indicator.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class QAbstractButton;
class QFrame;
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

// The texts of one menu (or of the menu bar) with an Alt key each: the first
// letter not taken by an earlier text; a text left without one has none.
QStringList withMnemonics(const QStringList& texts);

// A word-wrapped caption-size note in the secondary colour.
QLabel* makeNote(QWidget* parent = nullptr);

// The frame of a settings pane: a vertical scroll area with its scroll bar
// always shown, whose content takes the full width (sideways it scrolls only
// where the pane is narrower than its narrowest layout).
class PaneScroll : public QScrollArea {
public:
    explicit PaneScroll(QWidget* parent = nullptr);
    QWidget* content() const { return content_; }

private:
    QWidget* content_;
};

// A layout that owns its items in a list; the layouts below differ only in
// where they place them.
class ListLayout : public QLayout {
public:
    using QLayout::QLayout;
    ~ListLayout() override;
    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

protected:
    std::vector<QLayoutItem*> items_;
};

// Lays its items out in a row at their natural widths and wraps them onto
// further rows where the width runs out, so nothing is squeezed or cut. Items
// added after addStretch() stand at the right end of their row.
class FlowLayout : public ListLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8, int rowSpacing = 6);
    void addStretch();
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in the rectangle (when asked) and returns the height used.
    int arrange(const QRect& rect, bool place) const;
    size_t trailing_ = SIZE_MAX;  // the first item at the right end of its row
    int spacing_;
    int rowSpacing_;
};

// Two columns side by side, each taking half the width, where both fit; one
// above the other where they do not. Each column is as tall as its content,
// at the top.
class ColumnsLayout : public ListLayout {
public:
    ColumnsLayout(QWidget* left, QWidget* right, QWidget* parent = nullptr, int spacing = 32, int stackedSpacing = 22);
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;
    // Whether the columns stand side by side at this width (margins included).
    bool sideBySide(int width) const;

private:
    int arrange(const QRect& rect, bool place) const;
    int spacing_;
    int stackedSpacing_;
};

// A thin horizontal line between the parts of a pane.
QFrame* divider(QWidget* parent = nullptr);

// A vertical block that begins with its section heading; spacing in points.
QVBoxLayout* addBlock(QVBoxLayout* column, QWidget* heading, int spacing = 8);

// A label that keeps its whole text but shows it on one line, elided to fit.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideMiddle, QWidget* parent = nullptr);
    // The text as shown at the label's width.
    QString shownText() const;
    // The width the label asks for whatever its text (it may get less, down to
    // its minimum); without one, its text's width.
    void setPreferredWidth(int width) { preferredWidth_ = width; updateGeometry(); }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Qt::TextElideMode mode_;
    int preferredWidth_ = -1;
};

// A check box whose text wraps onto further lines where the width runs out;
// the whole of it, text included, toggles.
class WrappingCheckBox : public QCheckBox {
public:
    explicit WrappingCheckBox(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    int textLeft() const;
    QRect textRect(int width) const;
};

// A pop-up that shortens the chosen entry in the middle, with an ellipsis, where it is
// narrower than the text; the list shows every entry whole.
class ElidedComboBox : public QComboBox {
public:
    explicit ElidedComboBox(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A symbol beside its text, both in one colour: the titles of the dashboards
// and the warnings of the panes. A text that wraps stands beside the symbol on
// as many lines as it needs.
class SymbolLabel : public QWidget {
public:
    explicit SymbolLabel(const QFont& font, bool wraps = false, QWidget* parent = nullptr);
    void set(Symbol symbol, const QString& text, const QColor& colour);
    std::optional<Symbol> symbol() const { return symbol_; }
    QString text() const { return text_->text(); }
    QColor colour() const { return colour_; }

private:
    QLabel* icon_;
    QLabel* text_;
    std::optional<Symbol> symbol_;
    QColor colour_;
};

// Pop-ups, sliders and spin boxes take the mouse wheel only once they have the
// focus (a click or Tab gives it); before that the wheel scrolls the pane they
// stand in, so scrolling a pane never changes a setting. Installed once on the
// application.
class WheelGuard : public QObject {
public:
    static void install();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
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
