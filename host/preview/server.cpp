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
#include "exit_codes.h"
#include "host.h"
#include "picture.h"
#include "worker.h"

extern char** environ;

namespace hz::preview {

namespace {

using Json = nlohmann::json;

// The page's requests are a few hundred bytes: a parameter panel's values.
constexpr size_t kMaxRequestBytes = 64 * 1024;

// While dragging, a render of at most about this many pixels keeps a 1080p
// warp within the page's frame budget: 1080p is drawn at half size.
constexpr double kDraftPixels = 960.0 * 540.0;

// Drafts adapt to the effect: a draft that took longer than this (render and
// encoding, before sending) renders the next one smaller, and one far
// quicker the next one larger, so that the page sees a new picture well
// within 150 ms of a change.
constexpr double kDraftSlowMs = 100, kDraftQuickMs = 30;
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
// position.
class Lane {
  public:
    Lane(const Image& input, int timeout_ms) : input_(input), timeout_ms_(timeout_ms) {}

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
    // A running worker that holds the input (a fresh one after a crash).
    WorkerProcess* Worker(std::string* error) {
        if (!worker_.running() && !(worker_.Start(SelfPath(), error) && worker_.SetInput(input_, error)))
            return nullptr;
        return &worker_;
    }
    int timeout_ms() const { return timeout_ms_; }

    // The downsample factor of an effect's next draft: from the picture's
    // size at first, then after how long the effect's last draft took.
    int DraftFactor(const std::string& effect) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = draft_factors_.find(effect);
        return it != draft_factors_.end() ? it->second : preview::DraftFactor(input_.width, input_.height);
    }
    void DraftTook(const std::string& effect, int factor, double ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ms > kDraftSlowMs && factor < kMaxDraftFactor) ++factor;
        else if (ms < kDraftQuickMs && factor > preview::DraftFactor(input_.width, input_.height)) --factor;
        draft_factors_[effect] = factor;
    }
    void Stop() { worker_.Stop(); }

  private:
    const Image& input_;
    int timeout_ms_;
    WorkerProcess worker_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;
    uint64_t latest_ = 0;
    std::map<std::string, int> draft_factors_;
};

struct Found {
    std::string path, name;
};

bool FindEffect(const std::vector<ModuleListing>& modules, const std::string& wanted, Found* found) {
    for (const ModuleListing& m : modules)
        if (m.error.empty() && EffectNameMatches(m.effect_name, wanted)) {
            *found = Found{m.path, m.effect_name};
            return true;
        }
    return false;
}

int StatusOf(WorkStatus status) {
    switch (status) {
    case WorkStatus::kDone: return 200;
    case WorkStatus::kRefused: return 422;
    default: return 500;
    }
}

// Turns the page's values ([[name, text], ...]) into a worker request.
bool ReadValues(const Json& body, WorkRequest* request, std::string* error) {
    try {
        request->frame = body.value("frame", 0);
        request->fps = body.value("fps", 30.0);
        request->high_quality = body.value("quality", std::string("high")) == "high";
        for (const Json& s : body.value("sets", Json::array()))
            request->sets.emplace_back(s.at(0).get<std::string>(), s.at(1).get<std::string>());
    } catch (const Json::exception&) {
        *error = "a malformed request: frame and fps are numbers, quality is text, sets are [[name, value], ...]";
        return false;
    }
    if (request->fps <= 0 || !std::isfinite(request->fps)) {
        *error = "fps must be a positive number";
        return false;
    }
    return true;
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

int RunPreview(const PreviewOptions& options) {
    Image input;
    std::string error;
    if (!ReadImage(options.input, &input, &error)) {
        fprintf(stderr, "hazmora: %s\n", error.c_str());
        return kExitInput;
    }
    std::vector<ModuleListing> modules = ListModules(options.plugins);
    Json effects = Json::array();
    for (const ModuleListing& m : modules) {
        if (!m.error.empty()) continue;
        const CatalogueEntry* known = CatalogueEntryOf(m.effect_name);
        effects.push_back({{"name", m.effect_name},
                           {"file", BaseName(m.path)},
                           {"group", known ? known->group : "other"},
                           {"moves", known ? known->moves : true},
                           {"version", VersionText(m.version)}});
    }
    if (effects.empty()) {
        fprintf(stderr, "hazmora: no effect modules in %s\n", options.plugins.c_str());
        return kExitModule;
    }
    std::vector<unsigned char> input_png;
    if (!EncodePng(input, 6, &input_png, &error)) {
        fprintf(stderr, "hazmora: %s\n", error.c_str());
        return kExitInternal;
    }
    Json state = {{"input",
                   {{"path", options.input},
                    {"name", BaseName(options.input)},
                    {"width", input.width},
                    {"height", input.height}}},
                  {"effects", effects},
                  {"draft_factor", DraftFactor(input.width, input.height)}};

    // Ctrl-C and SIGTERM stop the server from a thread of their own; every
    // other thread leaves them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Lane lane(input, options.timeout_seconds * 1000);
    httplib::Server server;
    server.set_payload_max_length(kMaxRequestBytes);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    std::vector<std::string> allowed_hosts;  // set once the port is known

    // Only the page's own paths: nothing that climbs out, and on a loopback
    // address only requests that name it (a page elsewhere cannot reach in
    // through a name it points at this machine).
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path.empty() || req.path[0] != '/' || req.path.find("..") != std::string::npos ||
            req.path.find('\\') != std::string::npos || req.path.find('\0') != std::string::npos) {
            SendError(res, 403, "refused: " + req.path + " is outside the preview");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (IsLoopback(options.host)) {
            std::string host = req.get_header_value("Host");
            if (std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end()) {
                SendError(res, 403, "refused: this preview answers only to " + allowed_hosts[0]);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // A request whose JSON has the wrong types (a frame given as text) is the client's fault.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const Json::exception& e) {
            SendError(res, 400, std::string("a malformed request: ") + e.what());
        } catch (const std::exception& e) {
            SendError(res, 500, std::string("internal error: ") + e.what());
        } catch (...) {
            SendError(res, 500, "internal error");
        }
    });

    server.Get(R"(/|/page\.js|/page\.css)", [&](const httplib::Request& req, httplib::Response& res) {
        const Asset* asset = FindAsset(req.path == "/" ? "/index.html" : req.path);
        if (!asset) return SendError(res, 404, "no such file");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' blob:; style-src 'self'; script-src 'self'; "
                       "connect-src 'self' blob:; frame-ancestors 'none'");
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->type);
    });
    server.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) { SendJson(res, 200, state); });
    server.Get("/api/input.png", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(reinterpret_cast<const char*>(input_png.data()), input_png.size(), "image/png");
    });

    // Requests that are not renders: declarations and presets.
    auto exchange = [&](const std::string& effect, Json header, httplib::Response& res) {
        Found found;
        if (!FindEffect(modules, effect, &found)) return SendError(res, 404, "no effect \"" + effect + "\"");
        header["module"] = found.path;
        std::string reply, why;
        bool ok;
        {
            lane.Enter();
            Lane::Held held{&lane};
            WorkStatus status = WorkStatus::kFailed;
            WorkerProcess* worker = lane.Worker(&why);
            ok = worker && worker->Exchange(header.dump(), lane.timeout_ms(), &reply, &status, &why);
        }
        if (!ok) return SendError(res, 500, found.name + " " + why, found.name);
        Json answer = Json::parse(reply, nullptr, false);
        if (answer.is_discarded() || !answer.value("ok", false))
            return SendError(res, 422, answer.is_object() ? answer.value("error", "refused") : "refused", found.name);
        SendJson(res, 200, answer);
    };
    server.Get("/api/effect", [&](const httplib::Request& req, httplib::Response& res) {
        exchange(req.get_param_value("name"), Json{{"op", "declare"}}, res);
    });
    server.Post("/api/preset", [&](const httplib::Request& req, httplib::Response& res) {
        Json body = Json::parse(req.body, nullptr, false);
        WorkRequest values;
        std::string why;
        if (!body.is_object() || !ReadValues(body, &values, &why)) return SendError(res, 400, why);
        Json sets = Json::array();
        for (const auto& s : values.sets) sets.push_back({s.first, s.second});
        exchange(body.value("effect", std::string()),
                 Json{{"op", "preset"}, {"high", values.high_quality}, {"sets", sets}}, res);
    });

    server.Post("/api/render", [&](const httplib::Request& req, httplib::Response& res) {
        auto start = std::chrono::steady_clock::now();
        Json body = Json::parse(req.body, nullptr, false);
        WorkRequest request;
        std::string why;
        if (!body.is_object() || !ReadValues(body, &request, &why)) return SendError(res, 400, why);
        std::string effect = body.value("effect", std::string());
        Found found;
        if (!FindEffect(modules, effect, &found)) return SendError(res, 404, "no effect \"" + effect + "\"");
        request.module_path = found.path;
        bool draft = body.value("draft", false);
        request.downsample = draft ? lane.DraftFactor(found.name) : 1;
        if (!lane.EnterRender()) return SendJson(res, 409, Json{{"stale", true}});
        auto entered = std::chrono::steady_clock::now();  // the wait for the worker is not the draft's cost
        WorkResult result;
        Lane::Held held{&lane};
        if (WorkerProcess* worker = lane.Worker(&why)) {
            result = worker->Render(request, lane.timeout_ms(), found.name);
        } else {
            result.status = WorkStatus::kCrashed;
            result.error = why;
        }
        held.Release();
        if (result.status != WorkStatus::kDone)
            return SendError(res, StatusOf(result.status), result.error, found.name);
        std::vector<unsigned char> png;
        // Drafts are encoded fast; the released picture as the command line writes it.
        if (!EncodePng(result.image, request.downsample > 1 ? 1 : 6, &png, &why)) return SendError(res, 500, why);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (draft)
            lane.DraftTook(
                found.name, request.downsample,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - entered).count());
        res.set_header("X-Hazmora-Downsample", std::to_string(request.downsample));
        res.set_header("X-Hazmora-Milliseconds", std::to_string(static_cast<int>(std::lround(ms))));
        res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
    });

    int port = options.port;
    bool bound =
        port == 0 ? (port = server.bind_to_any_port(options.host)) > 0 : server.bind_to_port(options.host, port);
    if (!bound) {
        fprintf(stderr, "hazmora: cannot listen on %s port %d (in use, or not an address of this machine)\n",
                options.host.c_str(), options.port);
        return kExitUsage;
    }
    std::string shown_host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::string suffix = ":" + std::to_string(port);
    allowed_hosts = {shown_host + suffix, "127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};
    if (!IsLoopback(options.host))
        fprintf(stderr,
                "hazmora: warning: serving on %s, not this machine's loopback address: anyone who can reach it sees "
                "%s and can run renders\n",
                options.host.c_str(), options.input.c_str());
    std::string url = "http://" + allowed_hosts[0] + "/";
    printf("Preview of %s at %s (Ctrl-C stops)\n", options.input.c_str(), url.c_str());
    fflush(stdout);

    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        stopping = true;
        server.stop();
    });
    if (options.open) OpenInBrowser(url);
    server.listen_after_bind();
    // listen ended on its own (not through a signal): wake the stopper.
    if (!stopping) kill(getpid(), SIGTERM);
    stopper.join();
    lane.Stop();
    return kExitDone;
}

}  // namespace hz::preview
