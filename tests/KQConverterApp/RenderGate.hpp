#pragma once
// A renderer for the model's sheet and viewer that holds every render until the
// test lets it through, and records what it was asked.
#include "AppModel.hpp"

#include "container/KQError.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kq::test {

// A renderer that holds every render until it is let through, and records what it was asked.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::vector<PreviewRenderer::Request> calls;
    std::optional<std::string> failWith;  // set through fail()
    int64_t beforeBytes = 4000;
    int64_t afterBytes = 1000;

    PreviewRenderer::Render renderer() {
        return [this](const PreviewRenderer::Request& r) {
            std::unique_lock lock(mutex);
            calls.push_back(r);
            cv.wait(lock, [this] { return open; });
            if (failWith) throw KQError::invalid(*failWith);
            PreviewResult result;
            result.after.width = 8;
            result.after.height = 4;
            result.after.pixels.assign(8 * 4 * 4, uint8_t(r.frame));
            result.before = result.after;
            result.frame = r.frame;
            result.beforeBytes = beforeBytes;
            result.afterBytes = afterBytes;
            return result;
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    PreviewRenderer::Request last() {
        std::lock_guard lock(mutex);
        return calls.back();
    }
    void fail(std::string detail) {
        std::lock_guard lock(mutex);
        failWith = std::move(detail);
    }
    // Lets renders through; false holds the next ones again.
    void release(bool keepOpen = true) {
        {
            std::lock_guard lock(mutex);
            open = keepOpen;
        }
        cv.notify_all();
    }
};

} // namespace kq::test
