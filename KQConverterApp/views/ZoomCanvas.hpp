#pragma once
// A still drawn fitted or magnified around a chosen point, panned by dragging
// and toggled between fit and 2× by a double click. Canvases that share one
// ZoomState show the same region, measured against a reference size so that
// images of different resolutions of one frame line up.
#include "platform/Image.hpp"

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QWidget>

namespace kq {

// An RGBA still as a Qt image (alpha ignored).
QImage toQImage(const RGBAImage& image);

class ZoomState : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // 0 fits the picture; any other value is points per reference pixel.
    double zoom() const { return zoom_; }
    // The reference frame's point at the middle of the canvas, in the unit square.
    QPointF center() const { return center_; }
    void setZoom(double zoom);
    void setCenter(QPointF center);

signals:
    void changed();

private:
    double zoom_ = 0;
    QPointF center_{0.5, 0.5};
};

class ZoomCanvas : public QWidget {
public:
    struct Geometry {
        double scale = 0;      // points per reference pixel
        QPointF origin;        // where the reference frame's top-left corner lands
        double drawScale = 0;  // points per pixel of the image itself
    };
    static Geometry geometry(QSizeF canvas, QSize reference, double zoom, QPointF center, int imageWidth);

    explicit ZoomCanvas(ZoomState& state, QWidget* parent = nullptr);
    void setImage(QImage image, QSize reference);
    const QImage& image() const { return image_; }
    // A black backdrop with corners of this radius behind the picture; none below 0.
    void setBackdrop(double radius);
    Geometry geometry() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    ZoomState& state_;
    QImage image_;
    QSize reference_;
    double backdrop_ = -1;
    bool dragging_ = false;
    QPointF pressed_;
    QPointF last_;  // the part of the drag's translation already applied
};

} // namespace kq
