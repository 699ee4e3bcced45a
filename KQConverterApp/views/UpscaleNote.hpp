#pragma once
// The orange warning under an output-resolution choice: how many of the clips it
// applies to (the selection, or the whole queue) would be upscaled.
#include "AppModel.hpp"
#include "Controls.hpp"

#include <functional>
#include <optional>
#include <string>

namespace kq {

class UpscaleNote : public SymbolLabel {
public:
    // resolution gives the pane's current choice; it is read again at every change of the model.
    UpscaleNote(AppModel& model, std::function<OutputResolution()> resolution, QWidget* parent = nullptr);

    // The warning for these clips and this target; none when no clip is narrower than it.
    static std::optional<std::string> warning(const std::vector<QueueItem>& items, OutputResolution resolution);

private:
    void refresh();

    AppModel& model_;
    std::function<OutputResolution()> resolution_;
};

} // namespace kq
