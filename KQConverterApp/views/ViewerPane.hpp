#pragma once
// The right-hand pane: the converted look of the queue item the viewer follows,
// or the running and finished batch dashboards in its place. It renders
// nothing itself; it tells the model when to choose its item and when to render.
#include "AppModel.hpp"
#include "ZoomCanvas.hpp"

#include <QWidget>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace kq {

class ElidedLabel;
class SegmentedPicker;
class Spinner;

class ViewerPane : public QWidget {
public:
    explicit ViewerPane(AppModel& model, QWidget* parent = nullptr);
    ZoomState& zoom() { return zoom_; }
    QSize sizeHint() const override { return {600, QWidget::sizeHint().height()}; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void showDone(const AppModel::BatchSummary& summary);

    AppModel& model_;
    ZoomState zoom_;
    std::set<Path> seenSelection_;
    std::vector<Path> seenQueue_;
    std::string seenKey_;
    const uint8_t* shownImage_ = nullptr;
    std::optional<AppModel::BatchSummary> shownSummary_;

    ElidedLabel* title_;
    Spinner* busy_;
    SegmentedPicker* look_;
    QToolButton* compare_;
    QStackedWidget* content_;
    QWidget* running_;
    QScrollArea* doneScroll_;
    QLabel* empty_;
    ZoomCanvas* canvas_;
    QLabel* error_;
    QWidget* rendering_;
};

} // namespace kq
