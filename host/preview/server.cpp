// The preview server: the page's files, the effects found, their
// declarations, and renders of the one input through a worker process.
#include "server.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "catalogue.h"
#include "connections.h"
#include "exit_codes.h"
#include "host.h"
#include "layer.h"
#include "names.h"
#include "picture_io.h"
#include "times.h"
#include "worker.h"

extern char** environ;

namespace hz::preview {

namespace {

using Json = nlohmann::json;

// The page's requests are a few hundred bytes: a parameter panel's values.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// A panel's values nest three deep; far deeper is no request of the page.
constexpr int kMaxRequestDepth = 8;

// Threads answering requests; connections beyond the watch's cap are shut.
constexpr size_t kServerThreads = 32;
// A still's frame slider, unless --frames says otherwise.
constexpr int64_t kStillFrames = 301;

// While dragging, a render of at most about this many pixels keeps a 1080p
// warp within the page's frame budget: 1080p is drawn at half size.
constexpr double kDraftPixels = 960.0 * 540.0;

// Drafts adapt to the effect: the next draft renders smaller when the last
// one (render and encoding, before sending) took longer than this, and
// larger when the larger one would, at the same cost per pixel, still fit.
// The page then shows a new picture well within 50 ms of a change for the
// warps, whose cost follows their pixels.
constexpr double kDraftBudgetMs = 25;
constexpr int kMaxDraftFactor = 8;

int DraftFactor(int width, int height) {
    double pixels = static_cast<double>(width) * height;
    int factor = 1;
    while (pixels / (static_cast<double>(factor) * factor) > kDraftPixels) ++factor;
    return factor;
}

bool IsLoopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message, const std::string& effect = "") {
    Json body = {{"error", message}};
    if (!effect.empty()) body["effect"] = effect;
    SendJson(res, status, body);
}

// The one worker and the order of the renders asked of it: a render waiting
// while a newer one arrives is dropped, so a drag renders only its latest
// position. The lane also holds the input's frames: the worker is handed the
// frame a request needs, read as a shot reads it.
class Lane {
  public:
    Lane(media::Layer& layer, int width, int height, int timeout_ms)
        : layer_(layer), width_(width), height_(height), timeout_ms_(timeout_ms) {}

    // Waits for the worker; false when a newer render superseded this one.
    bool EnterRender() {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t ticket = ++latest_;
        idle_.wait(lock, [&] { return !busy_ || latest_ != ticket; });
        if (latest_ != ticket) return false;
        busy_ = true;
        return true;
    }
    void Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return !busy_; });
        busy_ = true;
    }
    // Leaves the lane at the end of a scope, or earlier by Release.
    struct Held {
        Lane* lane;
        void Release() {
            if (lane) lane->Leave();
            lane = nullptr;
        }
        ~Held() { Release(); }
    };
    void Leave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
    // A running worker that holds the input's frame `index` (a fresh worker after a crash).
    WorkerProcess* Worker(int64_t index, std::string* error) {
        if (!worker_.running()) {
            held_ = -1;
            if (!worker_.Start(SelfPath(), error)) return nullptr;
        }
        if (held_ != index) {
            // The worker renders the frame at the depth a shot works at.
            media::FrameView frame;
            bool handed = layer_.source->view_at_depth(index, &frame, error) &&
                          (frame.deep ? worker_.SetInput(*frame.deep, error) : worker_.SetInput(*frame.eight, error));
            if (!handed) {
                held_ = -1;
                return nullptr;
            }
            held_ = index;
        }
        return &worker_;
    }
    // The worker for requests that need no particular frame.
    WorkerProcess* Worker(std::string* error) { return Worker(held_ >= 0 ? held_ : layer_.first, error); }
    // The input's frame `index` as PNG (within the lane).
    bool InputPng(int64_t index, std::vector<unsigned char>* png, std::string* error) {
        if (png_index_ == index) {
            *png = png_;
            return true;
        }
        const Image* frame = nullptr;
        if (!layer_.source->view(index, &frame, error) || !EncodePng(*frame, 1, &png_, error)) {
            png_index_ = -1;
            return false;
        }
        png_index_ = index;
        *png = png_;
        return true;
    }
    int timeout_ms() const { return timeout_ms_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // The downsample factor of an effect's next draft: from the picture's
    // size at first, then after how long the effect's last draft took.
    int DraftFactor(const std::string& effect) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = draft_factors_.find(effect);
        return it != draft_factors_.end() ? it->second : preview::DraftFactor(width_, height_);
    }
    void DraftTook(const std::string& effect, int factor, double ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        int finest = preview::DraftFactor(width_, height_);
        double larger_ms = factor > 1 ? ms * factor * factor / ((factor - 1.0) * (factor - 1)) : ms;
        if (ms > kDraftBudgetMs && factor < kMaxDraftFactor) ++factor;
        else if (larger_ms < kDraftBudgetMs && factor > finest) --factor;
        draft_factors_[effect] = factor;
    }
    void Stop() { worker_.Stop(); }

  private:
    media::Layer& layer_;
    int width_, height_;
    int timeout_ms_;
    WorkerProcess worker_;
    int64_t held_ = -1;  // the frame the worker holds
    std::vector<unsigned char> png_;
    int64_t png_index_ = -1;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;
    uint64_t latest_ = 0;
    std::map<std::string, int> draft_factors_;
};

struct Found {
    std::string path, name;
};

// The effect a request names, by the command line's rule (effect name or
// module file, any case, with or without "QF ").
bool ServedEffect(const std::vector<ModuleListing>& modules, const std::string& wanted, Found* found) {
    std::string unused;
    const ModuleListing* listing = FindEffect(modules, wanted, "", &unused);
    if (!listing) return false;
    *found = Found{listing->path, listing->effect_name};
    return true;
}

int StatusOf(WorkStatus status) {
    switch (status) {
    case WorkStatus::kDone: return 200;
    case WorkStatus::kRefused: return 422;
    default: return 500;
    }
}

// A JSON body, refused when it nests deeper than the page's requests do.
Json ParseBody(const std::string& text) {
    bool too_deep = false;
    Json body = Json::parse(
        text,
        [&](int depth, Json::parse_event_t, Json&) {
            if (depth > kMaxRequestDepth) too_deep = true;
            return !too_deep;
        },
        false);
    return too_deep ? Json(Json::value_t::discarded) : body;
}

// What a render or preset request of the page asks, checked as the command
// line checks its options: `frame` is the frame as --frame takes it, keys
// sit at the layer's frames as --key takes them.
struct PageRequest {
    std::string effect;
    bool draft = false;
    int64_t frame = 0;
    WorkRequest work;
};

bool Fails(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

bool ReadFrame(const Json& body, const media::Layer& layer, int64_t frames, PageRequest* out, std::string* error) {
    const Json& frame = body.contains("frame") ? body["frame"] : Json(layer.first);
    if (!frame.is_number_integer()) return Fails(error, "\"frame\" must be a whole number, not " + frame.dump());
    // A still holds any frame render takes; a video or a sequence only its own.
    int64_t last = layer.still ? INT32_MAX : layer.first + frames - 1;
    // Unsigned when positive: a number beyond 64 signed bits is outside too.
    bool fits = frame.is_number_unsigned() ? frame.get<uint64_t>() <= static_cast<uint64_t>(last) &&
                                                 static_cast<int64_t>(frame.get<uint64_t>()) >= layer.first
                                           : frame.get<int64_t>() >= layer.first && frame.get<int64_t>() <= last;
    if (!fits && !layer.still)
        return Fails(error, "frame " + frame.dump() + " is outside the input's frames " + std::to_string(layer.first) +
                                "-" + std::to_string(last));
    if (!fits) return Fails(error, "frame " + frame.dump() + " is outside 0-" + std::to_string(INT32_MAX));
    out->frame = frame.get<int64_t>();
    FrameTime time;
    if (!TimeOfFrame(out->frame - layer.first, out->work.fps, &time, error)) return false;
    out->work.frame = static_cast<int>(out->frame - layer.first);
    return true;
}

bool ReadValues(const Json& body, PageRequest* out, std::string* error) {
    for (const Json& s : body.value("sets", Json::array())) {
        if (!s.is_array() || s.size() != 2 || !s[0].is_string() || !s[1].is_string())
            return Fails(error, "\"sets\" must be [[name, value], ...] of text");
        out->work.sets.emplace_back(s[0].get<std::string>(), s[1].get<std::string>());
    }
    for (const Json& k : body.value("keys", Json::array())) {
        bool shaped = k.is_array() && (k.size() == 3 || k.size() == 4) && k[0].is_string() &&
                      k[1].is_number_integer() && k[2].is_string() && (k.size() == 3 || k[3].is_string());
        if (!shaped) return Fails(error, "\"keys\" must be [[name, frame, value, easing], ...]");
        int frame = 0;
        if (!ParseFrameNumber(k[1].dump(), &frame, error)) return false;
        std::string easing = k.size() == 4 ? k[3].get<std::string>() : "linear";
        if (easing != "linear" && easing != "ease" && easing != "hold")
            return Fails(error, "a key's easing is linear, ease or hold, not \"" + easing + "\"");
        out->work.keys.push_back({k[0].get<std::string>(), frame, k[2].get<std::string>(), easing});
    }
    return true;
}

bool ReadRequest(const Json& body, const media::Layer& layer, int64_t frames, PageRequest* out, std::string* error) {
    if (!body.is_object()) return Fails(error, "the request must be a JSON object");
    for (const char* text : {"effect", "quality"})
        if (body.contains(text) && !body[text].is_string())
            return Fails(error, std::string("\"") + text + "\" must be text");
    for (const char* list : {"sets", "keys"})
        if (body.contains(list) && !body[list].is_array())
            return Fails(error, std::string("\"") + list + "\" must be a list");
    out->effect = body.value("effect", std::string());
    std::string quality = body.value("quality", std::string("high"));
    if (quality != "high" && quality != "low")
        return Fails(error, "\"quality\" is high or low, not \"" + quality + "\"");
    out->work.high_quality = quality == "high";
    if (body.contains("draft") && !body["draft"].is_boolean()) return Fails(error, "\"draft\" must be true or false");
    out->draft = body.value("draft", false);
    if (body.contains("fps")) {
        if (!body["fps"].is_number() || !ParseFrameRate(body["fps"].dump(), &out->work.fps, error))
            return Fails(error, "\"fps\" must be a positive number of frames a second, not " + body["fps"].dump());
    }
    return ReadFrame(body, layer, frames, out, error) && ReadValues(body, out, error);
}

// The page's requests change renders: only the page itself may send them.
// A browser names the page that sends a request in Origin (and Sec-Fetch-Site);
// a page elsewhere cannot send JSON without asking first, which this server never allows.
bool RefusedOrigin(const httplib::Request& req, std::string* why) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
        *why = "refused: a request from " + origin + ", not from this preview's page";
        return true;
    }
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site == "cross-site" || site == "same-site") {
        *why = "refused: a request from another site";
        return true;
    }
    if (req.method == "POST") {
        std::string type = req.get_header_value("Content-Type");
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ') type.pop_back();
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (type != "application/json") {
            *why = "refused: the preview takes JSON (Content-Type: application/json)";
            return true;
        }
    }
    return false;
}

void OpenInBrowser(const std::string& url) {
    pid_t pid;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        fprintf(stderr, "hazmora: cannot open a browser (no xdg-open); open %s\n", url.c_str());
        return;
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

namespace {

// The effects found, for the page's list: each with its group and its line from the catalogue.
Json EffectList(const std::vector<ModuleListing>& modules) {
    Json effects = Json::array();
    for (const ModuleListing& m : modules) {
        if (!m.error.empty()) continue;
        const CatalogueEntry* known = CatalogueEntryOf(m.effect_name);
        effects.push_back({{"name", m.effect_name},
                           {"file", BaseName(m.path)},
                           {"group", known ? known->group : "other"},
                           {"moves", known ? known->moves : true},
                           {"description", known ? known->summary : ""},
                           {"version", VersionText(m.version)}});
    }
    return effects;
}

// Only the page's own paths: nothing that climbs out; on a loopback address
// only requests that name it (a page elsewhere cannot reach in through a
// name it points at this machine), and from anywhere only the page's own requests.
httplib::Server::HandlerResponse Screen(const httplib::Request& req, httplib::Response& res, bool loopback,
                                        const std::vector<std::string>& allowed_hosts) {
    if (req.path.empty() || req.path[0] != '/' || req.path.find("..") != std::string::npos ||
        req.path.find('\\') != std::string::npos || req.path.find('\0') != std::string::npos) {
        SendError(res, 403, "refused: " + req.path + " is outside the preview");
        return httplib::Server::HandlerResponse::Handled;
    }
    std::string host = req.get_header_value("Host");
    if (loopback && std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end()) {
        SendError(res, 403, "refused: this preview answers only to " + allowed_hosts[0]);
        return httplib::Server::HandlerResponse::Handled;
    }
    std::string why;
    if (RefusedOrigin(req, &why)) {
        SendError(res, req.method == "POST" && why.find("JSON") != std::string::npos ? 415 : 403, why);
        return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
}

// A request whose JSON has the wrong types is the client's fault.
void AnswerThrown(httplib::Response& res, std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const Json::exception& e) {
        SendError(res, 400, std::string("a malformed request: ") + e.what());
    } catch (const std::exception& e) {
        SendError(res, 500, std::string("internal error: ") + e.what());
    } catch (...) {
        SendError(res, 500, "internal error");
    }
}

struct Served {
    const PreviewOptions& options;
    const std::vector<ModuleListing>& modules;
    media::Layer& layer;
    int64_t frames;  // the frame slider's span from layer.first
    Lane& lane;
};

// Requests that are not renders: declarations and presets.
void Exchange(Served& served, const std::string& effect, Json header, httplib::Response& res) {
    Found found;
    if (!ServedEffect(served.modules, effect, &found)) return SendError(res, 404, "no effect \"" + effect + "\"");
    header["module"] = found.path;
    std::string reply, why;
    bool ok;
    {
        served.lane.Enter();
        Lane::Held held{&served.lane};
        WorkStatus status = WorkStatus::kFailed;
        WorkerProcess* worker = served.lane.Worker(&why);
        ok = worker && worker->Exchange(header.dump(), served.lane.timeout_ms(), &reply, &status, &why);
    }
    if (!ok) return SendError(res, 500, found.name + " " + why, found.name);
    Json answer = Json::parse(reply, nullptr, false);
    if (answer.is_discarded() || !answer.value("ok", false))
        return SendError(res, 422, answer.is_object() ? answer.value("error", "refused") : "refused", found.name);
    SendJson(res, 200, answer);
}

Json KeysJson(const WorkRequest& work) {
    Json keys = Json::array();
    for (const auto& k : work.keys) keys.push_back({k.name, k.frame, k.value, k.easing});
    return keys;
}

void SavePreset(Served& served, const httplib::Request& req, httplib::Response& res) {
    PageRequest request;
    std::string why;
    if (!ReadRequest(ParseBody(req.body), served.layer, served.frames, &request, &why)) return SendError(res, 400, why);
    Json sets = Json::array();
    for (const auto& s : request.work.sets) sets.push_back({s.first, s.second});
    Exchange(
        served, request.effect,
        Json{{"op", "preset"}, {"high", request.work.high_quality}, {"sets", sets}, {"keys", KeysJson(request.work)}},
        res);
}

// The part of the layer a draft of the page's visible region covers:
// "part": [left, top, right, bottom] in the full-size layer's pixels, kept to
// the layer. Only drafts take it; the release renders the whole layer.
bool ReadPart(const Json& body, int width, int height, WorkRequest* work, std::string* error) {
    if (!body.contains("part")) return true;
    const Json& part = body["part"];
    bool shaped = part.is_array() && part.size() == 4 &&
                  std::all_of(part.begin(), part.end(), [](const Json& v) { return v.is_number_integer(); });
    if (!shaped) return Fails(error, "\"part\" must be [left, top, right, bottom] in whole pixels");
    int64_t left = part[0].get<int64_t>(), top = part[1].get<int64_t>();
    int64_t right = part[2].get<int64_t>(), bottom = part[3].get<int64_t>();
    if (left < 0 || top < 0 || right > width || bottom > height || left >= right || top >= bottom)
        return Fails(error, "\"part\" must lie within the layer's 0,0 to " + std::to_string(width) + "," +
                                std::to_string(height) + ", left before right and top before bottom");
    work->part = true;
    work->part_left = static_cast<int>(left), work->part_top = static_cast<int>(top);
    work->part_right = static_cast<int>(right), work->part_bottom = static_cast<int>(bottom);
    return true;
}

void Render(Served& served, const httplib::Request& req, httplib::Response& res) {
    auto start = std::chrono::steady_clock::now();
    PageRequest request;
    std::string why;
    Json body = ParseBody(req.body);
    if (!ReadRequest(body, served.layer, served.frames, &request, &why) ||
        !ReadPart(body, served.lane.width(), served.lane.height(), &request.work, &why))
        return SendError(res, 400, why);
    request.work.part = request.work.part && request.draft;
    Found found;
    if (!ServedEffect(served.modules, request.effect, &found))
        return SendError(res, 404, "no effect \"" + request.effect + "\"");
    Lane& lane = served.lane;
    request.work.module_path = found.path;
    request.work.downsample = request.draft ? lane.DraftFactor(found.name) : 1;
    if (!lane.EnterRender()) return SendJson(res, 409, Json{{"stale", true}});
    auto entered = std::chrono::steady_clock::now();  // the wait for the worker is not the draft's cost
    WorkResult result;
    Lane::Held held{&lane};
    if (WorkerProcess* worker = lane.Worker(request.frame, &why)) {
        result = worker->Render(request.work, lane.timeout_ms(), found.name);
    } else {
        result.status = WorkStatus::kCrashed;
        result.error = why;
    }
    held.Release();
    if (result.status != WorkStatus::kDone) return SendError(res, StatusOf(result.status), result.error, found.name);
    std::vector<unsigned char> png;
    // Drafts are encoded fast; the released picture as the command line writes it.
    if (!EncodePng(result.image, request.work.downsample > 1 ? 1 : 6, &png, &why)) return SendError(res, 500, why);
    auto now = std::chrono::steady_clock::now();
    // A part's cost says nothing of the whole layer's.
    if (request.draft && !request.work.part)
        lane.DraftTook(found.name, request.work.downsample,
                       std::chrono::duration<double, std::milli>(now - entered).count());
    double ms = std::chrono::duration<double, std::milli>(now - start).count();
    res.set_header("X-Hazmora-Downsample", std::to_string(request.work.downsample));
    // Where a part's picture stands in the downsampled layer: left, top, width, height.
    if (request.work.part)
        res.set_header("X-Hazmora-Part", std::to_string(result.left) + "," + std::to_string(result.top) + "," +
                                             std::to_string(result.image.width) + "," +
                                             std::to_string(result.image.height));
    res.set_header("X-Hazmora-Milliseconds", std::to_string(static_cast<int>(std::lround(ms))));
    res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
}

// The input's frame the page names (?frame=N, as --frame takes it).
void InputPicture(Served& served, const httplib::Request& req, httplib::Response& res) {
    Json frame = Json::parse(req.has_param("frame") ? req.get_param_value("frame") : std::to_string(served.layer.first),
                             nullptr, false);
    PageRequest request;
    std::string why;
    if (!ReadFrame(Json{{"frame", frame}}, served.layer, served.frames, &request, &why))
        return SendError(res, 400, why);
    std::vector<unsigned char> png;
    bool ok;
    {
        served.lane.Enter();
        Lane::Held held{&served.lane};
        ok = served.lane.InputPng(request.frame, &png, &why);
    }
    if (!ok) return SendError(res, 500, why);
    res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
}

void Route(httplib::Server& server, Served& served, const Json& state) {
    server.Get(R"(/|/page\.js|/page\.css)", [&](const httplib::Request& req, httplib::Response& res) {
        const Asset* asset = FindAsset(req.path == "/" ? "/index.html" : req.path);
        if (!asset) return SendError(res, 404, "no such file");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' blob:; style-src 'self'; script-src 'self'; "
                       "connect-src 'self' blob:; frame-ancestors 'none'");
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->type);
    });
    server.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) { SendJson(res, 200, state); });
    server.Get("/api/input.png",
               [&](const httplib::Request& req, httplib::Response& res) { InputPicture(served, req, res); });
    server.Get("/api/effect", [&](const httplib::Request& req, httplib::Response& res) {
        Exchange(served, req.get_param_value("name"), Json{{"op", "declare"}}, res);
    });
    server.Post("/api/preset",
                [&](const httplib::Request& req, httplib::Response& res) { SavePreset(served, req, res); });
    server.Post("/api/render", [&](const httplib::Request& req, httplib::Response& res) { Render(served, req, res); });
}

// Binds, or says why not; the port bound, or 0.
int Bind(httplib::Server& server, const PreviewOptions& options) {
    int port = options.port;
    bool bound =
        port == 0 ? (port = server.bind_to_any_port(options.host)) > 0 : server.bind_to_port(options.host, port);
    if (bound) return port;
    fprintf(stderr, "hazmora: cannot listen on %s port %d (in use, or not an address of this machine)\n",
            options.host.c_str(), options.port);
    return 0;
}

// What the page starts from: the input, its frames and the effects found.
Json StateJson(const PreviewOptions& options, const media::Layer& layer, const Image& first, int64_t frames,
               const Json& effects) {
    return {{"input",
             {{"path", options.input},
              {"name", BaseName(options.input)},
              {"width", first.width},
              {"height", first.height},
              {"still", layer.still},
              {"first", layer.first},
              {"frames", frames},
              {"rate", {layer.rate_num, layer.rate_den}}}},
            {"effects", effects},
            {"draft_factor", DraftFactor(first.width, first.height)}};
}

// The names a request may give as Host: the address served, and on loopback its other names.
std::vector<std::string> AllowedHosts(const PreviewOptions& options, int port) {
    std::string shown_host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::string suffix = ":" + std::to_string(port);
    return {shown_host + suffix, "127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};
}

void Announce(const PreviewOptions& options, const std::string& url) {
    if (!IsLoopback(options.host))
        fprintf(stderr,
                "hazmora: warning: serving on %s, not this machine's loopback address: anyone who can reach it sees "
                "%s and can run renders\n",
                options.host.c_str(), options.input.c_str());
    printf("Preview of %s at %s (Ctrl-C stops)\n", options.input.c_str(), url.c_str());
    fflush(stdout);
}

// Serves until Ctrl-C or SIGTERM, which a thread of their own waits for
// (every other thread leaves them blocked).
void ServeUntilStopped(httplib::Server& server, const sigset_t& stop_signals) {
    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        stopping = true;
        server.stop();
    });
    server.listen_after_bind();
    // listen ended on its own (not through a signal): wake the stopper.
    if (!stopping) kill(getpid(), SIGTERM);
    stopper.join();
}

// Short timeouts and more threads than one page needs; the watch cuts off
// the clients that trickle.
void Configure(httplib::Server& server, const PreviewOptions& options, const std::vector<std::string>& allowed_hosts,
               std::unique_ptr<ConnectionWatch>& watch) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // An answer goes out as soon as it is written: its headers and a small
    // picture would otherwise wait for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxRequestBytes);
    server.set_read_timeout(2, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(3);
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        watch->Reading(req.remote_addr, req.remote_port, false);
        return Screen(req, res, IsLoopback(options.host), allowed_hosts);
    });
    server.set_logger([&](const httplib::Request& req, const httplib::Response&) {
        watch->Reading(req.remote_addr, req.remote_port, true);
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) { AnswerThrown(res, thrown); });
}

}  // namespace

int RunPreview(const PreviewOptions& options) {
    media::Layer layer;
    std::string error;
    const Image* first = nullptr;
    if (!media::OpenLayer(options.input, ReadOptions(), &layer, &error) ||
        !layer.source->view(layer.first, &first, &error)) {
        fprintf(stderr, "hazmora: %s\n", error.c_str());
        return kExitInput;
    }
    int64_t frames = layer.still ? (options.frames > 0 ? options.frames : kStillFrames) : layer.count;
    std::vector<ModuleListing> modules = ListModules(options.plugins);
    Json effects = EffectList(modules);
    if (effects.empty()) {
        fprintf(stderr, "hazmora: no effect modules in %s\n", options.plugins.c_str());
        return kExitModule;
    }
    Json state = StateJson(options, layer, *first, frames, effects);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Lane lane(layer, first->width, first->height, options.timeout_seconds * 1000);
    Served served{options, modules, layer, frames, lane};
    httplib::Server server;
    std::vector<std::string> allowed_hosts;  // set once the port is known
    std::unique_ptr<ConnectionWatch> watch;
    Configure(server, options, allowed_hosts, watch);
    Route(server, served, state);
    int port = Bind(server, options);
    if (!port) return kExitUsage;
    ConnectionLimits limits;
    // An answer may wait for the render before it, then run its own.
    limits.answer = std::chrono::milliseconds(options.timeout_seconds * 2000 + 10000);
    watch = std::make_unique<ConnectionWatch>(port, limits);
    watch->Start();
    allowed_hosts = AllowedHosts(options, port);
    std::string url = "http://" + allowed_hosts[0] + "/";
    Announce(options, url);
    if (options.open) OpenInBrowser(url);
    ServeUntilStopped(server, stop_signals);
    watch->Stop();
    lane.Stop();
    return kExitDone;
}

}  // namespace hz::preview
