// The brand mark's drawing and the section heading.
#include "Brand.hpp"

#include "loc/L10n.hpp"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace kq;

namespace {

// The mark drawn on a transparent canvas of the given size.
QImage markOn(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    TavoMark::draw(painter, image.rect());
    return image;
}

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
           std::abs(a.blue() - b.blue()) <= 8 && std::abs(a.alpha() - b.alpha()) <= 8;
}

TEST(TavoMark, DrawsTheTileStarAndDot) {
    const QImage image = markOn(200, 200);  // two pixels per design unit
    const QColor brand(35, 80, 216), white(Qt::white);
    auto at = [&](double x, double y) { return image.pixelColor(int(x * 2), int(y * 2)); };
    struct Case {
        double x, y;
        QColor colour;
    } cases[] = {
        {0.5, 0.5, QColor(0, 0, 0, 0)},  // outside the tile
        {5, 50, brand},                   // tile margin
        {12, 12, brand},                  // square corner erased by its circle
        {50, 50, brand},                  // the dot
        {50, 40, white},                  // star centre around the dot
        {50, 11, white},                  // a point, on the middle of the top edge
        {43, 11, brand},                  // beside the point: erased
        {88, 50, white},                  // the right point
    };
    for (const auto& c : cases)
        EXPECT_TRUE(near(at(c.x, c.y), c.colour)) << c.x << "," << c.y << " is " << at(c.x, c.y).name(QColor::HexArgb).toStdString();
}

TEST(TavoMark, AnchorsAtTheTopLeftOfAWideCanvas) {
    const QImage image = markOn(40, 20);
    EXPECT_GT(image.pixelColor(10, 10).alpha(), 200);  // inside the 20-wide mark
    for (int x = 21; x < 40; ++x)
        EXPECT_EQ(image.pixelColor(x, 10).alpha(), 0) << x;
}

TEST(SectionLabel, ShowsCapitalsAndHidesWhenEmpty) {
    L10n::set(AppLanguage::en);
    SectionLabel label(QString::fromStdString(L("sources.title")));
    EXPECT_EQ(label.text(), "SOURCES");
    EXPECT_FALSE(label.isHidden());
    label.setHeading({});
    EXPECT_TRUE(label.isHidden());
}

} // namespace
