// The saved session: the manual queue, the selection, the work mode, the output
// folder and the settings of the three modes, stored as one JSON object under
// tavo.session a second after the model stops changing and again at quit.
#include "AppModel.hpp"

#include "loc/KQDebug.hpp"
#include "platform/Defaults.hpp"

#include <QString>

#include <exception>

namespace kq {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// JSON holds UTF-8 text, while a path on Linux is any bytes. A path that is not
// UTF-8 is written as U+0000, which no path contains, followed by its bytes in
// base64; every other path as it is.
std::string pathText(const Path& path) {
    const std::string& bytes = path.native();
    const QByteArray raw(bytes.data(), qsizetype(bytes.size()));
    if (QString::fromUtf8(raw).toUtf8() == raw) return bytes;
    return std::string(1, '\0') + raw.toBase64().toStdString();
}

Path pathFrom(const std::string& text) {
    if (text.empty() || text[0] != '\0') return Path(text);
    return Path(QByteArray::fromBase64(QByteArray(text.data() + 1, qsizetype(text.size() - 1))).toStdString());
}

} // namespace

Json AppModel::sessionSnapshot() const {
    Json queue = Json::array(), chosen = Json::array(), wb = Json::object();
    for (const QueueItem& it : items())
        if (!it.isAuto()) queue.push_back(pathText(it.id()));
    for (const Path& url : selection()) chosen.push_back(pathText(url));
    for (const auto& [url, value] : h265WB()) {
        Json entry = Json::object();
        if (value.kelvin) entry["kelvin"] = *value.kelvin;
        if (value.tint) entry["tint"] = *value.tint;
        wb[pathText(url)] = std::move(entry);
    }
    Json s = Json::object();
    s["queue"] = std::move(queue);
    s["selection"] = std::move(chosen);
    s["tab"] = rawValue(tab());
    if (outputFolder()) s["output"] = pathText(*outputFolder());
    s["raw"] = rawSettings();
    s["h265"] = h265();
    s["wb"] = std::move(wb);
    s["rewrapTarget"] = rewrapTarget().rawValue();
    s["rewrapMatchRed"] = rewrapMatchRedExposure();
    s["rewrapForceRed"] = rewrapForceRed();
    s["look"] = previewLook().rawValue();
    return s;
}

void AppModel::saveSession() {
    // On failure the previous session stays in place.
    persist(sessionKey, [&] { Defaults::standard().setData(sessionKey, sessionSnapshot()); });
}

namespace {

// One member read on its own: a damaged member is skipped with a log line and
// the others are still restored.
template <typename F>
void member(const Json& s, const char* name, F apply) {
    auto it = s.find(name);
    if (it == s.end()) return;
    try {
        apply(*it);
    } catch (const std::exception& e) {
        KQDebug::log(std::string("session: member \"") + name + "\" skipped: " + e.what());
    }
}

std::optional<double> optionalNumber(const Json& wb, const char* name) {
    auto it = wb.find(name);
    if (it == wb.end()) return std::nullopt;
    if (!it->is_number()) throw std::invalid_argument(std::string(name) + " is not a number");
    return it->get<double>();
}

// The paths of an array member; an entry that is not a text is skipped alone.
std::vector<Path> paths(const Json& s, const char* name) {
    std::vector<Path> out;
    member(s, name, [&](const Json& v) {
        if (!v.is_array()) throw std::invalid_argument("not an array");
        for (const Json& path : v) {
            if (path.is_string()) out.push_back(pathFrom(path.get<std::string>()));
            else KQDebug::log(std::string("session: an entry of \"") + name + "\" skipped: " + path.dump());
        }
    });
    return out;
}

} // namespace

void AppModel::restoreSession() {
    Json s = Defaults::standard().data(sessionKey).value_or(Json());
    if (!s.is_null() && !s.is_object()) KQDebug::log("session: not an object, ignored");
    if (s.is_object()) {
        member(s, "tab", [&](const Json& v) {
            if (auto t = tabFromRawValue(v.get<std::string>())) tab.set(*t);
        });
        member(s, "raw", [&](const Json& v) {
            RawSettings raw = v.get<RawSettings>();
            raw.check();
            setRawSettings(raw);
        });
        member(s, "h265", [&](const Json& v) { h265.set(v.get<H265Settings>()); });
        member(s, "rewrapTarget", [&](const Json& v) {
            auto flavor = RawFlavor::fromRawValue(v.get<std::string>());
            if (!flavor) throw std::invalid_argument("not NRAW or NR3D");
            rewrapTarget.set(*flavor);
        });
        member(s, "rewrapMatchRed", [&](const Json& v) { rewrapMatchRedExposure.set(v.get<bool>()); });
        member(s, "rewrapForceRed", [&](const Json& v) { rewrapForceRed.set(v.get<bool>()); });
        member(s, "look", [&](const Json& v) {
            if (auto look = PreviewLook::fromRawValue(v.get<std::string>())) previewLook.set(*look);
        });
        member(s, "wb", [&](const Json& v) {
            std::map<Path, ClipWB> map;
            for (const auto& [path, wb] : v.items())
                map[pathFrom(path)] = ClipWB{optionalNumber(wb, "kelvin"), optionalNumber(wb, "tint")};
            h265WB.set(std::move(map));
        });

        std::vector<Path> queue;
        for (const Path& url : paths(s, "queue")) {
            std::error_code ec;
            if (fs::exists(url, ec)) queue.push_back(url);
        }
        std::vector<Path> selected = paths(s, "selection");
        std::set<Path> chosen(selected.begin(), selected.end());
        std::optional<Path> output;
        member(s, "output", [&](const Json& v) { output = pathFrom(v.get<std::string>()); });
        // The selection and folder wait for the clips; without clips the folder applies at once.
        add(queue, true, Restore{std::move(chosen), std::move(output)});
    }
    installAutosave();
}

void AppModel::installAutosave() {
    sessionSaver_ = new Timer(this, [this] { saveSession(); });
    connect(this, &AppModel::willChange, sessionSaver_,
            [this] { sessionSaver_->start(std::chrono::milliseconds(sessionDelayMs)); });
}

} // namespace kq
