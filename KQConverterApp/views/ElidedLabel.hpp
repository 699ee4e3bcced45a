#pragma once
// A one-line label that cuts its text in the middle when it does not fit, so
// both ends (a path's last folder, a message's end) stay readable.
#include <QLabel>

namespace kq {

class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kq
