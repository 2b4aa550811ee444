// Renders in a separate process, so that a module that crashes or hangs
// takes only its worker down: the preview server and the contact sheet ask a
// worker for each picture and start a fresh one when a worker died.
//
// The worker is `hazmora worker`, talking over its standard input and output:
// each message is a JSON header and a block of bytes (pixels), both
// length-prefixed. The worker keeps the modules it loaded and the input
// picture between renders.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "host.h"

namespace hz::preview {

// One render asked of a worker. Values are text in the command line's units;
// points are in the full-size layer's pixels even when downsampled.
struct WorkRequest {
    std::string module_path;
    int frame = 0;
    double fps = 30;
    bool high_quality = false;
    int downsample = 1;  // render at 1/downsample of the layer's size through in_data's downsample factors
    // A draft of part of the layer: the rectangle of the full-size layer's
    // pixels it covers at least (right and bottom exclusive), when `part`.
    bool part = false;
    int part_left = 0, part_top = 0, part_right = 0, part_bottom = 0;
    std::vector<std::pair<std::string, std::string>> sets;  // name, value
    struct KeyText {
        std::string name;
        long frame;
        std::string value;
        std::string easing = "linear";  // towards the next key: linear, ease or hold
    };
    std::vector<KeyText> keys;  // at layer frames, as --key takes them
};

enum class WorkStatus { kDone, kRefused, kFailed, kCrashed, kTimedOut };

struct WorkResult {
    WorkStatus status = WorkStatus::kFailed;
    std::string error;  // for all but kDone: one line, naming the effect where known
    Image image;
    int left = 0, top = 0;  // where the image stands in the downsampled layer (a part's corner)
};

class WorkerProcess {
  public:
    WorkerProcess() = default;
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Starts `program worker` (the hazmora binary) with its plug-in folder.
    bool Start(const std::string& program, std::string* error);
    bool running() const { return pid_ > 0; }
    // Hands the worker the layer every later render takes: 8-bit, or a
    // deeper picture, which renders at its depth (the result is its levels).
    bool SetInput(const Image& input, std::string* error);
    bool SetInput(const DeepImage& input, std::string* error);
    // Renders; a worker that dies or runs past timeout_ms is ended and
    // reported, and must be started again.
    WorkResult Render(const WorkRequest& request, int timeout_ms, const std::string& effect_name);
    // Any other request (JSON text: {"op": "declare" | "preset", ...}) and
    // its reply; false when the worker died or timed out (why in *why).
    bool Exchange(const std::string& header, int timeout_ms, std::string* reply, WorkStatus* status, std::string* why);
    void Stop();

  private:
    bool SendInput(int width, int height, const char* depth, const void* pixels, size_t bytes, std::string* error);
    bool Send(const std::string& header, const void* bytes, size_t size);
    // Reads one reply within the deadline; false when the worker died or timed out (why in *status).
    bool Receive(std::string* header, std::vector<uint8_t>* bytes, int timeout_ms, WorkStatus* status,
                 std::string* why);
    void Reap(WorkStatus* status, std::string* why);
    pid_t pid_ = -1;
    int to_worker_ = -1, from_worker_ = -1;
};

// The worker's side: serves requests on fd 0 and 1 until its input closes.
int ServeWorkerRequests();

// The path of the running program (for starting workers).
std::string SelfPath();

// A picture reduced by a whole factor: each pixel the mean of a factor x
// factor block (a partial block at the right and bottom edges).
Image Downsample(const Image& image, int factor);
DeepImage Downsample(const DeepImage& image, int factor);

}  // namespace hz::preview
