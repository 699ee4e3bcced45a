#pragma once
// The RAW recompression settings pane: profiles, output container and RED
// exposure, resolution, compression levels with their data rates, noise
// reduction, speed and benchmark, and the expected size of every clip it
// applies to. Every control writes the model at once.
#include "AppModel.hpp"
#include "Controls.hpp"

#include <QAbstractButton>

#include <string>
#include <vector>

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QPushButton;
class QSlider;
class QToolButton;

namespace kq {

class SectionLabel;

// A selectable tile of a compression level: a bold title over a caption.
class LevelTile : public QAbstractButton {
public:
    explicit LevelTile(QWidget* parent = nullptr);
    void setContent(const QString& title, const QString& sub, bool selected);
    QString sub() const { return sub_; }
    bool isSelected() const { return selected_; }
    // 96 × 50, wider where a caption needs it.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont titleFont() const;
    QFont subFont() const;
    QString sub_;
    bool selected_ = false;
};

class RawView : public PaneScroll {
public:
    explicit RawView(AppModel& model, QWidget* parent = nullptr);

private:
    struct SliderRow {
        QLabel* name;
        QSlider* slider;
        QLabel* value;
    };
    SliderRow addSlider(QVBoxLayout* into, const char* name, Published<double>& value);
    void refresh();
    void refreshProfiles();
    void refreshTiles(const std::vector<QueueItem>& selected);
    void refreshClips(const std::vector<QueueItem>& selected);

    AppModel& model_;

    SectionLabel* profilesHeading_;
    QToolButton* profileMenu_;
    QLineEdit* profileName_;
    QPushButton* saveProfile_;
    QLabel* profileNote_;
    std::vector<std::string> shownProfiles_;  // what the menu was built from

    SectionLabel* containerHeading_;
    SegmentedPicker* container_;
    QCheckBox* matchRed_;
    QCheckBox* matchGain_;
    QDoubleSpinBox* redEV_;
    QLabel* redEVLabel_;
    QLabel* forceRedNote_;
    QLabel* gainNote_;

    SectionLabel* resolutionHeading_;
    SegmentedPicker* resolution_;
    QLabel* resolutionNote_;

    SectionLabel* compressionHeading_;
    SegmentedPicker* kind_;
    std::vector<LevelTile*> qualityTiles_;
    std::vector<LevelTile*> ratioTiles_;
    QLabel* ratioNote_;

    SectionLabel* nrHeading_;
    QCheckBox* nrEnabled_;
    QWidget* nrSliders_;
    SliderRow spatial_;
    SliderRow temporal_;
    QLabel* nrNote_;
    QCheckBox* chromaNR_;
    QLabel* chromaNote_;

    SectionLabel* performanceHeading_;
    QLabel* speedTitle_;
    SegmentedPicker* speed_;
    QLabel* speedNote_;
    QPushButton* benchmark_;
    QLabel* benchmarkResult_;
    QLabel* eta_;

    SectionLabel* perClipHeading_;
    QWidget* clips_;
    std::vector<std::string> shownClips_;  // the lines the rows were built from
};

} // namespace kq
