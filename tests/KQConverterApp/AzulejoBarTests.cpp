// The tile progress bar: how a fraction lays tiles, the size of the cells and
// the colours each kind of cell is drawn in.
#include "AzulejoBar.hpp"
#include "AzulejoTile.hpp"

#include <QImage>
#include <QPainter>

#include "ModelFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kq;

namespace {

// The bar has 20 cells, so v = fraction * 20: its whole part is the number of laid tiles and the
// rest is the progress of the current cell. 0.025 gives v = 0.5, so nothing is laid and the first
// cell is half way. NaN counts as 0, and infinity as a full bar.
TEST(AzulejoBar, CountsLaidTilesAndTheCurrentCellsProgress) {
    struct Case {
        double fraction;
        int placed;
        double partial;
    } cases[] = {
        {0, 0, 0},
        {0.5, 10, 0},     // the whole top row
        {0.99, 19, 0.8},  // v = 19.8
        {0.025, 0, 0.5},
        {1, 20, 0},
        {1.7, 20, 0},     // above 1 lays all and no more
        {-0.3, 0, 0},     // below 0 draws like 0
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {std::numeric_limits<double>::infinity(), 20, 0},
    };
    for (const auto& c : cases) {
        const auto counts = AzulejoBar::counts(c.fraction);
        EXPECT_EQ(counts.placed, c.placed) << c.fraction;
        // Compared with a tolerance, since 0.99 * 20 - 19 is not exactly 0.8 in binary.
        EXPECT_NEAR(counts.partial, c.partial, 1e-9) << c.fraction;
    }
}

// Ten tiles and nine gaps of 5 share the width: (365 - 45) / 10 = 32 and (685 - 45) / 10 = 64,
// which is also the cap. At 40 the gaps alone are wider than the bar, so the side is not positive.
TEST(AzulejoBar, TilesFillTheWidthUpTo64Points) {
    EXPECT_DOUBLE_EQ(AzulejoBar::tileSide(685), 64);
    EXPECT_DOUBLE_EQ(AzulejoBar::tileSide(2000), 64);
    EXPECT_DOUBLE_EQ(AzulejoBar::tileSide(365), 32);
    EXPECT_LE(AzulejoBar::tileSide(40), 0);
}

// The parity of row plus column decides. Cell 10 is row 1, column 0, so odd and inverted; cell 11
// is row 1, column 1, so even and plain.
TEST(AzulejoBar, CellsAlternateInACheckerboard) {
    EXPECT_FALSE(AzulejoBar::inverted(0));
    EXPECT_TRUE(AzulejoBar::inverted(1));
    EXPECT_TRUE(AzulejoBar::inverted(10));
    EXPECT_FALSE(AzulejoBar::inverted(11));
    EXPECT_FALSE(AzulejoBar::inverted(19));
}

// Alpha is compared along with the colours, so a faint tile does not match a solid one of the same
// colour.
bool near(QColor a, QColor b, int tolerance = 10) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QColor withAlpha(QColor colour, int alpha) {
    colour.setAlpha(alpha);
    return colour;
}

// A bar 685 wide (64-point cells, 69 points apart) drawn on a transparent image.
class BarDrawing : public ::testing::Test {
protected:
    // A fixed highlight colour keeps the expected outline independent of the desktop's palette.
    const QColor accent{10, 132, 255};

    // The bar stays hidden here, so a new fraction appears in its final state without the growing
    // animation.
    QImage draw(double fraction, bool paused = false) {
        bar.setFraction(fraction);
        bar.setPaused(paused);
        return render();
    }

    QImage render() {
        QPalette palette = bar.palette();
        palette.setColor(QPalette::Highlight, accent);
        bar.setPalette(palette);
        bar.resize(685, AzulejoBar::height);
        QImage image(bar.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // DrawChildren alone leaves out the window background, so pixels the bar does not paint
        // keep alpha 0, which the tests for empty places rely on.
        bar.render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    }

    // A point of cell i in the tile's 100 × 100 design space.
    static QPoint at(int cell, double x, double y) {
        // Ten cells to a row, 69 pixels apart, with 100 design units on 64 pixels. Cell 10 at (50,
        // 20) is pixel (32, 81), since 69 + 12.8 is cut to 81.
        return QPoint(int((cell % 10) * 69 + x * 0.64), int((cell / 10) * 69 + y * 0.64));
    }

    AzulejoBar bar;
};

TEST_F(BarDrawing, LaidTilesShowGroundAndMotifInACheckerboard) {
    const QImage image = draw(0.5);
    struct Case {
        int cell;
        double x, y;
        QColor colour;
        const char* what;
    } cases[] = {
        {0, 5, 50, AzulejoTile::blue, "ground of a plain tile"},
        {0, 50, 20, AzulejoTile::cream, "motif of a plain tile"},
        {0, 18, 18, AzulejoTile::blue, "motif corner cut away"},
        {0, 50, 50, AzulejoTile::blue, "centre dot"},
        {1, 5, 50, AzulejoTile::cream, "ground of an inverted tile"},
        {1, 50, 20, AzulejoTile::blue, "motif of an inverted tile"},
        {9, 50, 20, AzulejoTile::blue, "last tile of the top row, inverted"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(near(image.pixelColor(at(c.cell, c.x, c.y)), c.colour))
            << c.what << ": " << image.pixelColor(at(c.cell, c.x, c.y)).name(QColor::HexArgb).toStdString();
}

TEST_F(BarDrawing, TheCurrentCellIsOutlinedAndShowsAFaintTile) {
    for (bool paused : {false, true}) {
        const QImage image = draw(0.5, paused);  // cell 10 is current, partial 0
        // The middle of the cell's top edge, where the outline runs. The wider tolerance below
        // leaves room for its blending with the transparent ground.
        const QColor outline = image.pixelColor(at(10, 50, 0));
        EXPECT_TRUE(near(outline, paused ? systemOrange : accent, 40)) << outline.name(QColor::HexArgb).toStdString();
        // Scaled by 0.75 about the centre: the design's (50, 20) lands at (50, 27.5).
        EXPECT_TRUE(near(image.pixelColor(at(10, 50, 27.5)), withAlpha(AzulejoTile::blue, 38)))
            << image.pixelColor(at(10, 50, 27.5)).name(QColor::HexArgb).toStdString();
        // Its corner lies outside the shrunken tile.
        EXPECT_EQ(image.pixelColor(at(10, 5, 50)).alpha(), 0);
    }
}

TEST_F(BarDrawing, TheCurrentTileGrowsWithItsProgress) {
    // Together with the values at partial 0, opacity 0.15 and scale 0.75, this fits opacity 0.15 +
    // 0.6 * partial and scale 0.75 + 0.2 * partial.
    const QImage image = draw(0.99);  // cell 19 current at partial 0.8: opacity 0.63, scale 0.91
    EXPECT_TRUE(near(image.pixelColor(at(18, 5, 50)), AzulejoTile::cream));  // laid, inverted
    // The motif point at y = 20 lies 30 above the centre, so at scale 0.91 it moves to 50 - 27.3 =
    // 22.7.
    const QColor motif = image.pixelColor(at(19, 50, 50 - 30 * 0.91));
    // An opacity of 0.63 on 255 is about 161.
    EXPECT_TRUE(near(motif, withAlpha(AzulejoTile::cream, 161))) << motif.name(QColor::HexArgb).toStdString();
}

TEST_F(BarDrawing, EmptySlotsAreFaintDashedOutlines) {
    const QImage image = draw(0);
    // Cell 0 is current; the rest are slots with an empty inside.
    EXPECT_GT(image.pixelColor(at(0, 50, 50)).alpha(), 0);
    for (int cell : {1, 10, 19}) {
        EXPECT_EQ(image.pixelColor(at(cell, 50, 50)).alpha(), 0) << cell;
        int dashes = 0;
        // Counts painted pixels along the top edge. A solid line would give about 64 and a missing
        // one 0, so a count between 10 and 50 means there are both dashes and gaps.
        for (int x = 0; x < 64; ++x) dashes += image.pixelColor((cell % 10) * 69 + x, (cell / 10) * 69).alpha() > 0;
        EXPECT_GT(dashes, 10) << cell;
        EXPECT_LT(dashes, 50) << cell;
        EXPECT_LT(image.pixelColor(at(cell, 50, 0)).alpha(), 128) << cell;
    }
}

TEST_F(BarDrawing, AFullBarLaysEveryTileAndNothingElse) {
    // A fraction above 1 must look the same as exactly 1, with no current cell left over.
    for (double fraction : {1.0, 3.0}) {
        const QImage image = draw(fraction);
        for (int cell = 0; cell < 20; ++cell)
            EXPECT_TRUE(near(image.pixelColor(at(cell, 5, 50)),
                             AzulejoBar::inverted(cell) ? AzulejoTile::cream : AzulejoTile::blue))
                << cell;
    }
}

TEST_F(BarDrawing, ANewTileGrowsInWhileTheBarIsShown) {
    // Size and visibility come before the fraction, because a tile only grows in on a bar that is
    // already visible. 0.05 * 20 = 1, so exactly one tile is laid.
    bar.resize(685, AzulejoBar::height);
    bar.show();
    bar.setFraction(0.05);
    // At first the tile is small and faint: its edge is not there yet.
    EXPECT_LT(render().pixelColor(at(0, 5, 50)).alpha(), 128);
    // Each poll renders again, and the edge point turns solid blue only once the tile has reached
    // full size and opacity.
    EXPECT_TRUE(test::waitUntil([&] { return near(render().pixelColor(at(0, 5, 50)), AzulejoTile::blue); }));
}

TEST_F(BarDrawing, ANarrowBarDrawsNothing) {
    // At width 30 the side would be (30 - 45) / 10 = -1.5. The image is made here because render()
    // would resize the bar to 685.
    bar.resize(30, AzulejoBar::height);
    bar.setFraction(0.5);
    QImage image(bar.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    bar.render(&image, {}, {}, QWidget::DrawChildren);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixelColor(x, y).alpha(), 0) << x << "," << y;
}

} // namespace
