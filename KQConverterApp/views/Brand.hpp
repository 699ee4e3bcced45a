#pragma once
// Two small views several panes share: the brand mark of the toolbar and the
// heading that opens each section.
#include <QLabel>
#include <QWidget>

namespace kq {

// The brand mark: a blue tile with a white four-pointed star and a blue dot,
// drawn in a 100 × 100 design space anchored at the top-left corner.
class TavoMark : public QWidget {
public:
    explicit TavoMark(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {20, 20}; }
    // Draws the mark into the given rectangle of any paint device.
    static void draw(QPainter& painter, const QRectF& canvas);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A section heading: the caller's localised text in capitals, bold caption
// font, slightly tracked, in the secondary colour.
class SectionLabel : public QLabel {
public:
    explicit SectionLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setHeading(const QString& text);
};

} // namespace kq
