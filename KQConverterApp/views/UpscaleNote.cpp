/*
 * Shows an orange warning when selected clips are narrower than the chosen output, and hides
 * itself otherwise. Each model change makes refresh() read the selection and the target again and
 * pass them to warning(), which depends on its arguments alone.
 */
#include "UpscaleNote.hpp"

#include "Follow.hpp"
#include "Looks.hpp"

#include "loc/L10n.hpp"

namespace kq {

UpscaleNote::UpscaleNote(AppModel& model, std::function<OutputResolution()> resolution, QWidget* parent)
    : SymbolLabel(styledFont(QFont(), TextStyle::caption), true, parent), model_(model),
      resolution_(std::move(resolution)) {
    setObjectName("upscaleNote");
    followModel(this, model_, [this] { refresh(); });
    refresh();
}

std::optional<std::string> UpscaleNote::warning(const std::vector<QueueItem>& items, OutputResolution resolution) {
    const int target = resolution.size().first;  // 0 for the source's own size: never an upscale
    int count = 0;
    const ClipInfo* first = nullptr;
    for (const QueueItem& item : items) {
        // The 16 pixels are a tolerance. For a target 3840 wide, a clip of 3824 passes and one of
        // 3823 is counted.
        if (item.clip.activeWidth() + 16 >= target) continue;
        if (!first) first = &item.clip;
        ++count;
    }
    // The text gives the number of clips found but the resolution of the first one only.
    if (!first) return std::nullopt;
    return L("res.upscale", {count, first->resolutionLabel(), resolution.label()});
}

void UpscaleNote::refresh() {
    const auto note = warning(model_.selectedItems(), resolution_());
    setVisible(note.has_value());
    set(Symbol::upscale, note ? qs(*note) : QString(), systemOrange);
}

} // namespace kq
