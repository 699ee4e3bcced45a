// The model's side of the before/after sheet and the viewer: which render a
// queue item needs, when it starts, and the LUT library offered to both.
#include "AppModel.hpp"

#include "develop/H265Preview.hpp"
#include "develop/Lut3D.hpp"
#include "loc/KQDebug.hpp"
#include "platform/Defaults.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kq {

namespace {

// The shortest text that reads back as the same double, always with a
// fractional part, so that 2 and 2.0 give one key.
std::string shortestDecimal(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string pathOrDash(const std::optional<Path>& url) { return url ? url->string() : "-"; }

std::string modeName(RawCompression mode) {
    return std::string(mode.isCQ() ? "constantQuality(" : "constantBitrate(") + std::to_string(mode.value()) + ")";
}

std::string description(const RawSettings& settings) { return nlohmann::ordered_json(settings).dump(); }
std::string description(const H265Settings& settings) { return nlohmann::ordered_json(settings).dump(); }

} // namespace

// ----- Modes and keys -----

bool AppModel::previewIsRewrap(const QueueItem& item) const { return tab() == Tab::rewrap && !item.isAuto(); }

bool AppModel::previewIsH265(const QueueItem& item) const { return tab() == Tab::h265 && !item.isAuto(); }

std::string AppModel::renderKey(const QueueItem& item, int frame, double ev) const {
    std::string key = std::string(rawValue(tab())) + "|" + item.clip.url.string() + "|" + std::to_string(frame) +
                      "|" + shortestDecimal(ev) + "|" + std::string(previewLook().rawValue()) + "|" +
                      pathOrDash(previewLUT_) + "|";
    if (previewIsH265(item)) return key + description(h265Settings(item.clip));
    if (previewIsRewrap(item))
        return key + std::string(rewrapTarget() == RawFlavor::r3dne ? "r3dne" : "nraw") + "|" +
               (rewrapMatchRedExposure() ? "true" : "false") + "|" + (rewrapForceRed() ? "true" : "false") + "|" +
               pathOrDash(templateURL());
    return key + description(item.autoSettings.value_or(rawSettings()));
}

std::string AppModel::previewKey() const {
    return previewItem() ? renderKey(*previewItem(), previewFrame(), previewEV()) : std::string();
}

int AppModel::viewerFrame() const { return viewerItem() ? std::max(0, viewerItem()->clip.frameCount / 2) : 0; }

std::string AppModel::viewerKey() const {
    return viewerItem() ? renderKey(*viewerItem(), viewerFrame(), 0.0) : std::string();
}

bool AppModel::previewIsStale() const {
    return preview() && !previewError() && (!renderedKey() || *renderedKey() != previewKey());
}

// Everything a render reads, taken on the main thread when it starts.
AppModel::RenderRequest AppModel::renderRequest(const QueueItem& item, int frame, double ev, bool viewer) const {
    RenderRequest r;
    r.mode = previewIsH265(item)     ? RenderRequest::Mode::h265
             : previewIsRewrap(item) ? RenderRequest::Mode::rewrap
                                     : RenderRequest::Mode::raw;
    r.viewer = viewer;
    r.clip = item.clip;
    r.frame = frame;
    r.ev = ev;
    r.look = previewLook();
    r.lut = previewLUT_;
    r.raw = item.autoSettings.value_or(rawSettings());
    r.rewrapTarget = rewrapTarget();
    r.sidecar = rewrapMatchRedExposure();
    r.templateURL = templateURL();
    r.h265 = h265Settings(item.clip);
    // Only an N-Log export viewed as Rec.709 goes through the chosen N-RAW LUT.
    if (r.h265.colorSpace == OutputColorSpace::nlog && r.look == PreviewLook::rec709) r.h265LUT = previewLUT_;
    return r;
}

PreviewResult AppModel::renderStill(const RenderRequest& r) {
    switch (r.mode) {
    case RenderRequest::Mode::raw: return Preview::render(r.clip, r.frame, r.raw, r.ev, r.look, r.lut);
    case RenderRequest::Mode::rewrap:
        // Rewrap batches always force RED metadata, so the preview shows the same.
        return Preview::renderRewrap(r.clip, r.frame, r.rewrapTarget, r.sidecar, r.templateURL, true, r.ev, r.look,
                                     r.lut);
    case RenderRequest::Mode::h265: break;
    }
    std::shared_ptr<const Lut3D> lut;
    if (r.h265LUT) {
        try {
            lut = Lut3D::load(*r.h265LUT);
        } catch (...) {
            lut.reset();  // an unreadable LUT renders without one
        }
    }
    const bool rec709 = r.look == PreviewLook::rec709;
    if (!r.viewer) return H265Preview::render(r.clip, r.frame, r.h265, r.ev, rec709, lut.get());
    PreviewResult result;
    result.after = H265Preview::renderLook(r.clip, r.frame, r.h265, r.ev, rec709, lut.get());
    result.frame = r.frame;
    return result;
}

// ----- The sheet -----

void AppModel::openPreview(const QueueItem& item) {
    refreshLUTs();
    if (!previewItem() || previewItem()->clip.url != item.clip.url) {
        previewItem.set(item);
        preview.set(std::nullopt);
        previewError.set(std::nullopt);
        previewFrame.set(std::max(0, item.clip.frameCount / 2));
    }
    showPreview.set(true);
    if (renderedKey() != previewKey()) {
        // The sheet opens on its placeholder rather than on a picture of other settings.
        preview.set(std::nullopt);
        previewError.set(std::nullopt);
    }
    renderPreview();
}

void AppModel::renderPreview() {
    if (!previewItem()) return;
    if (isRunning()) {
        previewError.set(L("preview.busyConverting"));
        return;
    }
    const std::string key = previewKey();
    if (previewBusy()) {
        if (renderingKey != key) previewPending = true;
        return;
    }
    if (renderedKey() == key && (preview() || previewError())) return;
    previewPending = false;
    renderingKey = key;
    RenderRequest request = renderRequest(*previewItem(), previewFrame(), previewEV(), false);
    previewBusy.set(true);
    const std::string mode = modeName(request.raw.mode);
    KQDebug::log("preview start mode=" + mode + " frame=" + std::to_string(previewFrame()) +
                 " h265=" + (request.mode == RenderRequest::Mode::h265 ? "true" : "false") +
                 " rewrap=" + (request.mode == RenderRequest::Mode::rewrap ? "true" : "false"));
    spawn([this, request = std::move(request), key, mode, render = renderer] {
        auto onMain = [this](auto f) { QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection); };
        try {
            PreviewResult result = render(request);
            KQDebug::log("preview done mode=" + mode + " after=" + std::to_string(result.afterBytes));
            onMain([this, result = std::move(result), key]() mutable {
                preview.set(std::move(result));
                previewError.set(std::nullopt);
                renderedKey.set(key);
                previewBusy.set(false);
                renderPendingPreview();
            });
        } catch (...) {
            onMain([this, error = std::current_exception(), key] {
                previewError.set(describe(error));
                renderedKey.set(key);
                previewBusy.set(false);
                renderPendingPreview();
            });
        }
    });
}

void AppModel::renderPendingPreview() {
    renderingKey.reset();
    if (!showPreview()) {
        previewPending = false;
        return;
    }
    if (previewPending) {
        previewPending = false;
        renderPreview();
    } else if (renderedKey() != previewKey()) {
        renderPreview();
    }
}

namespace {

// A single-shot timer on the main thread; starting it again cancels the earlier request.
void debounce(Timer*& timer, QObject* owner, std::function<void()> action, double delay) {
    if (!timer) timer = new Timer(owner, std::move(action));
    timer->start(std::chrono::milliseconds(std::max(0L, std::lround(delay * 1000))));
}

} // namespace

void AppModel::schedulePreview(double delay) {
    if (!showPreview()) return;
    debounce(scheduled_, this, [this] { renderPreview(); }, delay);
}

// ----- The viewer -----

void AppModel::followSelection() {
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
    if (!candidate) {
        viewerItem.set(std::nullopt);
        viewerImage.set(std::nullopt);
        viewerError.set(std::nullopt);
        return;
    }
    if (viewerItem() && viewerItem()->id() == candidate->id()) return;
    viewerItem.set(std::move(candidate));
    viewerImage.set(std::nullopt);
    viewerError.set(std::nullopt);
}

void AppModel::scheduleViewer(double delay) {
    debounce(viewerScheduled_, this, [this] { renderViewer(); }, delay);
}

void AppModel::renderViewer() {
    if (!viewerItem()) return;
    if (isRunning()) {
        viewerPending = true;  // the end of the batch asks again
        return;
    }
    const std::string key = viewerKey();
    if (viewerBusy()) {
        if (viewerRendering != key) viewerPending = true;
        return;
    }
    if (viewerRendered == key && (viewerImage() || viewerError())) return;
    viewerPending = false;
    viewerRendering = key;
    RenderRequest request = renderRequest(*viewerItem(), viewerFrame(), 0.0, true);
    viewerBusy.set(true);
    spawn([this, request = std::move(request), key, render = renderer] {
        auto onMain = [this](auto f) { QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection); };
        try {
            PreviewResult result = render(request);
            onMain([this, image = std::move(result.after), key]() mutable {
                viewerImage.set(std::move(image));
                viewerError.set(std::nullopt);
                viewerDone(key);
            });
        } catch (...) {
            onMain([this, error = std::current_exception(), key] {
                viewerError.set(describe(error));
                viewerDone(key);
            });
        }
    });
}

void AppModel::viewerDone(const std::string& key) {
    viewerRendered = key;
    viewerBusy.set(false);
    viewerRendering.reset();
    if (!viewerPending && viewerKey() == key) return;
    viewerPending = false;
    renderViewer();
}

// ----- The LUT library -----

void AppModel::setPreviewLUT(std::optional<Path> lut) {
    announce();
    previewLUT_ = std::move(lut);
    const std::string stored = previewLUT_ ? previewLUT_->filename().string() : "-";
    persist("kq.preview.lut", [&] { Defaults::standard().setText("kq.preview.lut", stored); });
}

void AppModel::refreshLUTs() {
    previewLUTs.set(Lut3D::available());
    const std::vector<Path>& listed = previewLUTs();
    if (previewLUT_ && std::find(listed.begin(), listed.end(), *previewLUT_) != listed.end()) return;
    const std::optional<std::string> stored = Defaults::standard().text("kq.preview.lut");
    if (stored == "-") {
        setPreviewLUT(std::nullopt);
        return;
    }
    auto chosen = listed.end();
    if (stored)
        chosen = std::find_if(listed.begin(), listed.end(),
                              [&](const Path& url) { return url.filename().string() == *stored; });
    if (chosen == listed.end()) chosen = std::find_if(listed.begin(), listed.end(), Lut3D::isNikonOfficial);
    setPreviewLUT(chosen == listed.end() ? std::nullopt : std::optional<Path>(*chosen));
}

void AppModel::importLUTs(const std::vector<Path>& chosen) {
    if (chosen.empty()) return;
    Lut3D::importFiles(chosen);
    previewLUTs.set(Lut3D::available());
    for (const Path& url : previewLUTs()) {
        const bool picked = std::any_of(chosen.begin(), chosen.end(),
                                        [&](const Path& c) { return c.filename() == url.filename(); });
        if (picked) {
            setPreviewLUT(url);
            break;
        }
    }
    renderPreview();
}

void AppModel::importLookLUT(const std::vector<Path>& chosen) {
    if (chosen.empty()) return;
    Lut3D::importFiles(chosen);
    previewLUTs.set(Lut3D::available());
    const std::vector<Path>& listed = previewLUTs();
    for (const Path& c : chosen) {
        const bool present = std::any_of(listed.begin(), listed.end(),
                                         [&](const Path& url) { return url.filename() == c.filename(); });
        if (present) {
            H265Settings& settings = h265.edit();
            settings.lookLUT = c.filename().string();
            settings.lookInput.reset();
            return;
        }
    }
}

} // namespace kq
