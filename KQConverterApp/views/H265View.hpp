#pragma once
// The settings pane of the H.265 work mode: profiles, bit rate, audio,
// resolution, colour space and look, exposure, the per-clip white balance,
// highlights, noise reduction and sharpening. Every control writes the model at
// once; the pane keeps no copy of the settings.
#include "AppModel.hpp"

#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace kq {

class SegmentedPicker;
class SymbolLabel;

class SectionLabel;

class H265View : public QScrollArea {
public:
    class SliderRow;
    class WhiteBalanceSection;

    explicit H265View(AppModel& model, QWidget* parent = nullptr);
    ~H265View() override;

    // Why developed frames cannot be decoded; none while they can. The encoder
    // warning shows it. Tests put their own in place.
    static std::function<std::optional<std::string>()> decoderProblem;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildLeftColumn();
    QWidget* buildRightColumn();
    // A section headed by the title, added to the column; returns its rows.
    QVBoxLayout* section(QVBoxLayout* column, const char* titleKey, int spacing);
    QLabel* note(const char* key);
    QLabel* rowLabel(const char* key);
    SliderRow* sliderRow(QVBoxLayout* rows, const char* key, const char* name, double low, double high, double step,
                         const char* format, double H265Settings::*field);
    // The space the chosen look expects, from its file name; Rec.709 when it is not listed.
    OutputColorSpace guessedInput() const;
    void refresh();
    void refreshProfiles();
    void refreshLooks();
    void commitBitrate();

    AppModel& model_;
    // Texts looked up again on every refresh, so a change of language shows at once.
    std::vector<std::function<void()>> texts_;

    QToolButton* loadProfile_ = nullptr;
    QLineEdit* profileName_ = nullptr;
    QPushButton* saveProfile_ = nullptr;
    QMenu* deleteProfile_ = nullptr;  // kept across rebuilds of the load menu
    std::vector<std::pair<std::string, std::string>> menuProfiles_;  // id, name as last listed

    SymbolLabel* decoderWarning_ = nullptr;
    QLineEdit* bitrate_ = nullptr;
    SegmentedPicker* audio_ = nullptr;
    SegmentedPicker* resolution_ = nullptr;

    QWidget* colorSection_ = nullptr;
    SegmentedPicker* colorSpace_ = nullptr;
    QLabel* lookNo_ = nullptr;
    QWidget* lookRow_ = nullptr;
    QComboBox* look_ = nullptr;
    QWidget* lookInputRow_ = nullptr;
    SegmentedPicker* lookInput_ = nullptr;
    QLabel* lookYes_ = nullptr;

    SegmentedPicker* exposureMode_ = nullptr;
    QCheckBox* compensateShutter_ = nullptr;

    WhiteBalanceSection* whiteBalance_ = nullptr;
    SliderRow* exposureEV_ = nullptr;
    SegmentedPicker* rolloff_ = nullptr;
    SegmentedPicker* contrast_ = nullptr;
    QCheckBox* chromaNR_ = nullptr;
    SliderRow* nrSpatial_ = nullptr;
    SliderRow* nrTemporal_ = nullptr;
    SliderRow* sharpenAmount_ = nullptr;
    SliderRow* sharpenRadius_ = nullptr;
    SliderRow* sharpenThreshold_ = nullptr;
};

// A slider row: the label in a 150-point column, a slider over the range in
// steps, and the value in a 64-point column, formatted printf style.
class H265View::SliderRow : public QWidget {
public:
    SliderRow(const QString& name, double low, double high, double step, std::string format,
              QWidget* parent = nullptr);
    void setLabel(const QString& text);
    // Shows the value (the slider at the nearest step) without announcing a move.
    void display(double value);
    QSlider* slider() const { return slider_; }
    QLabel* valueLabel() const { return value_; }
    // Runs with the new value whenever the user moves the slider.
    std::function<void(double)> onMove;

private:
    double valueAt(int position) const;
    double low_;
    double step_;
    std::string format_;
    QLabel* label_;
    QSlider* slider_;
    QLabel* value_;
};

// Each clip's white balance for the H.265 export: the selected clips, or every
// queued clip when nothing is selected, take the temperature or tint that moves.
class H265View::WhiteBalanceSection : public QWidget {
public:
    explicit WhiteBalanceSection(AppModel& model, QWidget* parent = nullptr);
    void refresh();

private:
    std::vector<Path> targets() const;

    AppModel& model_;
    SectionLabel* heading_;
    QLabel* targetsNote_;
    SliderRow* temperature_;
    SliderRow* tint_;
    QPushButton* asShot_;
    QLabel* sourceNote_;
};

} // namespace kq
