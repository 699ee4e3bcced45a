/*
 * Turns the model's current choices into a text key and a Request, runs the render off the main
 * thread and brings the picture or error back into the model. The sheet and the viewer follow the
 * same path: compare the wanted key with the one answered and the one in flight, mark the surface
 * busy, start the render, then store the answer with its key. Each finishing function then looks
 * at the current key again and starts another render if the inputs have moved on. The busy flags
 * and keys are not locked, so these steps belong on the main thread; the render works from its own
 * copy of the inputs.
 */
#include "PreviewRenderer.hpp"

#include "AppModel.hpp"

#include "develop/H265Preview.hpp"
#include "develop/Lut3D.hpp"
#include "loc/KQDebug.hpp"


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
    // A whole number such as 2 prints as "2" and becomes "2.0". Text with a point or an exponent
    // stays as it is, and so do infinities and NaN.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string pathOrDash(const std::optional<Path>& url) { return url ? url->string() : "-"; }

std::string modeName(RawCompression mode) {
    return std::string(mode.isCQ() ? "constantQuality(" : "constantBitrate(") + std::to_string(mode.value()) + ")";
}

std::string description(const RawSettings& settings) { return nlohmann::ordered_json(settings).dump(); }
std::string description(const H265Settings& settings) { return nlohmann::ordered_json(settings).dump(); }

// A single-shot timer on the main thread; starting it again cancels the earlier request.
void debounce(Timer*& timer, QObject* owner, std::function<void()> action, double delay) {
    // The timer keeps the action of the first call; later calls only restart it, so a caller must
    // pass an equivalent action each time.
    if (!timer) timer = new Timer(owner, std::move(action));
    // A delay of 0.25 gives 250 ms, and a negative delay counts as zero.
    timer->start(std::chrono::milliseconds(std::max(0L, std::lround(delay * 1000))));
}

} // namespace

// ----- Modes and keys -----

bool PreviewRenderer::previewIsRewrap(const QueueItem& item) const {
    return model_.tab() == Tab::rewrap && !item.isAuto();
}

bool PreviewRenderer::previewIsH265(const QueueItem& item) const { return model_.tab() == Tab::h265 && !item.isAuto(); }

// Every input that can change the picture has to appear here. An input that request() reads but
// the key lacks would let a change pass as already rendered.
std::string PreviewRenderer::renderKey(const QueueItem& item, int frame, double ev) const {
    const AppModel& m = model_;
    std::string key = std::string(rawValue(m.tab())) + "|" + item.clip.url.string() + "|" + std::to_string(frame) +
                      "|" + shortestDecimal(ev) + "|" + std::string(m.previewLook().rawValue()) + "|" +
                      pathOrDash(m.previewLUT()) + "|";
    if (previewIsH265(item)) return key + description(m.h265Settings(item.clip));
    if (previewIsRewrap(item))
        return key + std::string(m.rewrapTarget() == RawFlavor::r3dne ? "r3dne" : "nraw") + "|" +
               (m.rewrapMatchRedExposure() ? "true" : "false") + "|" + (m.rewrapForceRed() ? "true" : "false") + "|" +
               pathOrDash(m.templateURL());
    // Automatic items land here on every tab, because both mode tests exclude them, and they use
    // their own settings instead of the model's.
    return key + description(item.autoSettings.value_or(m.rawSettings()));
}

std::string PreviewRenderer::previewKey() const {
    const AppModel& m = model_;
    return m.previewItem() ? renderKey(*m.previewItem(), m.previewFrame(), m.previewEV()) : std::string();
}

int PreviewRenderer::viewerFrame() const {
    // The middle of the clip: 101 frames give frame 50, and an empty clip gives 0.
    return model_.viewerItem() ? std::max(0, model_.viewerItem()->clip.frameCount / 2) : 0;
}

std::string PreviewRenderer::viewerKey() const {
    return model_.viewerItem() ? renderKey(*model_.viewerItem(), viewerFrame(), 0.0) : std::string();
}

bool PreviewRenderer::previewIsStale() const {
    const AppModel& m = model_;
    // With no picture, or with an error showing, nothing counts as stale. A picture without a
    // recorded key does.
    return m.preview() && !m.previewError() && (!m.renderedKey() || *m.renderedKey() != previewKey());
}

// Copies the inputs by value, so the render thread never has to read the model while the user goes
// on changing it.
PreviewRenderer::Request PreviewRenderer::request(const QueueItem& item, int frame, double ev, bool viewer) const {
    const AppModel& m = model_;
    Request r;
    r.mode = previewIsH265(item)     ? Request::Mode::h265
             : previewIsRewrap(item) ? Request::Mode::rewrap
                                     : Request::Mode::raw;
    r.viewer = viewer;
    r.clip = item.clip;
    r.frame = frame;
    r.ev = ev;
    r.look = m.previewLook();
    r.lut = m.previewLUT();
    // The same fallback as in renderKey; the two must agree, or a key would describe other
    // settings than those rendered.
    r.raw = item.autoSettings.value_or(m.rawSettings());
    r.rewrapTarget = m.rewrapTarget();
    r.sidecar = m.rewrapMatchRedExposure();
    r.templateURL = m.templateURL();
    r.h265 = m.h265Settings(item.clip);
    // Only an N-Log export viewed as Rec.709 goes through the chosen N-RAW LUT.
    if (r.h265.colorSpace == OutputColorSpace::nlog && r.look == PreviewLook::rec709) r.h265LUT = m.previewLUT();
    return r;
}

// Static and fed by the request alone, which lets it run on a render thread. The viewer flag
// matters for H.265 only; the other two modes render the same for both surfaces.
PreviewResult PreviewRenderer::renderStill(const Request& r) {
    switch (r.mode) {
    case Request::Mode::raw: return Preview::render(r.clip, r.frame, r.raw, r.ev, r.look, r.lut);
    case Request::Mode::rewrap:
        // Rewrap batches always force RED metadata, so the preview shows the same.
        return Preview::renderRewrap(r.clip, r.frame, r.rewrapTarget, r.sidecar, r.templateURL, true, r.ev, r.look,
                                     r.lut);
    case Request::Mode::h265: break;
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
    // The pointer may be null, meaning no LUT; the shared pointer above keeps the table alive
    // until the render returns.
    if (!r.viewer) return H265Preview::render(r.clip, r.frame, r.h265, r.ev, rec709, lut.get());
    PreviewResult result;
    result.after = H265Preview::renderLook(r.clip, r.frame, r.h265, r.ev, rec709, lut.get());
    result.frame = r.frame;
    return result;
}

void PreviewRenderer::start(Request request, std::function<void(PreviewResult)> done,
                            std::function<void(std::exception_ptr)> failed) {
    Background& background = model_.background_;
    // The job takes a copy of the render function, so replacing the member later does not affect a
    // render in flight. The background object is held by reference and must outlive the job.
    background.spawn([&background, render = render, request = std::move(request), done = std::move(done),
                      failed = std::move(failed)](JobControl&) {
        try {
            // The capture runs the render here, on the render thread, before post is called; done
            // is all that is left for the posted function. An exception from the render therefore
            // reaches the catch below.
            background.post([done, result = render(request)]() mutable { done(std::move(result)); });
        } catch (...) {
            background.post([failed, error = std::current_exception()] { failed(error); });
        }
    });
}

// ----- The sheet -----

void PreviewRenderer::renderPreview() {
    AppModel& m = model_;
    if (!m.previewItem()) return;
    if (m.isRunning()) {
        m.previewError.set(L("preview.busyConverting"));
        return;
    }
    const std::string key = previewKey();
    if (m.previewBusy()) {
        // A flag is enough, since the follow-up reads the controls afresh: ten changes during one
        // render lead to one more render, not ten.
        if (renderingKey != key) previewPending = true;
        return;
    }
    // An error counts as an answer too, so an input that failed is not tried again until its key
    // changes.
    if (m.renderedKey() == key && (m.preview() || m.previewError())) return;
    previewPending = false;
    renderingKey = key;
    Request r = request(*m.previewItem(), m.previewFrame(), m.previewEV(), false);
    m.previewBusy.set(true);
    const std::string mode = modeName(r.raw.mode);
    KQDebug::log("preview start mode=" + mode + " frame=" + std::to_string(m.previewFrame()) +
                 " h265=" + (r.mode == Request::Mode::h265 ? "true" : "false") +
                 " rewrap=" + (r.mode == Request::Mode::rewrap ? "true" : "false"));
    // The callbacks hold the key taken at the start, because the controls may say something else
    // by the time the answer arrives.
    start(
        std::move(r),
        [this, key, mode](PreviewResult result) {
            KQDebug::log("preview done mode=" + mode + " after=" + std::to_string(result.afterBytes));
            model_.preview.set(std::move(result));
            model_.previewError.set(std::nullopt);
            sheetDone(key);
        },
        [this, key](std::exception_ptr error) {
            model_.previewError.set(describe(error));  // the earlier picture stays
            sheetDone(key);
        });
}

void PreviewRenderer::sheetDone(const std::string& key) {
    // Runs after success and failure alike. Busy must be cleared before the last call, as
    // renderPreview only queues while it is set.
    model_.renderedKey.set(key);
    model_.previewBusy.set(false);
    renderPendingPreview();
}

void PreviewRenderer::renderPendingPreview() {
    renderingKey.reset();
    // A sheet closed during the render drops its queued request.
    if (!model_.showPreview()) {
        previewPending = false;
        return;
    }
    // If the controls went back to the rendered key meanwhile, renderPreview finds its answer
    // there and returns.
    if (previewPending) {
        previewPending = false;
        renderPreview();
    } else if (model_.renderedKey() != previewKey()) {
        // Catches inputs that changed without a request being made. The chain ends once the
        // rendered key equals the current one.
        renderPreview();
    }
}

void PreviewRenderer::schedulePreview(double delay) {
    if (!model_.showPreview()) return;
    debounce(scheduled_, &model_, [this] { renderPreview(); }, delay);
}

// ----- The viewer -----

void PreviewRenderer::scheduleViewer(double delay) {
    debounce(viewerScheduled_, &model_, [this] { renderViewer(); }, delay);
}

void PreviewRenderer::runEnded() {
    // The flag stays set until renderViewer really starts a render, so a run beginning within this
    // delay does not lose the request.
    if (viewerPending) scheduleViewer(0.25);
}

void PreviewRenderer::renderViewer() {
    AppModel& m = model_;
    if (!m.viewerItem()) return;
    if (m.isRunning()) {
        viewerPending = true;  // the end of the run asks again
        return;
    }
    const std::string key = viewerKey();
    if (m.viewerBusy()) {
        if (viewerRendering != key) viewerPending = true;
        return;
    }
    // As on the sheet, a failed key is kept as answered and not retried.
    if (viewerRendered == key && (m.viewerImage() || m.viewerError())) return;
    viewerPending = false;
    viewerRendering = key;
    m.viewerBusy.set(true);
    start(
        request(*m.viewerItem(), viewerFrame(), 0.0, true),
        [this, key](PreviewResult result) {
            model_.viewerImage.set(std::move(result.after));
            model_.viewerError.set(std::nullopt);
            viewerDone(key);
        },
        [this, key](std::exception_ptr error) {
            model_.viewerError.set(describe(error));  // the earlier picture stays
            viewerDone(key);
        });
}

void PreviewRenderer::viewerDone(const std::string& key) {
    viewerRendered = key;
    model_.viewerBusy.set(false);
    viewerRendering.reset();
    // Stops when nobody asked meanwhile and the inputs still match. Otherwise renderViewer
    // decides, and it returns at once if the key is answered or the viewer has no item.
    if (!viewerPending && viewerKey() == key) return;
    viewerPending = false;
    renderViewer();
}

} // namespace kq
