// The canvas's fit and zoom geometry, panning by dragging and the double click.
#include "ZoomCanvas.hpp"

#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

using namespace kq;

namespace {

void send(QWidget& widget, QEvent::Type type, QPointF at, Qt::MouseButtons held) {
    QMouseEvent event(type, at, widget.mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

void drag(QWidget& widget, QPointF from, QPointF to) {
    send(widget, QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(widget, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    send(widget, QEvent::MouseMove, to, Qt::LeftButton);
    send(widget, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

void doubleClick(QWidget& widget, QPointF at) {
    send(widget, QEvent::MouseButtonPress, at, Qt::LeftButton);
    send(widget, QEvent::MouseButtonRelease, at, Qt::NoButton);
    send(widget, QEvent::MouseButtonDblClick, at, Qt::LeftButton);
    send(widget, QEvent::MouseButtonRelease, at, Qt::NoButton);
}

QImage filled(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGBX8888);
    image.fill(colour);
    return image;
}

TEST(ZoomCanvas, FitsCentresAndMagnifiesAgainstTheReference) {
    auto fit = ZoomCanvas::geometry(QSizeF(1024, 1024), QSize(4096, 2160), 0, QPointF(0.9, 0.1), 4096);
    EXPECT_DOUBLE_EQ(fit.scale, 0.25);
    EXPECT_EQ(fit.origin, QPointF(0, 242));  // centred: the centre only counts when zoomed
    EXPECT_DOUBLE_EQ(fit.drawScale, 0.25);

    // An after image of half the width is drawn twice as large over the same area.
    auto half = ZoomCanvas::geometry(QSizeF(1024, 1024), QSize(4096, 2160), 0, {}, 2048);
    EXPECT_DOUBLE_EQ(half.drawScale, 0.5);
    EXPECT_DOUBLE_EQ(half.drawScale * 2048, fit.drawScale * 4096);

    auto zoomed = ZoomCanvas::geometry(QSizeF(400, 300), QSize(100, 50), 2, QPointF(0, 1), 100);
    EXPECT_DOUBLE_EQ(zoomed.scale, 2);
    EXPECT_EQ(zoomed.origin, QPointF(200, 50));  // the bottom-left corner at the middle
}

TEST(ZoomCanvas, DraggingPansWithinTheFrameOnlyWhenZoomed) {
    ZoomState state;
    ZoomCanvas canvas(state);
    canvas.resize(200, 100);
    canvas.setImage(filled(100, 50, Qt::gray), QSize(100, 50));

    drag(canvas, {100, 50}, {40, 20});
    EXPECT_EQ(state.center(), QPointF(0.5, 0.5));

    state.setZoom(4);
    drag(canvas, {100, 50}, {60, 50});  // 40 points left at 4 points a pixel: 10 of 100 pixels
    EXPECT_NEAR(state.center().x(), 0.6, 1e-9);
    EXPECT_NEAR(state.center().y(), 0.5, 1e-9);

    drag(canvas, {190, 50}, {-2000, 50});  // far to the left stops at the right edge
    EXPECT_EQ(state.center().x(), 1.0);
    drag(canvas, {100, 50}, {120, 50});  // and the way back moves at once
    EXPECT_NEAR(state.center().x(), 0.95, 1e-9);
}

TEST(ZoomCanvas, DoubleClickZoomsOnTheClickedPointAndBackToFit) {
    ZoomState state;
    ZoomCanvas canvas(state);
    canvas.resize(200, 200);
    canvas.setImage(filled(100, 50, Qt::gray), QSize(100, 50));
    // Fitted at 2 points a pixel: the picture spans y 50 to 150.
    doubleClick(canvas, {0, 50});
    EXPECT_EQ(state.zoom(), 2);
    EXPECT_EQ(state.center(), QPointF(0, 0));
    doubleClick(canvas, {120, 120});
    EXPECT_EQ(state.zoom(), 0);
    EXPECT_EQ(state.center(), QPointF(0, 0));  // kept for the next zoom

    doubleClick(canvas, {100, 10});  // beside the picture: a centre outside the frame
    EXPECT_EQ(state.center(), QPointF(0.5, -0.4));
}

TEST(ZoomCanvas, DrawsMagnifiedPixelsAsBlocksOnATransparentCanvas) {
    ZoomState state;
    ZoomCanvas canvas(state);
    canvas.resize(40, 40);
    QImage image = filled(2, 1, Qt::red);
    image.setPixelColor(1, 0, Qt::blue);
    canvas.setImage(image, QSize(2, 1));
    QImage shot(40, 40, QImage::Format_ARGB32);
    shot.fill(Qt::transparent);
    canvas.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    // Fitted at 20 points a pixel: rows 10 to 29, red then blue, with no blend at the seam.
    EXPECT_EQ(shot.pixelColor(19, 20), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(20, 20), QColor(Qt::blue));
    EXPECT_EQ(shot.pixelColor(20, 5).alpha(), 0);
    EXPECT_EQ(shot.pixelColor(20, 35).alpha(), 0);
}

TEST(ZoomCanvas, ConvertsCoreStills) {
    RGBAImage still{2, 1, {10, 20, 30, 0, 40, 50, 60, 0}};
    const QImage image = toQImage(still);
    ASSERT_EQ(image.size(), QSize(2, 1));
    EXPECT_EQ(image.pixelColor(1, 0), QColor(40, 50, 60));  // alpha ignored
    EXPECT_TRUE(toQImage(RGBAImage{4, 4, {}}).isNull());
}

} // namespace
