#pragma once
// Small controls the preview sheet and the viewer share: a label shortened in
// the middle, a segmented choice, a stepper with its own label and a spinning
// busy indicator.
#include <QLabel>
#include <QWidget>

#include <vector>

class QButtonGroup;
class QTimer;
class QToolButton;

namespace kq {

// Shortens its text in the middle so that its start and its extension stay visible.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

// One choice among a few, as a row of joined toggle buttons.
class Segmented : public QWidget {
    Q_OBJECT

public:
    explicit Segmented(QWidget* parent = nullptr);
    // Replaces the segments' texts, keeping the choice when the count is unchanged.
    void setLabels(const QStringList& labels);
    // -1 chooses none.
    void setCurrent(int index);
    int current() const;
    QToolButton* segment(int index) const;

signals:
    // The user chose a segment.
    void picked(int index);

private:
    QButtonGroup* group_;
    std::vector<QToolButton*> buttons_;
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
