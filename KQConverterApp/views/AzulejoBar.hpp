#pragma once
// The batch progress as a wall of twenty tiles in two rows of ten, laid one by
// one as the fraction grows; the cell being worked on shows a tile fading in.
#include "Looks.hpp"

#include <QColor>
#include <QWidget>

#include <array>

class QVariantAnimation;

namespace kq {

class AzulejoBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int cells = 20;
    static constexpr int columns = 10;
    static constexpr double gap = 5;
    static constexpr double maxSide = 64;
    static constexpr int height = 133;

    // Laid tiles (0 to 20) and the progress within the next cell (0 up to 1).
    struct Counts {
        int placed = 0;
        double partial = 0;
    };
    // A fraction that is not above 0 (NaN included) lays nothing; above 1 lays all.
    static Counts counts(double fraction);
    // The side of a cell in a bar of the given width; not positive when too narrow.
    static double tileSide(double width);
    // Cells alternate in a checkerboard, cell 0 (top left) not inverted.
    static bool inverted(int cell) { return (cell + cell / columns) % 2 == 1; }

    explicit AzulejoBar(QWidget* parent = nullptr);
    double fraction() const { return fraction_; }
    bool paused() const { return paused_; }
    void setFraction(double fraction);
    void setPaused(bool paused);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // How far a cell's laid tile has come in, 1 when fully laid; it springs
    // towards 1 or 0 when a tile is laid or taken away.
    double appearance(int cell) const;
    void drawCell(QPainter& painter, int cell, const QRectF& box, const Counts& now) const;

    double fraction_ = 0;
    bool paused_ = false;
    std::array<double, cells> from_{};
    std::array<double, cells> to_{};
    QVariantAnimation* spring_;
};

} // namespace kq
