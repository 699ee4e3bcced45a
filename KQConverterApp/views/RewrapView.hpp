#pragma once
// The rewrap settings pane: the direction between N-RAW and R3D NE, the RED
// exposure sidecar of R3D NE outputs, what a rewrap keeps, how a rewrapped clip
// grades, and the window's log.
#include "AppModel.hpp"
#include "Controls.hpp"

#include <array>

class QCheckBox;

namespace kq {

class SectionLabel;
class SymbolLabel;

class RewrapView : public PaneScroll {
public:
    explicit RewrapView(AppModel& model, QWidget* parent = nullptr);

private:
    void refresh();

    AppModel& model_;
    SectionLabel* directionHeading_;
    SegmentedPicker* direction_;
    QCheckBox* matchRed_;
    QLabel* forceRedNote_;
    SectionLabel* preservedHeading_;
    std::array<SymbolLabel*, 4> preserved_;
    SectionLabel* gradingHeading_;
    QLabel* gradingNote_;
};

} // namespace kq
