// The model's side of the before/after sheet and the viewer: the item each one
// shows, and the LUT library offered to both. Their renders are PreviewRenderer's.
#include "AppModel.hpp"

#include "develop/Lut3D.hpp"
#include "platform/Defaults.hpp"

#include <algorithm>

namespace kq {

// ----- The sheet -----

void AppModel::openPreview(const QueueItem& item) {
    // Comes first because the chosen LUT is part of the key compared below.
    refreshLUTs();
    // Reopening the same clip keeps the frame the user had chosen; another clip starts at its
    // middle frame, 50 of 101.
    if (!previewItem() || previewItem()->clip.url != item.clip.url) {
        previewItem.set(item);
        preview.set(std::nullopt);
        previewError.set(std::nullopt);
        previewFrame.set(std::max(0, item.clip.frameCount / 2));
    }
    showPreview.set(true);
    if (renderedKey() != previews.previewKey()) {
        // The sheet opens on its placeholder rather than on a picture of other settings.
        preview.set(std::nullopt);
        previewError.set(std::nullopt);
    }
    // Returns without work when the picture kept above already answers the current key.
    previews.renderPreview();
}

// ----- The viewer -----

void AppModel::followSelection() {
    // The order of choice is the first selected row in queue order, then the clip already shown if
    // it is still queued, then the first row. With rows A, B, C and a selection of C and B, the
    // viewer takes B.
    std::optional<QueueItem> candidate;
    for (const QueueItem& it : items())
        if (selection().count(it.id())) {
            candidate = it;
            break;
        }
    if (!candidate && viewerItem())
        for (const QueueItem& it : items())
            if (it.id() == viewerItem()->id()) {
                candidate = it;
                break;
            }
    if (!candidate && !items().empty()) candidate = items().front();
    // An empty queue clears the picture and error along with the item.
    if (!candidate) {
        viewerItem.set(std::nullopt);
        viewerImage.set(std::nullopt);
        viewerError.set(std::nullopt);
        return;
    }
    // The same clip keeps its picture, so changing the selection around it causes no flicker to
    // empty.
    if (viewerItem() && viewerItem()->id() == candidate->id()) return;
    viewerItem.set(std::move(candidate));
    viewerImage.set(std::nullopt);
    viewerError.set(std::nullopt);
}

// ----- The LUT library -----

void AppModel::setPreviewLUT(std::optional<Path> lut) {
    announce();
    previewLUT_ = std::move(lut);
    // Only the file name is stored. The dash records a deliberate choice of no LUT, which
    // refreshLUTs tells apart from nothing stored.
    const std::string stored = previewLUT_ ? previewLUT_->filename().string() : "-";
    persist("kq.preview.lut", [&] { Defaults::standard().setText("kq.preview.lut", stored); });
}

void AppModel::refreshLUTs() {
    previewLUTs.set(Lut3D::available());
    const std::vector<Path>& listed = previewLUTs();
    // A current choice that is still in the library wins over the stored one.
    if (previewLUT_ && std::find(listed.begin(), listed.end(), *previewLUT_) != listed.end()) return;
    const std::optional<std::string> stored = Defaults::standard().text("kq.preview.lut");
    // Tested before the search below, or the default LUT would replace the user's choice of none.
    if (stored == "-") {
        setPreviewLUT(std::nullopt);
        return;
    }
    auto chosen = listed.end();
    if (stored)
        chosen = std::find_if(listed.begin(), listed.end(),
                              [&](const Path& url) { return url.filename().string() == *stored; });
    // With no stored name, or one no longer listed, the first official Nikon LUT is taken, and
    // without one the preview uses none.
    if (chosen == listed.end()) chosen = std::find_if(listed.begin(), listed.end(), Lut3D::isNikonOfficial);
    setPreviewLUT(chosen == listed.end() ? std::nullopt : std::optional<Path>(*chosen));
}

void AppModel::importLUTs(const std::vector<Path>& chosen) {
    if (chosen.empty()) return;
    Lut3D::importFiles(chosen);
    previewLUTs.set(Lut3D::available());
    for (const Path& url : previewLUTs()) {
        // Compared by file name, since the library's path can differ from the one picked. With
        // several picks, the first in library order is chosen.
        const bool picked = std::any_of(chosen.begin(), chosen.end(),
                                        [&](const Path& c) { return c.filename() == url.filename(); });
        if (picked) {
            setPreviewLUT(url);
            break;
        }
    }
    previews.renderPreview();
}

void AppModel::importLookLUT(const std::vector<Path>& chosen) {
    if (chosen.empty()) return;
    Lut3D::importFiles(chosen);
    previewLUTs.set(Lut3D::available());
    const std::vector<Path>& listed = previewLUTs();
    // Here the order of the picks decides, unlike in importLUTs. If none of them reached the
    // library, the settings stay untouched.
    for (const Path& c : chosen) {
        const bool present = std::any_of(listed.begin(), listed.end(),
                                         [&](const Path& url) { return url.filename() == c.filename(); });
        if (present) {
            H265Settings& settings = h265.edit();
            settings.lookLUT = c.filename().string();
            // Cleared with the change of LUT, so the value set for the earlier one does not carry
            // over.
            settings.lookInput.reset();
            return;
        }
    }
}

} // namespace kq
