#pragma once
// The before/after sheet of one queue item: the source and the converted frame
// side by side in two canvases sharing one zoom, with the frame, viewing
// exposure, look, preview LUT, zoom and (for H.265) white-balance controls.
// Every control writes the model and asks it for a render. Closing only clears
// the model's showPreview; the sheet closes itself whenever that turns false.
#include "AppModel.hpp"
#include "ZoomCanvas.hpp"

#include <QDialog>

class QComboBox;
class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace kq {

class ElidedLabel;
class SegmentedPicker;
class Spinner;
class Stepper;

class PreviewSheet : public QDialog {
public:
    explicit PreviewSheet(AppModel& model, QWidget* parent = nullptr);
    // 1500 × 860 where the window is as large.
    QSize sizeHint() const override { return {1500, 860}; }
    ZoomState& zoom() { return zoom_; }

    // The captions under the two pictures.
    static std::string beforeSub(const AppModel& model, const PreviewResult& result);
    static std::string afterSub(const AppModel& model, const PreviewResult& result);

protected:
    void reject() override;

private:
    struct Pane {
        QLabel* title;
        QLabel* sub;
        ZoomCanvas* canvas;
    };
    Pane makePane(QWidget* parent);
    QWidget* makeControls();
    QWidget* makeWhiteBalance();
    void refresh();
    void showPictures();
    bool isH265() const;
    void setKelvin(double kelvin);
    void setTint(double tint);

    AppModel& model_;
    ZoomState zoom_;
    std::string seenKey_;
    const uint8_t* shownBefore_ = nullptr;
    const uint8_t* shownAfter_ = nullptr;
    double dimTarget_ = 1;

    ElidedLabel* name_;
    QLabel* after_;
    Spinner* busy_;
    QPushButton* close_;
    QStackedWidget* picture_;
    QWidget* panes_;
    QGraphicsOpacityEffect* dim_;
    Spinner* staleBusy_;
    Pane before_{};
    Pane converted_{};
    QLabel* errorSymbol_;
    QLabel* error_;
    Spinner* rendering_;
    QLabel* renderingText_;

    QWidget* wbRow_;
    QLabel* wbTitle_;
    QLabel* tempTitle_;
    QSlider* kelvin_;
    QLabel* kelvinText_;
    QLabel* tintTitle_;
    QSlider* tint_;
    QLabel* tintText_;
    QPushButton* asShot_;

    Stepper* frame_;
    Stepper* exposure_;
    SegmentedPicker* look_;
    QWidget* lutGroup_;
    QLabel* lutTitle_;
    QComboBox* lut_;
    QToolButton* addLUT_;
    QLabel* zoomTitle_;
    SegmentedPicker* zoomPicker_;
    QLabel* dragHint_;
};

} // namespace kq
