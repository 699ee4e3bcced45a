#pragma once
// The renders of the before/after sheet and of the viewer: which render a queue
// item needs (its key) and the renders themselves, one at a time per surface on
// a thread of their own, requests made meanwhile collapsing into one render of
// the newest key. What they show lives in the model, where the views read it.
#include "QueueItem.hpp"
#include "Timer.hpp"

#include "develop/H265Settings.hpp"
#include "raw/Preview.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace kq {

class AppModel;

class PreviewRenderer {
public:
    // Everything a render reads, taken on the main thread when it starts.
    struct Request {
        enum class Mode { raw, rewrap, h265 };
        Mode mode = Mode::raw;
        bool viewer = false;  // the viewer wants the converted look alone
        ClipInfo clip;
        int frame = 0;
        double ev = 0;
        PreviewLook look = PreviewLook::log;
        std::optional<Path> lut;      // handed to the RAW and rewrap renders
        std::optional<Path> h265LUT;  // loaded for the H.265 render when it applies
        RawSettings raw;
        RawFlavor rewrapTarget = RawFlavor::r3dne;
        bool sidecar = false;
        std::optional<Path> templateURL;
        H265Settings h265;
    };
    // Runs on a render thread. The viewer shows the result's after image.
    using Render = std::function<PreviewResult(const Request&)>;
    static PreviewResult renderStill(const Request& request);

    explicit PreviewRenderer(AppModel& model) : model_(model) {}
    PreviewRenderer(const PreviewRenderer&) = delete;
    PreviewRenderer& operator=(const PreviewRenderer&) = delete;

    Render render = &PreviewRenderer::renderStill;

    // Modes and keys. A key names every input of the item's render, so equal
    // keys give equal pictures.
    bool previewIsRewrap(const QueueItem& item) const;
    bool previewIsH265(const QueueItem& item) const;
    std::string renderKey(const QueueItem& item, int frame, double ev) const;
    std::string previewKey() const;
    int viewerFrame() const;
    std::string viewerKey() const;
    // The sheet shows a picture of other inputs than its controls now say.
    bool previewIsStale() const;

    // The sheet: renders its key unless it has its answer, or queues it behind the render in flight.
    void renderPreview();
    // After a sheet render: the newest request, if any, while the sheet is shown.
    void renderPendingPreview();
    // Debounced request while the sheet is shown; a new one replaces the earlier.
    void schedulePreview(double delay);

    // The viewer: as the sheet, and deferred while a batch runs.
    void renderViewer();
    void viewerDone(const std::string& key);
    void scheduleViewer(double delay);
    // A batch or automatic item ended: a viewer request it held back renders now.
    void runEnded();

    bool previewPending = false;
    std::optional<std::string> renderingKey;
    bool viewerPending = false;
    std::optional<std::string> viewerRendering;
    std::optional<std::string> viewerRendered;

private:
    Request request(const QueueItem& item, int frame, double ev, bool viewer) const;
    // Renders on a thread of the model's; the answer comes back on the main thread.
    void start(Request request, std::function<void(PreviewResult)> done,
               std::function<void(std::exception_ptr)> failed);
    void sheetDone(const std::string& key);

    AppModel& model_;
    Timer* scheduled_ = nullptr;
    Timer* viewerScheduled_ = nullptr;
};

} // namespace kq
