/*
 * Decides when progress may be shown and estimates how long work takes. The throttle holds back
 * reports that follow too closely, the meter turns frame counts into a smoothed speed, and the
 * time model predicts seconds from bytes. The model loads its sums from the defaults store, or
 * starts from a prior, and writes them back after each accepted item, so predictions improve from
 * run to run.
 */
#include "QueueETA.hpp"

#include "AppModel.hpp"
#include "platform/Defaults.hpp"

#include <algorithm>
#include <cctype>

namespace kq {

UIThrottle& UIThrottle::shared() {
    static UIThrottle throttle;
    return throttle;
}

bool UIThrottle::ready(const std::filesystem::path& clip, bool final, SteadyClock::time_point now) {
    std::lock_guard guard(lock_);
    if (!final) {
        auto it = last_.find(clip);
        // A refused report leaves the stored time alone. Reports at 0, 0.1 and 0.2 s therefore
        // pass, wait and pass.
        if (it != last_.end() && std::chrono::duration<double>(now - it->second).count() < interval) return false;
    }
    last_[clip] = now;
    // Bounded without bookkeeping: past the limit only the newest clip is kept.
    if (last_.size() > maxEntries) last_ = {{clip, now}};
    return true;
}

size_t UIThrottle::size() const {
    std::lock_guard guard(lock_);
    return last_.size();
}

void RateMeter::update(int n, SteadyClock::time_point now) {
    done = n;
    if (!lastT) {
        lastT = now;
        lastDone = n;
        return;
    }
    double elapsed = std::chrono::duration<double>(now - *lastT).count();
    // The window stays open when it is short or no frame was finished, so a stall counts in the
    // next rate.
    if (elapsed < 1.0 || lastDone >= n) return;
    double rate = (n - lastDone) / elapsed;
    // The first rate is taken whole. Later, 24 frames in 1.2 s give 20, which moves a speed of 30
    // to 27.
    fps = fps == 0 ? rate : 0.3 * rate + 0.7 * fps;
    lastT = now;
    lastDone = n;
}

void RateMeter::restartWindow(SteadyClock::time_point now) {
    lastT = now;
    lastDone = done;
}

// No source and staged gives "-||r||s". Stored fits are found by this text, so a changed layout
// would lose them.
std::string QueueTimeModel::kindKey(const std::optional<WatchFolder>& source, bool staged) {
    std::string id = "-";
    if (source) {
        id = source->id;
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    }
    std::string key = id + "|";
    if (source && source->backupEnabled) key += "b";
    key += "|";
    if (!source) key += "r";
    else if (source->rawEnabled) key += "r" + source->profileName;
    key += "|";
    if (source && source->proxyEnabled) key += "p" + source->proxyProfileName.value_or("");
    key += "|";
    if (staged) key += "s";
    return key;
}

QueueTimeModel::QueueTimeModel(const std::optional<WatchFolder>& source, bool staged) : key(kindKey(source, staged)) {
    if (auto stored = Defaults::standard().data(defaultsKey); stored && stored->is_object()) {
        auto it = stored->find(key);
        // Anything but five numbers falls through to the prior. Their order must match the array
        // written by record.
        if (it != stored->end() && it->is_array() && it->size() == 5 &&
            std::all_of(it->begin(), it->end(), [](const auto& v) { return v.is_number(); })) {
            const auto& v = *it;
            n = v[0].get<double>();
            sx = v[1].get<double>();
            sy = v[2].get<double>();
            sxx = v[3].get<double>();
            sxy = v[4].get<double>();
            return;
        }
    }
    double c = 0;
    if (source && source->backupEnabled) c += 2.5;
    if (!source || source->rawEnabled) c += 4;
    if (source && source->proxyEnabled) c += 4;
    // Backup alone would give 2.5 and is raised to 4; all three steps give 10.5.
    c = std::max(c, 4.0);
    // Two pseudo-samples on seconds = 3 + c × gigabytes, at 0.1 GB and 2 GB.
    double y1 = 3 + 0.1 * c, y2 = 3 + 2 * c;
    // With c = 4 the samples are 3.4 s and 11 s, and predict gets back slope 4 and intercept 3, so
    // 1 GB takes 7 s.
    n = 2;
    sx = 2.1;
    sxx = 4.01;
    sy = y1 + y2;
    sxy = 0.1 * y1 + 2 * y2;
}

void QueueTimeModel::record(uint64_t bytes, double seconds) {
    // Written as a negated range so that NaN is turned away too.
    if (!(seconds > 0.2 && seconds < 21600)) return;
    double x = double(bytes) / 1e9, y = seconds;
    constexpr double decay = 0.985;
    // All five sums must fade by the same factor, or they no longer describe one line.
    n = decay * n + 1;
    sx = decay * sx + x;
    sy = decay * sy + y;
    sxx = decay * sxx + x * x;
    sxy = decay * sxy + x * y;
    // Unstored, the fit still serves this run; only learning across launches is lost.
    persist(defaultsKey, [&] {
        Defaults::standard().update(defaultsKey, [&](std::optional<Defaults::Json> all) {
            // Updates one entry within the whole object, which keeps the fits of other kinds.
            if (!all || !all->is_object()) all = Defaults::Json::object();
            (*all)[key] = Defaults::Json::array({n, sx, sy, sxx, sxy});
            return all;
        });
    });
}

double QueueTimeModel::predict(uint64_t bytes) const {
    double x = double(bytes) / 1e9;
    double det = n * sxx - sx * sx;
    // The determinant is near zero when all sizes are alike and no line can be fitted.
    if (n > 0 && det > 1e-9) {
        double slope = (n * sxy - sx * sy) / det;
        // A line that falls with size is rejected in favour of the average seconds per gigabyte,
        // or 5 when no bytes were recorded.
        if (slope > 0) {
            double intercept = std::clamp((sy - sx * slope) / n, 0.0, 30.0);
            return intercept + slope * x;
        }
    }
    double rate = sx > 0 ? sy / sx : 5.0;
    return rate * double(bytes) / 1e9;
}

} // namespace kq
