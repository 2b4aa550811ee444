// Worker processes: the parent's handle on one, and the worker's own loop.
#include "worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <nlohmann/json.hpp>

#include "catalogue.h"
#include "child_process.h"
#include "descriptors.h"
#include "edges.h"
#include "fixed_point.h"
#include "names.h"
#include "preset.h"

namespace hz::preview {

namespace {

using Json = nlohmann::json;

// ReceiveMessage checks this before it resizes the header, so a corrupt length cannot ask for
// gigabytes. The limit is 1048576 bytes, and a longer header is refused by the receiving end, not
// by SendMessage.
constexpr uint32_t kMaxHeader = 1 << 20;
// A worker starts (loads its libraries, takes the input) within this, however busy the machine.
constexpr int kStartTimeoutMs = 120000;
// The largest layer the host takes, four bytes a pixel.
constexpr uint64_t kMaxBytes = 32767ull * 32767ull * 4ull;

// Reads exactly `size` bytes; with a deadline (steady clock, ms) when deadline >= 0.
enum class ReadResult { kDone, kClosed, kTimedOut };
// The deadline is an absolute time, not a duration, so several reads can share one limit. With a
// negative deadline the poll is skipped and read itself blocks.
ReadResult ReadAll(int fd, void* data, size_t size, int64_t deadline) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        if (deadline >= 0) {
            int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
            // Checked again on each pass: a peer that sends a few bytes at a time cannot stretch
            // the limit.
            if (now >= deadline) return ReadResult::kTimedOut;
            pollfd pfd{};
            pfd.fd = fd;
            pfd.events = POLLIN;
            // The remaining time is cut to INT_MAX because poll takes an int. A poll error other
            // than EINTR falls through to read, which then reports the trouble.
            int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(deadline - now, INT_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return ReadResult::kTimedOut;
        }
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // End of file (0) and a read error count alike, also in the middle of a message: the bytes
        // read so far are of no use to the caller.
        if (n <= 0) return ReadResult::kClosed;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return ReadResult::kDone;
}

// The frame is a 4-byte header length, the header, an 8-byte block size, then the block. The size
// is sent even when it is 0, since ReceiveMessage reads it every time. Lengths go in the machine's
// own byte order, so both ends must share it.
bool SendMessage(int fd, const std::string& header, const void* bytes, uint64_t size) {
    uint32_t header_size = static_cast<uint32_t>(header.size());
    return WriteAll(fd, &header_size, sizeof header_size) && WriteAll(fd, header.data(), header.size()) &&
           WriteAll(fd, &size, sizeof size) && (size == 0 || WriteAll(fd, bytes, size));
}

// One deadline covers all four reads. A length over its limit is reported as kClosed because the
// rest of that message stays unread, and the next read would take its bytes for a length.
ReadResult ReceiveMessage(int fd, std::string* header, std::vector<uint8_t>* bytes, int64_t deadline) {
    uint32_t header_size = 0;
    ReadResult r = ReadAll(fd, &header_size, sizeof header_size, deadline);
    if (r != ReadResult::kDone) return r;
    if (header_size > kMaxHeader) return ReadResult::kClosed;
    header->resize(header_size);
    if ((r = ReadAll(fd, &(*header)[0], header_size, deadline)) != ReadResult::kDone) return r;
    uint64_t size = 0;
    if ((r = ReadAll(fd, &size, sizeof size, deadline)) != ReadResult::kDone) return r;
    if (size > kMaxBytes) return ReadResult::kClosed;
    bytes->resize(size);
    return size == 0 ? ReadResult::kDone : ReadAll(fd, bytes->data(), size, deadline);
}

// The same clock and unit as in ReadAll; a deadline made from another clock would mean nothing
// there.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// readlink does not end its result with a zero byte, so the string is built from the returned
// count. On failure the path is empty.
std::string SelfPath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

namespace {

// The mean of `count` channel values summed in `sum`: integers rounded to
// the nearest, floats as they are.
template <typename Channel, typename Sum>
Channel Mean(Sum sum, unsigned count) {
    // Adding half the count before the division rounds to nearest: channels 1, 2, 2, 2 sum to 7,
    // and (7 + 2) / 4 gives 2, where plain 7 / 4 would give 1.
    if constexpr (std::is_floating_point_v<Channel>) return sum / static_cast<Sum>(count);
    else return static_cast<Channel>((sum + count / 2) / count);
}

// Works for any pixel type with alpha, red, green and blue members. Both pictures must be packed
// without row padding, as the index arithmetic uses the width as the stride, and width and height
// must be the input's size divided by the factor, rounded up.
template <typename Pixel>
void DownsamplePixels(const Pixel* in, int in_width, int in_height, int factor, Pixel* out, int width, int height) {
    using Channel = decltype(Pixel{}.alpha);
    using Sum = std::conditional_t<std::is_floating_point_v<Channel>, float, unsigned>;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // An unsigned sum has room to spare: at factor 16, the largest RenderOne uses, a block
            // has 256 pixels, and 256 * 65535 = 16776960.
            Sum sum[4] = {0, 0, 0, 0};
            unsigned count = 0;
            // The min calls cut the blocks at the right and bottom edges. With an input 10 wide
            // and factor 4, the third column covers x 8 and 9 alone, and count makes the mean one
            // over those pixels. Because the output size is rounded up and no further, count is at
            // least 1.
            for (int j = y * factor; j < std::min(in_height, (y + 1) * factor); ++j)
                for (int i = x * factor; i < std::min(in_width, (x + 1) * factor); ++i) {
                    const Pixel& p = in[static_cast<size_t>(j) * in_width + i];
                    sum[0] += p.alpha, sum[1] += p.red, sum[2] += p.green, sum[3] += p.blue;
                    ++count;
                }
            Pixel& o = out[static_cast<size_t>(y) * width + x];
            o.alpha = Mean<Channel>(sum[0], count);
            o.red = Mean<Channel>(sum[1], count);
            o.green = Mean<Channel>(sum[2], count);
            o.blue = Mean<Channel>(sum[3], count);
        }
}

}  // namespace

Image Downsample(const Image& image, int factor) {
    if (factor <= 1) return image;
    // Rounded up so that a partial block still gets a pixel: 10 wide at factor 4 is (10 + 3) / 4 =
    // 3.
    int width = (image.width + factor - 1) / factor, height = (image.height + factor - 1) / factor;
    Image out = MakeImage(width, height);
    DownsamplePixels(image.pixels.data(), image.width, image.height, factor, out.pixels.data(), width, height);
    return out;
}

DeepImage Downsample(const DeepImage& image, int factor) {
    if (factor <= 1) return image;
    DeepImage out;
    out.width = (image.width + factor - 1) / factor;
    out.height = (image.height + factor - 1) / factor;
    out.depth = image.depth;
    out.bytes.assign(static_cast<size_t>(out.width) * out.height * PixelBytes(image.depth), 0);
    // The lambda is generic so that the pointer passed in picks the pixel type; the const is
    // stripped from that type because the output is written through it.
    auto reduce = [&](auto* in) {
        using Pixel = std::remove_const_t<std::remove_pointer_t<decltype(in)>>;
        DownsamplePixels(in, image.width, image.height, factor, reinterpret_cast<Pixel*>(out.bytes.data()), out.width,
                         out.height);
    };
    // Whatever is not float is read as 16-bit, so an 8-bit picture must not come here with a
    // factor above 1. TakeInput keeps to this by storing 8-bit layers as an Image.
    if (image.depth == PixelDepth::kFloat) reduce(reinterpret_cast<const PF_PixelFloat*>(image.bytes.data()));
    else reduce(reinterpret_cast<const PF_Pixel16*>(image.bytes.data()));
    return out;
}

// ---- The parent's side ----

WorkerProcess::~WorkerProcess() { Stop(); }

// Ends an earlier worker first, so the same object can be started again after a crash. The new
// process has no layer yet: SetInput must follow before Render or Exchange, or ServeWorkerRequests
// exits.
bool WorkerProcess::Start(const std::string& program, std::string* error) {
    Stop();
    ChildSpec spec;
    spec.program = program;
    spec.name = program;
    spec.arguments = {"worker"};
    Child child;
    if (!StartChild(spec, &child)) {
        *error = std::string("cannot start a worker: ") + strerror(errno);
        return false;
    }
    pid_ = child.pid;
    to_worker_ = child.to_child;
    from_worker_ = child.from_child;
    return true;
}

// Does nothing without a worker, so it can be called repeatedly and from the destructor. The
// worker is killed outright, not asked to finish; waitpid then collects it so that no zombie is
// left, and resetting the members keeps the descriptors from being closed twice.
void WorkerProcess::Stop() {
    if (pid_ <= 0) return;
    close(to_worker_);
    close(from_worker_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    to_worker_ = from_worker_ = -1;
}

// False either because there is no worker or because the write failed. In the second case pid_ is
// still set, and the caller has to Reap.
bool WorkerProcess::Send(const std::string& header, const void* bytes, size_t size) {
    return pid_ > 0 && SendMessage(to_worker_, header, bytes, size);
}

// Ends the handle's hold on a worker that failed an exchange and works out what happened to it.
// The caller needs pid_ > 0. On entry kTimedOut is kept along with its message; any other status
// becomes kCrashed and *why is written from the exit status.
void WorkerProcess::Reap(WorkStatus* status, std::string* why) {
    int wstatus = 0;
    close(to_worker_);
    close(from_worker_);
    // A worker that timed out is presumably still busy, so it is killed at once and not given the
    // grace period below.
    if (*status == WorkStatus::kTimedOut) kill(pid_, SIGKILL);
    // A worker whose output closed is dying; one that lingers is ended.
    pid_t done = 0;
    // Up to 100 checks 10 ms apart, about one second. Waiting before any kill lets the worker's
    // own signal or exit code come through, which the message below reports.
    for (int waited = 0; done == 0 && waited < 100; ++waited) {
        done = waitpid(pid_, &wstatus, WNOHANG);
        if (done == 0) usleep(10000);
    }
    if (done == 0) {
        kill(pid_, SIGKILL);
        done = waitpid(pid_, &wstatus, 0);
    }
    if (*status != WorkStatus::kTimedOut) {
        *status = WorkStatus::kCrashed;
        // These texts start with a verb because callers put the subject in front: Render the
        // effect's name, SendInput "the worker".
        if (done == pid_ && WIFSIGNALED(wstatus))
            *why = std::string("crashed in the worker (") + strsignal(WTERMSIG(wstatus)) + ")";
        else if (done == pid_ && WIFEXITED(wstatus))
            *why = "ended the worker (exit status " + std::to_string(WEXITSTATUS(wstatus)) + ")";
        else *why = "ended the worker";
    }
    pid_ = -1;
    to_worker_ = from_worker_ = -1;
}

// A timeout of 0 or less waits without limit. On failure the worker has already been reaped when
// this returns, so callers must not Reap again; *status and *why are written in that case alone.
bool WorkerProcess::Receive(std::string* header, std::vector<uint8_t>* bytes, int timeout_ms, WorkStatus* status,
                            std::string* why) {
    ReadResult r = ReceiveMessage(from_worker_, header, bytes, timeout_ms > 0 ? NowMs() + timeout_ms : -1);
    if (r == ReadResult::kDone) return true;
    *status = r == ReadResult::kTimedOut ? WorkStatus::kTimedOut : WorkStatus::kCrashed;
    if (r == ReadResult::kTimedOut)
        *why =
            "did not finish within " + std::to_string(timeout_ms / 1000.0).substr(0, 4) + " s; its worker was stopped";
    // Comes after *status and *why are set, since Reap reads the status to tell a timeout from a
    // crash.
    Reap(status, why);
    return false;
}

bool WorkerProcess::SetInput(const Image& input, std::string* error) {
    return SendInput(input.width, input.height, "8", input.pixels.data(), input.pixels.size() * sizeof(PF_Pixel),
                     error);
}

bool WorkerProcess::SetInput(const DeepImage& input, std::string* error) {
    // The worker stores an 8-bit layer as an Image and renders it through RenderFrame, so a
    // DeepImage of that depth is converted and sent the plain way.
    if (input.depth == PixelDepth::kEight) return SetInput(ToEightBits(input), error);
    const char* depth = input.depth == PixelDepth::kFloat ? "float" : "16";
    return SendInput(input.width, input.height, depth, input.bytes.data(), input.bytes.size(), error);
}

// Sends the layer and blocks until the worker confirms it. The byte count must equal width *
// height * the pixel size for the depth, because TakeInput refuses anything else and the worker
// then exits.
bool WorkerProcess::SendInput(int width, int height, const char* depth, const void* pixels, size_t bytes_given,
                              std::string* error) {
    Json header = {{"op", "input"}, {"width", width}, {"height", height}, {"depth", depth}};
    // The worker answers once it has started and taken the input, so that a
    // render's time limit counts the render alone, not the worker's start.
    std::string reply, why;
    std::vector<uint8_t> bytes;
    WorkStatus status = WorkStatus::kCrashed;
    // A failed write leaves a process to collect; if none was ever started, there is nothing to
    // reap.
    if (!Send(header.dump(), pixels, bytes_given)) {
        *error = "the worker stopped before it took the input";
        if (pid_ > 0) Reap(&status, &why);
        return false;
    }
    // The reply's text is not examined: the worker answers an input message with ok or exits, so
    // the arrival of a reply is the confirmation.
    if (!Receive(&reply, &bytes, kStartTimeoutMs, &status, &why)) {
        *error = "the worker " + why;
        return false;
    }
    return true;
}

// True means a reply came, not that the request succeeded: the reply may still hold "ok": false
// with an error. *status and *why are left as they were on success.
bool WorkerProcess::Exchange(const std::string& header, int timeout_ms, std::string* reply, WorkStatus* status,
                             std::string* why) {
    std::vector<uint8_t> bytes;
    if (!Send(header, nullptr, 0)) {
        *status = WorkStatus::kCrashed;
        *why = "ended the worker";
        if (pid_ > 0) Reap(status, why);
        return false;
    }
    return Receive(reply, &bytes, timeout_ms, status, why);
}

// Sends one request and turns each outcome into a WorkResult. After kCrashed or kTimedOut the
// worker is gone; after kRefused it still runs. kFailed can mean either, so check running() before
// the next render.
WorkResult WorkerProcess::Render(const WorkRequest& request, int timeout_ms, const std::string& effect_name) {
    WorkResult result;
    Json sets = Json::array();
    for (const auto& s : request.sets) sets.push_back({s.first, s.second});
    Json keys = Json::array();
    // The worker reads these arrays by position (name, frame, value, easing), so the order here
    // must match RenderOne, PresetOf and EasingOf.
    for (const auto& k : request.keys) keys.push_back({k.name, k.frame, k.value, k.easing});
    Json header = {{"op", "render"},
                   {"module", request.module_path},
                   {"frame", request.frame},
                   {"fps", request.fps},
                   {"high", request.high_quality},
                   {"downsample", request.downsample},
                   {"sets", sets},
                   {"keys", keys}};
    // Left out when the whole layer is wanted; PartOf takes a missing "part" as everything.
    if (request.part) header["part"] = {request.part_left, request.part_top, request.part_right, request.part_bottom};
    std::string reply;
    std::vector<uint8_t> bytes;
    WorkStatus status = WorkStatus::kCrashed;
    std::string why;
    if (!Send(header.dump(), nullptr, 0)) {
        why = "ended the worker before the render";
        if (pid_ > 0) Reap(&status, &why);
        result.status = WorkStatus::kCrashed;
        result.error = effect_name + " " + why;
        return result;
    }
    if (!Receive(&reply, &bytes, timeout_ms, &status, &why)) {
        result.status = status;
        result.error = effect_name + " " + why;
        return result;
    }
    // The false argument turns parse exceptions off; bad text gives a discarded value, tested
    // next.
    Json answer = Json::parse(reply, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        result.status = WorkStatus::kFailed;
        result.error = "the worker answered nonsense";
        Stop();
        return result;
    }
    // A refusal means the request could not be carried out as put, such as an unknown parameter or
    // a module that did not load. Without that flag the effect itself returned an error. The
    // worker goes on serving after both.
    if (!answer.value("ok", false)) {
        result.status = answer.value("refused", false) ? WorkStatus::kRefused : WorkStatus::kFailed;
        result.error = answer.value("error", std::string("the render failed"));
        return result;
    }
    int width = answer.value("width", 0), height = answer.value("height", 0);
    // Guards the memcpy below: the picture is allocated from the header's size but filled by the
    // block's length. A 160 x 90 picture must come with 160 * 90 * 4 = 57600 bytes.
    if (width <= 0 || height <= 0 || bytes.size() != static_cast<size_t>(width) * height * sizeof(PF_Pixel)) {
        result.status = WorkStatus::kFailed;
        result.error = "the worker answered a picture of the wrong size";
        Stop();
        return result;
    }
    result.image = MakeImage(width, height);
    memcpy(result.image.pixels.data(), bytes.data(), bytes.size());
    result.left = answer.value("left", 0);
    result.top = answer.value("top", 0);
    result.status = WorkStatus::kDone;
    return result;
}

// ---- The worker's side ----

namespace {

// Owns the modules a worker has loaded, by path, until the worker ends. Each is passed to
// UnloadModule before its Module is freed. A file changed on disk is not loaded again under the
// same path; that takes a new worker.
struct LoadedModules {
    std::map<std::string, std::unique_ptr<Module>> by_path;
    ~LoadedModules() {
        for (auto& m : by_path) UnloadModule(m.second.get());
    }
    const Module* Get(const std::string& path, std::string* error) {
        auto it = by_path.find(path);
        if (it != by_path.end()) return it->second.get();
        auto module = std::make_unique<Module>();
        *error = LoadModule(path, module.get());
        // A failed load is not remembered, so the next request for that path tries again.
        if (!error->empty()) return nullptr;
        // The map holds pointers and nothing is erased, so the returned address stays valid while
        // further modules are added.
        return (by_path[path] = std::move(module)).get();
    }
};

// The part of the downsampled layer a draft renders: all of it, or the
// rectangle that holds the part asked for, its edges brought out to whole
// downsampled pixels. Its corner is where the picture starts, and points
// are moved by it.
// The layer the renders take, at its depth: 8-bit codes in `eight`, or a
// deeper picture in `deep`.
struct Input {
    Image eight;
    DeepImage deep;
    // The deep picture's bytes decide which member counts, so one of the two must stay empty. A
    // fresh Input reads as 8-bit, and its zero width is how ServeWorkerRequests knows no layer has
    // come.
    bool is_deep() const { return !deep.bytes.empty(); }
    int width() const { return is_deep() ? deep.width : eight.width; }
    int height() const { return is_deep() ? deep.height : eight.height; }
};

// In pixels of the downsampled layer, unlike the rectangle in the request, which is in full-size
// pixels.
struct Part {
    int left = 0, top = 0, width = 0, height = 0;
};

// Left and top round down, right and bottom round up. At factor 4, a request from x 10 to 21
// becomes 10 / 4 = 2 to (21 + 3) / 4 = 6, which covers full-size pixels 8 to 24.
Part PartOf(const Json& header, const Input& layer, int factor) {
    Part whole{0, 0, layer.width(), layer.height()};
    const Json asked = header.value("part", Json());
    if (!asked.is_array() || asked.size() != 4) return whole;
    int left = std::clamp(asked[0].get<int>() / factor, 0, layer.width());
    int top = std::clamp(asked[1].get<int>() / factor, 0, layer.height());
    // The lower bound is the left edge already found, so a reversed rectangle gives a width of 0,
    // not a negative one.
    int right = std::clamp((asked[2].get<int>() + factor - 1) / factor, left, layer.width());
    int bottom = std::clamp((asked[3].get<int>() + factor - 1) / factor, top, layer.height());
    // An empty rectangle, or one wholly off the layer, falls back to the whole layer, as there
    // would be nothing to render.
    if (right == left || bottom == top) return whole;
    return Part{left, top, right - left, bottom - top};
}

// A point of the downsampled layer in the part's own pixels.
void MoveIntoPart(const Part& part, PF_ParamDef* value) {
    // PF_Fixed has 16 fraction bits, so whole pixels are multiplied by 65536. For x 50.5 and a
    // part starting at 20, 3309568 - 1310720 = 1998848, which is 30.5. The sum is done in 64 bits
    // and clamped, so far-off points do not wrap round. Results may be negative: a point can lie
    // outside the part.
    auto moved = [](PF_Fixed v, int by) {
        int64_t m = static_cast<int64_t>(v) - static_cast<int64_t>(by) * 65536;
        return static_cast<PF_Fixed>(std::clamp<int64_t>(m, INT32_MIN, INT32_MAX));
    };
    value->u.td.x_value = moved(value->u.td.x_value, part.left);
    value->u.td.y_value = moved(value->u.td.y_value, part.top);
}

// A value parsed as the command line does, for the full-size layer, then
// brought to the downsampled layer's pixels and into the part.
bool ParseScaled(const ParamInfo& p, const std::string& text, const Input& full, int factor, const Part& part,
                 PF_ParamDef* value, std::string* error) {
    if (!ParseParamValue(p, text, full.width(), full.height(), value, error)) return false;
    // Division comes before the move, because the part's corner is in downsampled pixels. At
    // factor 4 with the part at 20, x 400 becomes 100 and then 80; the other order would give 95.
    if (p.kind == PF_Param_POINT && factor > 1) {
        value->u.td.x_value = static_cast<PF_Fixed>(std::llround(static_cast<double>(value->u.td.x_value) / factor));
        value->u.td.y_value = static_cast<PF_Fixed>(std::llround(static_cast<double>(value->u.td.y_value) / factor));
    }
    if (p.kind == PF_Param_POINT) MoveIntoPart(part, value);
    return true;
}

// Points left at their defaults: where they stand on the whole downsampled
// layer, moved into the part (the part's own size would place them elsewhere).
void PlaceDefaultPoints(const Module& module, const Input& layer, const Part& part, RenderRequest* request) {
    for (const ParamInfo& p : module.params) {
        // Parameters that already have a value were placed by ParseScaled, so this must run after
        // the request's sets and keys are applied; moving them again would shift them twice.
        if (p.kind != PF_Param_POINT || !request->keys[p.index].empty()) continue;
        PF_ParamDef value = DefaultValue(p, layer.width(), layer.height());
        MoveIntoPart(part, &value);
        SetConstant(request, p.index, value);
    }
}

// A key's way to the next one: [name, frame, value, easing].
Easing EasingOf(const Json& key) {
    // The easing is optional, and any text other than "ease" or "hold" counts as linear.
    std::string how = key.size() > 3 ? key.at(3).get<std::string>() : "linear";
    return how == "ease" ? Easing::kEase : how == "hold" ? Easing::kHold : Easing::kLinear;
}

// The "refused" flag is what Render turns into kRefused; an answer with "ok" false and no flag
// becomes kFailed.
Json Refuse(const std::string& error) { return {{"ok", false}, {"refused", true}, {"error", error}}; }

// What the page builds its panel from: the declaration `hazmora params` shows,
// with the catalogue's unit and line for each parameter.
Json Declaration(const Module& module) {
    Json params = Json::array();
    for (const ParamInfo& p : module.params) {
        Json j = {{"index", p.index}, {"name", p.name}, {"kind", KindName(p.kind)}, {"default", DefaultValueText(p)}};
        if (p.kind == PF_Param_FIX_SLIDER) {
            const PF_FixedSliderDef& fd = p.def.u.fd;
            j["valid_min"] = FixedToDouble(fd.valid_min), j["valid_max"] = FixedToDouble(fd.valid_max);
            j["slider_min"] = FixedToDouble(fd.slider_min), j["slider_max"] = FixedToDouble(fd.slider_max);
            j["precision"] = fd.precision;
        }
        if (p.kind == PF_Param_CHECKBOX) j["label"] = p.checkbox_label;
        if (p.kind == PF_Param_POPUP) j["choices"] = p.choices;
        // A parameter may have no catalogue entry; the page then still gets both fields, as "none"
        // and an empty line.
        const CatalogueParam* described = CatalogueParamOf(module.effect_name, p.index, p.name);
        j["unit"] = described ? described->unit : "none";
        j["description"] = described ? described->description : "";
        params.push_back(j);
    }
    return {{"ok", true}, {"effect", module.effect_name}, {"version", VersionText(module.version)}, {"params", params}};
}

// A preset of the page's values, checked as --preset would check it.
Json PresetOf(const Json& header, const Module& module, const Input& full) {
    Preset preset;
    preset.effect = module.effect_name;
    preset.quality = header.value("high", true) ? "high" : "low";
    for (const Json& s : header.value("sets", Json::array())) {
        PresetParam p;
        p.name = s.at(0).get<std::string>();
        // A plain value is stored as a single key at frame 0.
        p.keys.push_back(PresetKey{0, s.at(1).get<std::string>()});
        preset.params.push_back(p);
    }
    // Keys replace the value of their parameter, in the order given.
    for (const Json& k : header.value("keys", Json::array())) {
        std::string name = k.at(0).get<std::string>();
        // Names are compared by the parameter they resolve to, not by their text, so different
        // spellings of one parameter meet in the same entry.
        auto same = [&](const PresetParam& p) { return FindParam(module, p.name) == FindParam(module, name); };
        auto it = std::find_if(preset.params.begin(), preset.params.end(), same);
        // The first key of a parameter drops its plain value and marks it keyed; later keys find
        // the mark and are appended. A value of 5 followed by keys at frames 0 and 10 leaves just
        // the two keys.
        if (it == preset.params.end() || !it->keyed) {
            if (it == preset.params.end()) it = preset.params.insert(preset.params.end(), PresetParam{name, false, {}});
            it->keyed = true;
            it->keys.clear();
        }
        it->keys.push_back(PresetKey{k.at(1).get<long>(), k.at(2).get<std::string>(), EasingOf(k)});
    }
    // This request serves to check the preset and is then dropped; nothing is rendered, and the
    // answer is built from the preset itself.
    RenderRequest request = DefaultRequest(module);
    std::string error;
    if (!ApplyPreset(module, preset, "the preset", full.width(), full.height(), {}, &request, &error))
        return Refuse(error);
    return {{"ok", true}, {"preset", PresetJson(module, preset)}};
}

// The layer at 1/factor of its size, made once for each factor.
const Input& Reduced(const Input& full, int factor, std::map<int, Input>* reduced) {
    // References into a std::map stay valid when other factors are added, so RenderOne can hold
    // the result during a render. They end when a new input clears the map.
    auto it = reduced->find(factor);
    if (it != reduced->end()) return it->second;
    Input& made = (*reduced)[factor];
    if (full.is_deep()) made.deep = Downsample(full.deep, factor);
    else made.eight = Downsample(full.eight, factor);
    return made;
}

// A deep layer renders at its depth through SmartFX; the page is shown its levels.
CallReport RenderLayer(const Module& module, const Input& layer, const RenderRequest& request, Image* output) {
    // The output is always 8-bit, whatever the layer's depth, since the reply carries PF_Pixel
    // data. When a deep render fails, *output is left untouched.
    if (!layer.is_deep()) return RenderFrame(module, layer.eight, request, output);
    DeepImage rendered;
    CallReport report = RenderFrameSmart(module, layer.deep, request, &rendered);
    if (report.err == PF_Err_NONE) *output = ToEightBits(rendered);
    return report;
}

// Picks the module, the reduced layer and the part, builds the request from defaults, sets and
// keys, then renders. The part must be known before any value is parsed, because points are stored
// relative to its corner.
Json RenderOne(const Json& header, LoadedModules* modules, const Input& full, std::map<int, Input>* reduced,
               Image* output) {
    std::string error;
    const Module* module = modules->Get(header.value("module", std::string()), &error);
    if (!module) return Refuse(error);
    // Held to 1 to 16, which also keeps the divisions by the factor away from zero.
    int factor = std::max(1, std::min(16, header.value("downsample", 1)));
    const Input& reduced_layer = Reduced(full, factor, reduced);
    const Part part = PartOf(header, reduced_layer, factor);
    // Comparing sizes is enough: a part lies inside the layer, so one of the same size must start
    // at 0, 0.
    const bool whole = part.width == reduced_layer.width() && part.height == reduced_layer.height();
    Input cropped;
    if (!whole && reduced_layer.is_deep())
        cropped.deep = CropImage(reduced_layer.deep, part.left, part.top, part.width, part.height);
    else if (!whole) cropped.eight = CropImage(reduced_layer.eight, part.left, part.top, part.width, part.height);
    const Input& layer = whole ? reduced_layer : cropped;

    RenderRequest request = DefaultRequest(*module);
    request.frame = header.value("frame", 0);
    request.fps = header.value("fps", 30.0);
    request.high_quality = header.value("high", false);
    // Tells the effect that it works at 1/factor of full size on both axes, so it can scale
    // lengths in pixels. Here the host scales points alone.
    PF_RationalScale scale;
    scale.num = 1;
    scale.den = static_cast<uint32_t>(factor);
    request.downsample_x = request.downsample_y = scale;
    for (const Json& s : header.value("sets", Json::array())) {
        std::string name = s.at(0).get<std::string>(), text = s.at(1).get<std::string>();
        int index = ResolveParam(*module, name, &error);
        // Index 0 means the name was not resolved. Valid indices start at 1, hence the index - 1
        // into params.
        if (index == 0) return Refuse(error);
        PF_ParamDef value;
        if (!ParseScaled(module->params[index - 1], text, full, factor, part, &value, &error)) return Refuse(error);
        SetConstant(&request, index, value);
    }
    for (const Json& k : header.value("keys", Json::array())) {
        std::string name = k.at(0).get<std::string>(), text = k.at(2).get<std::string>();
        int index = ResolveParam(*module, name, &error);
        if (index == 0) return Refuse(error);
        PF_ParamDef value;
        if (!ParseScaled(module->params[index - 1], text, full, factor, part, &value, &error)) return Refuse(error);
        SetKey(&request, index, static_cast<double>(k.at(1).get<long>()), value, EasingOf(k));
    }
    // On the whole layer the defaults already stand where they should, so they need no placing.
    if (!whole) PlaceDefaultPoints(*module, reduced_layer, part, &request);
    CallReport report = RenderLayer(*module, layer, request, output);
    if (report.err != PF_Err_NONE) {
        std::string message = module->effect_name + " failed with error " + std::to_string(report.err);
        if (!report.return_msg.empty()) message += ": " + report.return_msg;
        return {{"ok", false}, {"error", message}};
    }
    // The corner goes back with the size, in downsampled pixels, so the caller can lay a part over
    // the full picture.
    return {{"ok", true}, {"width", output->width}, {"height", output->height}, {"left", part.left}, {"top", part.top}};
}

// The layer of an "input" message: 8-bit, 16-bit or float pixels; false
// when the bytes are not the picture the header says.
bool TakeInput(const Json& header, const std::vector<uint8_t>& bytes, Input* input) {
    int width = header.value("width", 0), height = header.value("height", 0);
    std::string depth = header.value("depth", std::string("8"));
    if (width <= 0 || height <= 0 || (depth != "8" && depth != "16" && depth != "float")) return false;
    PixelDepth at = depth == "8" ? PixelDepth::kEight : depth == "16" ? PixelDepth::kSixteen : PixelDepth::kFloat;
    // All checks come before *input is touched, so a refused message leaves the earlier layer as
    // it was, and the memcpy below has exactly the bytes it needs.
    if (bytes.size() != static_cast<size_t>(width) * height * PixelBytes(at)) return false;
    *input = Input();
    if (at == PixelDepth::kEight) {
        input->eight = MakeImage(width, height);
        memcpy(input->eight.pixels.data(), bytes.data(), bytes.size());
        return true;
    }
    input->deep.width = width;
    input->deep.height = height;
    input->deep.depth = at;
    input->deep.bytes = bytes;
    return true;
}

}  // namespace

// Answers one message at a time, in order, until the parent closes its end. It returns 0 when no
// further message can be read, 1 when a reply cannot be written and 2 for a request outside the
// protocol. Standard output carries the framed replies, so other text printed there would be read
// as a length.
int ServeWorkerRequests() {
    // Writing to a parent that has gone then fails with an error in place of a signal, so the loop
    // returns and the loaded modules are unloaded.
    signal(SIGPIPE, SIG_IGN);
    LoadedModules modules;
    Input full;
    std::map<int, Input> reduced;
    std::string header_text;
    std::vector<uint8_t> bytes;
    while (ReceiveMessage(STDIN_FILENO, &header_text, &bytes, -1) == ReadResult::kDone) {
        Json header = Json::parse(header_text, nullptr, false);
        // A header that is not a JSON object gives an empty op, which ends in return 2.
        std::string op = header.is_object() ? header.value("op", std::string()) : std::string();
        Json answer;
        Image output;
        if (op == "input") {
            if (!TakeInput(header, bytes, &full)) return 2;
            // The reduced copies were made from the previous layer; kept, they would be rendered
            // in place of the new one.
            reduced.clear();
            if (!SendMessage(STDOUT_FILENO, Json{{"ok", true}}.dump(), nullptr, 0)) return 1;
            continue;
        }
        // Applies to "declare" and "preset" too: the parent must send a layer before any other
        // request.
        if (full.width() == 0) return 2;
        try {
            if (op == "render") {
                answer = RenderOne(header, &modules, full, &reduced, &output);
            } else if (op == "declare" || op == "preset") {
                std::string error;
                const Module* module = modules.Get(header.value("module", std::string()), &error);
                if (!module) answer = Refuse(error);
                else answer = op == "declare" ? Declaration(*module) : PresetOf(header, *module, full);
            } else {
                return 2;
            }
        } catch (const nlohmann::json::exception&) {
            // A missing or wrongly typed field throws inside the handlers. It is answered as a
            // refusal, so one bad request does not cost the loaded modules and the layer.
            answer = Refuse("a malformed render request");
        }
        // Pixels follow a successful answer alone. For "declare" and "preset" the output is empty,
        // so the block has size 0.
        bool ok = answer.value("ok", false);
        if (!SendMessage(STDOUT_FILENO, answer.dump(), ok ? output.pixels.data() : nullptr,
                         ok ? output.pixels.size() * sizeof(PF_Pixel) : 0))
            return 1;
    }
    return 0;
}

}  // namespace hz::preview
