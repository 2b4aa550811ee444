// The preview server as a process: its renders equal the command line's,
// a module that crashes or hangs ends only its worker, stale renders are
// dropped, and requests outside the page are refused.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "support.h"

namespace {

using Json = nlohmann::json;

// A plug-in folder with Pinchex and the test module that crashes or hangs,
// and another module of the suite when named.
struct PluginFolder {
    std::string path = ts::TempPath("preview-plugins");
    std::string also;
    // With no name given the folder holds exactly two modules, which the first test counts on when
    // it expects two listed effects.
    explicit PluginFolder(const std::string& also_module = "") : also(also_module) {
        // A folder that could not be made shows up in the symlink checks below, which then fail.
        mkdir(path.c_str(), 0755);
        EXPECT_EQ(symlink(ts::PluginPath("QF_Pinchex.AEX").c_str(), (path + "/QF_Pinchex.AEX").c_str()), 0);
        std::string faulty = std::string(HAZMORA_TEST_PLUGIN_DIR) + "/QF_Faultline.AEX";
        EXPECT_EQ(symlink(faulty.c_str(), (path + "/QF_Faultline.AEX").c_str()), 0);
        if (!also.empty()) EXPECT_EQ(symlink(ts::PluginPath(also).c_str(), (path + "/" + also).c_str()), 0);
    }
    // The links go first because rmdir removes only an empty folder. std::remove takes away the
    // link itself and leaves the module it points to in place.
    ~PluginFolder() {
        std::remove((path + "/QF_Pinchex.AEX").c_str());
        std::remove((path + "/QF_Faultline.AEX").c_str());
        if (!also.empty()) std::remove((path + "/" + also).c_str());
        rmdir(path.c_str());
    }
};

// `hazmora preview` on a free port, stopped with SIGTERM at the end.
struct Server {
    pid_t pid = -1;
    int port = 0;
    // The constructor starts the command line in a child process and returns only after the child
    // has printed one line or closed its output. A test can therefore use the port at once,
    // without sleeping or polling.
    Server(const std::string& plugins, const std::string& input) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid = fork();
        if (pid == 0) {
            // The child's standard output becomes the pipe's write end, which is how its first
            // line reaches the parent.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            // Port 0 asks for a free port, so the real number has to be read back from the output.
            // The timeout of 5 is what ends a Mode 2 render, and the first test looks for that
            // number in the error text. The null pointer ends execl's variable argument list and
            // needs its cast to be passed as a pointer.
            execl(HAZMORA_CLI, HAZMORA_CLI, "--plugins", plugins.c_str(), "preview", input.c_str(), "--port", "0",
                  "--timeout", "5", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and the buffered output
            // that the child copied from the test program. The parent then reads no line, port
            // stays 0 and the check below fails.
            _exit(127);
        }
        // The parent must give up its own copy of the write end, or the read loop would never see
        // the end of the output if the child died before printing a line.
        close(out[1]);
        // "Preview of IN at http://127.0.0.1:PORT/ (Ctrl-C stops)"
        std::string line;
        // Reading one byte at a time lets the loop stop exactly at the newline, while the server
        // keeps running and its output stays open. End of output or a read error stops it too.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        size_t colon = line.rfind(':');
        if (colon != std::string::npos) port = atoi(line.c_str() + colon + 1);
        EXPECT_GT(port, 0) << line;
    }
    // Each test that starts a server also checks its shutdown: SIGTERM has to lead to a normal
    // exit with status 0, and death by a signal fails the test. waitpid blocks until the process
    // is gone, so files deleted by objects declared before the server outlive it.
    ~Server() {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Each call makes a new client, so threads that send requests at the same time share no
    // connection. The 30 second read timeout must stay well above the server's render timeout of
    // 5, or the client would give up before the answer about a hanging render arrives.
    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        return client;
    }
};

// The page's values: [[name, text], ...].
Json Sets(const std::vector<std::pair<std::string, std::string>>& values) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json sets = Json::array();
    // The inner Json::array keeps each pair a list: {"Strength", "40"} becomes ["Strength", "40"].
    // Values stay text, as the API refuses a bare number there.
    for (const auto& v : values) sets.push_back(Json::array({v.first, v.second}));
    return sets;
}

// Posts one render at frame 0 and high quality, so a command line render compared with it must use
// the same settings. The result tests false when no reply came at all, which is why callers assert
// it before reading the status.
httplib::Result Render(const Server& server, const std::string& effect, const Json& sets, bool draft = false,
                       const Json& part = nullptr) {
    Json body = {{"effect", effect}, {"quality", "high"}, {"draft", draft}, {"frame", 0}, {"sets", sets}};
    // Without a part the field is left out of the request altogether, not sent as null.
    if (!part.is_null()) body["part"] = part;
    return server.Client().Post("/api/render", body.dump(), "application/json");
}

// Goes through a temporary file because hz::ReadImage takes a path, so replies and command line
// output are read by the same decoder.
hz::Image Decode(const std::string& png) {
    std::string path = ts::TempPath("decoded.png");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path, std::ios::binary) << png;
    hz::Image image;
    std::string error;
    EXPECT_TRUE(hz::ReadImage(path, &image, &error)) << error;
    std::remove(path.c_str());
    return image;
}

// Writes a generated test picture for the server and the command line to share, and deletes it at
// the end of the test. Declared before the Server, it is destroyed after it.
struct Input {
    std::string path = ts::TempPath("preview-in.png");
    explicit Input(int width = 64, int height = 48) {
        std::string error;
        EXPECT_TRUE(hz::WriteImage(path, ts::Pattern(width, height), &error)) << error;
    }
    ~Input() { std::remove(path.c_str()); }
};

TEST(Preview, RendersEqualTheCommandLinesAndFaultyModulesEndOnlyTheirWorker) {
    PluginFolder plugins;
    Input input;
    Server server(plugins.path, input.path);

    httplib::Result state = server.Client().Get("/api/state");
    ASSERT_TRUE(state);
    ASSERT_EQ(state->status, 200);
    Json listed = Json::parse(state->body);
    EXPECT_EQ(listed["effects"].size(), 2u);
    EXPECT_EQ(listed["input"]["width"], 64);

    httplib::Result declared = server.Client().Get("/api/effect?name=QF%20Pinchex");
    ASSERT_TRUE(declared);
    Json params = Json::parse(declared->body)["params"];
    EXPECT_EQ(params[1]["name"], "Squish Centroid");
    EXPECT_EQ(params[1]["default"], "50%,50%");
    EXPECT_EQ(params[0]["slider_max"], 100);

    // The same three values go to the server as text and to the command line as --set options, so
    // the two pictures can be compared pixel for pixel.
    Json sets = Sets({{"Strength", "40"}, {"Squish Centroid", "20,30"}, {"Wrap Around", "on"}});
    std::string out = ts::TempPath("preview-cli.png");
    // The quality is named here because Render always sends "high".
    ASSERT_EQ(ts::RunCli("render pinchex " + input.path + " " + out +
                         " --set Strength=40 --set 'Squish Centroid=20,30' --set 'Wrap Around=on' --quality high"),
              0);
    hz::Image expected;
    std::string error;
    ASSERT_TRUE(hz::ReadImage(out, &expected, &error)) << error;
    // The pixels are already in expected, and the same path is used again for the preset's render
    // further down.
    std::remove(out.c_str());

    // A crash and a hang, each followed by a render that works.
    struct Case {
        std::string effect;
        Json sets;
        int status;
        // A fragment the JSON error must contain. It is not looked at for status 200, where the
        // picture is compared instead.
        std::string says;
    } cases[] = {
        {"pinchex", sets, 200, ""},
        {"QF Faultline", Json::array(), 500, "QF Faultline crashed in the worker"},
        {"pinchex", sets, 200, ""},
        {"faultline", Sets({{"Mode", "2"}}), 500, "QF Faultline did not finish within 5"},
        {"pinchex", sets, 200, ""},
        {"pinchex", Sets({{"Strength", "5000"}}), 422, "\"Strength\" must lie from 0.1 to 1000"},
        {"pinchex", Sets({{"Strenght", "1"}}), 422, "\"QF Pinchex\" has no parameter \"Strenght\""},
        {"nosuch", Json::array(), 404, "no effect \"nosuch\""},
        {"qf_pinchex.aex", sets, 200, ""},  // by its module file, as the command line takes it
    };
    // The order of the table matters: one server answers all the cases in turn, so a plain render
    // after the crash or the hang succeeds only if the server outlived it.
    for (const Case& c : cases) {
        httplib::Result r = Render(server, c.effect, c.sets);
        ASSERT_TRUE(r) << c.effect;
        EXPECT_EQ(r->status, c.status) << c.effect << " " << r->body.substr(0, 200);
        if (c.status == 200) {
            EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
            EXPECT_EQ(ts::DifferingPixels(Decode(r->body), expected), 0);
        } else {
            // An object without an "error" field yields an empty text here, which fails the search
            // and prints the body.
            EXPECT_NE(Json::parse(r->body).value("error", "").find(c.says), std::string::npos) << r->body;
        }
    }

    // The page's preset applies with --preset to the same picture.
    httplib::Result preset = server.Client().Post(
        "/api/preset", Json{{"effect", "QF Pinchex"}, {"quality", "high"}, {"sets", sets}}.dump(), "application/json");
    ASSERT_TRUE(preset);
    ASSERT_EQ(preset->status, 200) << preset->body;
    std::string look = ts::TempPath("page-look.json");
    // The preset arrives as one string inside the JSON reply and is written out unchanged as the
    // file that --preset reads.
    std::ofstream(look) << Json::parse(preset->body)["preset"].get<std::string>();
    // Neither --set nor --quality is given, so the three changed values have to come from the
    // preset alone.
    ASSERT_EQ(ts::RunCli("render pinchex " + input.path + " " + out + " --preset " + look), 0);
    hz::Image from_preset;
    ASSERT_TRUE(hz::ReadImage(out, &from_preset, &error)) << error;
    EXPECT_EQ(ts::DifferingPixels(from_preset, expected), 0);
    std::remove(out.c_str());
    std::remove(look.c_str());
}

// While a render holds the worker, of the renders waiting only the latest is made.
// A 16-bit picture renders at 16 bits in the worker; the page gets the
// render's 8-bit levels, as the command line writes them to an 8-bit PNG.
TEST(Preview, DeepPicturesRenderAtTheirDepth) {
    PluginFolder plugins;
    std::string input = ts::TempPath("preview-deep.png"), out = ts::TempPath("preview-deep-cli.png"), error;
    hz::Image pattern = ts::Pattern(64, 48);
    hz::Picture plate;
    plate.image = pattern;
    plate.info.depth = "uint8";
    plate.info.colorspace = "sRGB";
    plate.info.full_width = 64;
    plate.info.full_height = 48;
    hz::WriteOptions sixteen;
    sixteen.depth = "uint16";
    hz::WriteReport report;
    hz::DeepImage deep = hz::ToDepth(pattern, PixelDepth::kSixteen);
    // The loop below walks the deep image as rows without padding, in the same pixel order as the
    // 8-bit pattern.
    PF_Pixel16* pixels = reinterpret_cast<PF_Pixel16*>(deep.bytes.data());
    // Red rises by 7 per pixel, much finer than one 8-bit step of about 128 (32768 / 255), so the
    // plate holds levels that 8 bits cannot. With 64 x 48 pixels the largest value is 3071 * 7 =
    // 21497, so the modulo does not wrap here; it would keep a larger picture below 32768.
    for (size_t i = 0; i < pattern.pixels.size(); ++i) pixels[i].red = static_cast<uint16_t>(i * 7 % 32768);
    ASSERT_TRUE(hz::WritePictureFile(input, deep, plate, sixteen, &report, &error)) << error;
    Server server(plugins.path, input);
    Json sets = Sets({{"Strength", "40"}, {"Wrap Around", "on"}});
    // The output is forced to 8 bits to match the page's picture. No --quality is given, so the
    // comparison also relies on the default agreeing with the "high" that Render sends.
    ASSERT_EQ(ts::RunCli("render pinchex " + input + " " + out + " -d uint8 --set Strength=40 --set 'Wrap Around=on'"),
              0);
    hz::Image expected;
    ASSERT_TRUE(hz::ReadImage(out, &expected, &error)) << error;
    httplib::Result r = Render(server, "pinchex", sets);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
    EXPECT_EQ(ts::DifferingPixels(Decode(r->body), expected), 0);
    for (const std::string& p : {input, out}) std::remove(p.c_str());
}

TEST(Preview, AWaitingRenderIsDroppedWhenANewerOneArrives) {
    PluginFolder plugins;
    Input input;
    Server server(plugins.path, input.path);
    // Mode 2 never returns, so this render holds the worker until the server's timeout of 5, long
    // enough for both later requests to arrive and wait.
    auto hanging = std::async(std::launch::async, [&] { return Render(server, "faultline", Sets({{"Mode", "2"}})); });
    // The threads have no order of their own; the pauses make the hanging render start first and
    // the older request arrive before the newer one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto older = std::async(std::launch::async, [&] { return Render(server, "faultline", Sets({{"Mode", "0"}})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto newer = std::async(std::launch::async, [&] { return Render(server, "faultline", Sets({{"Mode", "0"}})); });
    // All three replies are collected before the server is stopped. The hang ends in 500, the
    // older request is answered 409 because the newer one took its place, and the newer one
    // renders once the worker is free again.
    httplib::Result h = hanging.get(), o = older.get(), n = newer.get();
    ASSERT_TRUE(h && o && n);
    EXPECT_EQ(h->status, 500);
    EXPECT_EQ(o->status, 409);
    EXPECT_EQ(n->status, 200);
}

// While dragging, a large layer renders through the downsample factors.
TEST(Preview, DraftsOfLargeLayersRenderDownsampled) {
    PluginFolder plugins;
    Input input(1280, 960);
    Server server(plugins.path, input.path);
    httplib::Result draft = Render(server, "pinchex", Sets({{"Squish Centroid", "640,480"}}), true);
    ASSERT_TRUE(draft);
    ASSERT_EQ(draft->status, 200) << draft->body;
    // A factor of 2 turns the 1280 x 960 layer into the 640 x 480 picture checked below.
    EXPECT_EQ(draft->get_header_value("X-Hazmora-Downsample"), "2");
    hz::Image picture = Decode(draft->body);
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 480);
}

// A draft of part of a large layer renders the downsampled pixels that hold
// the part, their edges on the downsample's grid: for an effect that works
// pixel by pixel, that part of the whole layer's draft exactly. The release
// renders the whole layer whatever part is asked.
TEST(Preview, DraftsOfAPartRenderThatPartAtTheDraftsFactor) {
    PluginFolder plugins("QF_Rimliner.AEX");
    Input input(1280, 960);
    Server server(plugins.path, input.path);
    Json sets = Sets({{"Red Edge", "90"}, {"Green Softness", "40"}});
    // Drafts adapt their factor to the time they take: asked again until the two agree.
    std::string part_factor, whole_factor, where, part_png, whole_png;
    // The empty first value forces one pass. The loop then ends as soon as a part and a whole
    // draft used the same factor, as pixels drawn at different factors cannot be compared. After
    // five passes without agreement the assertion below stops the test.
    for (int attempt = 0; attempt < 5 && (part_factor.empty() || part_factor != whole_factor); ++attempt) {
        // The part is given as left, top, right and bottom edges in full-size pixels. The odd left
        // and top do not fall on a grid of 2, which brings the rounding into play.
        httplib::Result part = Render(server, "rimliner", sets, true, Json::array({101, 51, 700, 400}));
        httplib::Result whole = Render(server, "rimliner", sets, true);
        ASSERT_TRUE(part && whole);
        ASSERT_EQ(part->status, 200) << part->body;
        ASSERT_EQ(whole->status, 200) << whole->body;
        part_factor = part->get_header_value("X-Hazmora-Downsample");
        whole_factor = whole->get_header_value("X-Hazmora-Downsample");
        where = part->get_header_value("X-Hazmora-Part");
        part_png = part->body, whole_png = whole->body;
    }
    ASSERT_EQ(part_factor, whole_factor);
    int factor = std::stoi(part_factor);
    // Left and top round down, right and bottom round up, so the drawn pixels cover the whole
    // part. At factor 2 the edges 101, 51, 700, 400 become 50, 25, 350, 200; at factor 3 they
    // become 33, 17, 234, 134.
    int left = 101 / factor, top = 51 / factor;
    int right = (700 + factor - 1) / factor, bottom = (400 + factor - 1) / factor;
    // The reply's header gives left, top, width and height in draft pixels, unlike the request's
    // four edges. At factor 2 it reads "50,25,300,175".
    EXPECT_EQ(where, std::to_string(left) + "," + std::to_string(top) + "," + std::to_string(right - left) + "," +
                         std::to_string(bottom - top));
    hz::Image drawn = Decode(part_png), all = Decode(whole_png);
    ASSERT_EQ(drawn.width, right - left);
    ASSERT_EQ(drawn.height, bottom - top);
    // Pixel (x, y) of the part is compared with (left + x, top + y) of the whole draft, so at
    // factor 2 the part's first pixel is matched with (50, 25). The size checks above come first
    // because they bound this loop.
    int differing = 0;
    for (int y = 0; y < drawn.height; ++y)
        for (int x = 0; x < drawn.width; ++x)
            differing += memcmp(&drawn.at(x, y), &all.at(left + x, top + y), sizeof(PF_Pixel)) != 0;
    EXPECT_EQ(differing, 0);

    httplib::Result release = Render(server, "rimliner", sets, false, Json::array({101, 51, 700, 400}));
    ASSERT_TRUE(release);
    // A header that is not in the reply reads as an empty text.
    EXPECT_EQ(release->get_header_value("X-Hazmora-Part"), "");
    EXPECT_EQ(Decode(release->body).width, 1280);
    // A part outside the layer, or not four whole numbers, is refused.
    for (const Json& wrong : {Json::array({0, 0, 1281, 10}), Json::array({10, 10, 10, 20}), Json::array({1, 2, 3}),
                              Json::array({0, 0, 5.5, 9})}) {
        // In turn: a right edge one pixel past the 1280 wide layer, equal left and right edges
        // that leave no width, three numbers instead of four, and a fraction.
        httplib::Result refused = Render(server, "rimliner", sets, true, wrong);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << wrong.dump();
    }
}

// Raw requests, as no browser would send them.
std::string RawRequest(int port, const std::string& request) {
    // A plain socket sends the request byte for byte, with no client library in between to add
    // headers or tidy the path.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    // Reads until the server closes the connection, which is why the requests carry "Connection:
    // close"; a connection kept open would hold the loop up.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    close(fd);
    // Returns the status line alone. A reply without a line break is returned whole, and an empty
    // one as empty text.
    return reply.substr(0, reply.find("\r\n"));
}

TEST(Preview, RequestsOutsideThePageAreRefused) {
    PluginFolder plugins;
    Input input;
    Server server(plugins.path, input.path);
    // The Host header has to name the server's own address and port; the case with another host
    // expects 403 although its path is fine.
    std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\nConnection: close\r\n";
    // 102400 bytes, expected to be over the size the server accepts, so the answer is 413 and not
    // a complaint about the JSON.
    std::string big(100 * 1024, 'x');
    // Well-formed JSON whose fields have the wrong types: the server must answer 400 and not fail
    // while converting them.
    std::string wrong_type = R"({"effect": "pinchex", "frame": "forty", "draft": "yes"})";
    std::string json = "Content-Type: application/json\r\n";
    struct Case {
        // %2e%2e is the encoded form of "..", so it must be treated like the plain one. Paths that
        // climb get 403, while an unknown path that does not climb gets an ordinary 404.
        std::string request;
        std::string status_line;
    } cases[] = {
        {"GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"GET /page.js HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"GET /../ HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /api/../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
        {"GET / HTTP/1.1\r\nHost: elsewhere.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"POST /api/render HTTP/1.1\r\n" + host + json + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
             big,
         "HTTP/1.1 413 Payload Too Large"},
        {"POST /api/render HTTP/1.1\r\n" + host + json + "Content-Length: " + std::to_string(wrong_type.size()) +
             "\r\n\r\n" + wrong_type,
         "HTTP/1.1 400 Bad Request"},
    };
    // The message is cut to 60 characters because one request carries a body of 100 KiB.
    for (const Case& c : cases) EXPECT_EQ(RawRequest(server.port, c.request), c.status_line) << c.request.substr(0, 60);
}

}  // namespace

namespace {

// A connection that sends a request's header lines slowly: true when the
// server shut it before the request was complete.
bool CutOffWhileTrickling(int port, int lines, std::chrono::milliseconds between) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    // The blank line that ends the headers is never sent, so the request stays incomplete for as
    // long as this function runs.
    std::string first = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // MSG_NOSIGNAL makes a write to a closed socket return an error; otherwise SIGPIPE would end
    // the whole test program.
    bool cut = send(fd, first.data(), first.size(), MSG_NOSIGNAL) < 0;
    // The loop ends at the first sign of a closed connection. If all lines go through, cut stays
    // false and the client counts as not cut off.
    for (int i = 0; i < lines && !cut; ++i) {
        std::this_thread::sleep_for(between);
        std::string line = "X-Slow-" + std::to_string(i) + ": 1\r\n";
        // MSG_DONTWAIT keeps recv from blocking: 0 means the server closed the connection, while
        // -1 with nothing to read is the normal state and lets the next line be sent.
        char byte;
        // A shut socket reads as closed (or refuses the write).
        cut = recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0;
    }
    close(fd);
    return cut;
}

}  // namespace

// Clients that trickle their requests are cut off, and the others are served meanwhile.
TEST(Preview, SlowClientsAreCutOffAndOthersServed) {
    PluginFolder plugins;
    Input input;
    Server server(plugins.path, input.path);
    std::vector<std::future<bool>> slow;
    for (int i = 0; i < 40; ++i)
        slow.push_back(std::async(std::launch::async, [&] {
            // Twelve lines a second apart keep a request open for about 12 seconds, so the server
            // has to cut each client off within that time.
            return CutOffWhileTrickling(server.port, 12, std::chrono::milliseconds(1000));
        }));
    // Gives the forty clients time to connect and send their first lines, so the plain request
    // below competes with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    httplib::Result state = server.Client().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    int cut = 0;
    // get waits for each client to finish, and each true adds 1, so a single client that was not
    // cut off breaks the total of 40.
    for (auto& s : slow) cut += s.get();
    EXPECT_EQ(cut, 40);
}

// Only the page itself may ask for renders: not another site's page, nor a form's plain text.
TEST(Preview, RequestsFromOtherPagesAreRefused) {
    PluginFolder plugins;
    Input input;
    Server server(plugins.path, input.path);
    std::string own = "http://127.0.0.1:" + std::to_string(server.port);
    std::string body = Json{{"effect", "pinchex"}, {"sets", Sets({{"Strength", "40"}})}}.dump();
    struct Case {
        // A request with neither Origin nor Sec-Fetch-Site is accepted, as programs other than
        // browsers usually send neither. Browsers send the origin "null" for pages without one of
        // their own, such as sandboxed frames, and it is refused.
        httplib::Headers headers;
        // A charset after application/json is allowed. Plain text and form data are types a
        // browser sends to another site without asking that site first, so they get 415 even with
        // the right origin.
        std::string type;
        int status;
    } cases[] = {
        {{{"Origin", own}}, "application/json", 200},
        {{{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, "application/json; charset=utf-8", 200},
        {{}, "application/json", 200},
        {{{"Origin", "http://elsewhere.example"}}, "application/json", 403},
        {{{"Origin", "null"}}, "application/json", 403},
        {{{"Origin", "http://localhost:1"}}, "application/json", 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, "application/json", 403},
        {{{"Origin", own}}, "text/plain", 415},
        {{{"Origin", own}}, "application/x-www-form-urlencoded", 415},
    };
    for (const Case& c : cases) {
        httplib::Result r = server.Client().Post("/api/render", c.headers, body, c.type.c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.type << " " << r->body.substr(0, 200);
        // The preset request goes through the same table, so both addresses must apply the same
        // rules.
        httplib::Result preset = server.Client().Post("/api/preset", c.headers, body, c.type.c_str());
        ASSERT_TRUE(preset);
        EXPECT_EQ(preset->status, c.status) << c.type << " " << preset->body.substr(0, 200);
    }
}

// The API takes what the command line takes, and says what it refuses.
TEST(Preview, RequestsAreCheckedAsTheCommandLineChecksOptions) {
    PluginFolder plugins;
    Input input;
    Server server(plugins.path, input.path);
    struct Case {
        // The JSON parser reads 1e10 as a floating-point number and 10000000000 as an integer, so
        // the first fails as not whole and the second as outside 0-2147483647, the range of a
        // signed 32-bit integer. 2147483647 itself passes that check and is refused for another
        // reason, so only the number is looked for.
        std::string body;
        std::string says;
    } cases[] = {
        {R"([1, 2])", "the request must be a JSON object"},
        {R"("pinchex")", "the request must be a JSON object"},
        {R"({"effect": "pinchex", "frame": 1e10})", "\"frame\" must be a whole number"},
        {R"({"effect": "pinchex", "frame": -1e300})", "\"frame\" must be a whole number"},
        {R"({"effect": "pinchex", "frame": 1.5})", "\"frame\" must be a whole number"},
        {R"({"effect": "pinchex", "frame": "3"})", "\"frame\" must be a whole number"},
        {R"({"effect": "pinchex", "frame": 10000000000})", "frame 10000000000 is outside 0-2147483647"},
        {R"({"effect": "pinchex", "frame": -1})", "frame -1 is outside 0-2147483647"},
        {R"({"effect": "pinchex", "frame": 2147483647})", "2147483647"},
        {R"({"effect": "pinchex", "fps": 0})", "\"fps\" must be a positive number"},
        {R"({"effect": "pinchex", "fps": "fast"})", "\"fps\" must be a positive number"},
        {R"({"effect": "pinchex", "quality": "best"})", "\"quality\" is high or low"},
        {R"({"effect": "pinchex", "draft": "yes"})", "\"draft\" must be true or false"},
        {R"({"effect": 7})", "\"effect\" must be text"},
        {R"({"effect": "pinchex", "sets": [["Strength", 40]]})", "\"sets\" must be [[name, value], ...]"},
        {R"({"effect": "pinchex", "sets": {"Strength": "40"}})", "\"sets\" must be a list"},
        {R"({"effect": "pinchex", "keys": [["Strength", 1.5, "40"]]})", "\"keys\" must be [[name, frame, value"},
        {R"({"effect": "pinchex", "keys": [["Strength", 10000000000, "40"]]})", "10000000000"},
        {R"({"effect": "pinchex", "keys": [["Strength", 0, "40", "bounce"]]})", "linear, ease or hold"},
        {R"({"effect": "pinchex", "sets": [[[[[[[[[[[[["x"]]]]]]]]]]]]]})", "the request must be a JSON object"},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/api/render", "/api/preset"}) {
            httplib::Result r = server.Client().Post(path, c.body, "application/json");
            ASSERT_TRUE(r);
            // Requests refused here get 400. In the first test a well-formed request gets 422 for
            // a parameter name or value the effect does not take, and 404 for an unknown effect.
            EXPECT_EQ(r->status, 400) << path << " " << c.body;
            std::string error = Json::parse(r->body, nullptr, false).value("error", "");
            EXPECT_NE(error.find(c.says), std::string::npos) << path << " " << c.body << " -> " << r->body;
        }
    }
}

// A video's frames are read as a shot reads them: the picture at the frame
// asked for, at the colour matrix `hazmora render` uses, renders and all.
TEST(Preview, VideoFramesAreTheFramesTheCommandLineRenders) {
    PluginFolder plugins;
    std::string video = ts::TempPath("preview-in.mp4");
    // Needs ffmpeg with libx264 on the machine. The generated pattern moves, so the four frames
    // differ and a wrong frame would show in the comparison.
    std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
        "-frames:v 4 -c:v libx264 -pix_fmt yuv420p '" +
        video + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Server server(plugins.path, video);
    Json state = Json::parse(server.Client().Get("/api/state")->body);
    EXPECT_EQ(state["input"]["frames"], 4);
    EXPECT_EQ(state["input"]["still"], false);
    std::string out = ts::TempPath("preview-video.png");
    // The frames are asked for out of order, so the server has to go back as well as forward in
    // the video.
    for (int frame : {2, 0, 3}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(ts::RunCli("render pinchex " + video + " " + out + " --frame " + std::to_string(frame) +
                             " --set Strength=40 --quality low"),
                  0);
        // The body is built here because the Render helper always asks for frame 0 at high
        // quality.
        Json body = {{"effect", "pinchex"}, {"frame", frame}, {"quality", "low"}, {"sets", Sets({{"Strength", "40"}})}};
        httplib::Result r = server.Client().Post("/api/render", body.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(ts::DifferingPixels(Decode(r->body), ts::ReadPicture(out)), 0);
        ASSERT_EQ(
            ts::RunCli("render pinchex " + video + " " + out + " --frame " + std::to_string(frame) + " --set Blend=0"),
            0);
        // The plain input picture is checked against a command line render with Blend at 0, which
        // stands here for the unchanged frame.
        httplib::Result shown = server.Client().Get("/api/input.png?frame=" + std::to_string(frame));
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->status, 200) << shown->body;
        EXPECT_EQ(ts::DifferingPixels(Decode(shown->body), ts::ReadPicture(out)), 0);
    }
    // Four frames are numbered 0 to 3, so 4 is the first number past the end.
    httplib::Result beyond =
        server.Client().Post("/api/render", Json{{"effect", "pinchex"}, {"frame", 4}}.dump(), "application/json");
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 400);
    EXPECT_NE(beyond->body.find("frame 4 is outside the input's frames 0-3"), std::string::npos) << beyond->body;
    std::remove(out.c_str());
    std::remove(video.c_str());
}

// Keys with their easing render as --key renders them, and the page's preset carries them.
TEST(Preview, KeysRenderAsTheCommandLinesAndThePresetCarriesThem) {
    PluginFolder plugins;
    Input input;
    Server server(plugins.path, input.path);
    // A key is name, frame and value, with the easing as an optional fourth entry that the second
    // key leaves out.
    Json keys = Json::array({Json::array({"Strength", 0, "10", "ease"}), Json::array({"Strength", 60, "90"}),
                             Json::array({"Blend", 0, "20", "hold"}), Json::array({"Blend", 60, "80", "linear"})});
    // Frame 40 lies between the keys at 0 and 60, so the easing decides the values. A straight
    // line would put Blend at 20 + 60 * 40 / 60 = 60, while a hold keeps it at 20.
    Json body = {{"effect", "pinchex"}, {"frame", 40}, {"sets", Sets({{"Squish Centroid", "20,30"}})}, {"keys", keys}};
    httplib::Result r = server.Client().Post("/api/render", body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    std::string out = ts::TempPath("preview-keys.png");
    ASSERT_EQ(ts::RunCli("render pinchex " + input.path + " " + out +
                         " --frame 40 --set 'Squish Centroid=20,30' --key Strength@0=10:ease --key Strength@60=90"
                         " --key Blend@0=20:hold --key Blend@60=80:linear"),
              0);
    hz::Image expected = ts::ReadPicture(out);
    EXPECT_EQ(ts::DifferingPixels(Decode(r->body), expected), 0);

    httplib::Result preset = server.Client().Post("/api/preset", body.dump(), "application/json");
    ASSERT_TRUE(preset);
    ASSERT_EQ(preset->status, 200) << preset->body;
    std::string text = Json::parse(preset->body)["preset"].get<std::string>();
    // Looks for the exact spelling, including the space after the colon, so a change in how
    // presets are formatted fails here too.
    EXPECT_NE(text.find("\"ease\": \"hold\""), std::string::npos) << text;
    std::string look = ts::TempPath("page-keys.json");
    std::ofstream(look) << text;
    // The preset has to supply the keys and the centroid; only the frame is given again.
    ASSERT_EQ(ts::RunCli("render pinchex " + input.path + " " + out + " --frame 40 --preset " + look), 0);
    EXPECT_EQ(ts::DifferingPixels(ts::ReadPicture(out), expected), 0);
    std::remove(out.c_str());
    std::remove(look.c_str());
}

// A frame pattern opens as render opens it: from its first file, the frame as --frame names it.
TEST(Preview, SequenceFramesAreTheFilesTheCommandLineRenders) {
    PluginFolder plugins;
    std::string folder = ts::TempPath("preview-sequence");
    mkdir(folder.c_str(), 0755);
    // Each file has its own width, 45, 46 and 47, so reading the wrong one changes the size of the
    // picture.
    for (int frame = 5; frame <= 7; ++frame)
        ts::WritePicture(folder + "/in." + std::to_string(frame) + ".png", ts::Pattern(40 + frame, 30));
    std::string pattern = folder + "/in.#.png";
    Server server(plugins.path, pattern);
    Json state = Json::parse(server.Client().Get("/api/state")->body);
    // First frame 5 and a count of 3 make the last frame 5 + 3 - 1 = 7, the range named in the
    // error text below.
    EXPECT_EQ(state["input"]["first"], 5);
    EXPECT_EQ(state["input"]["frames"], 3);
    std::string out = ts::TempPath("preview-sequence.png");
    ASSERT_EQ(ts::RunCli("render pinchex '" + pattern + "' " + out + " --frame 6 --set Strength=40"), 0);
    // The frame is the number in the file name: 6 means in.6.png, not the seventh file.
    Json body = {{"effect", "pinchex"}, {"frame", 6}, {"sets", Sets({{"Strength", "40"}})}};
    httplib::Result r = server.Client().Post("/api/render", body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(ts::DifferingPixels(Decode(r->body), ts::ReadPicture(out)), 0);
    httplib::Result before =
        server.Client().Post("/api/render", Json{{"effect", "pinchex"}, {"frame", 4}}.dump(), "application/json");
    ASSERT_TRUE(before);
    EXPECT_NE(before->body.find("frame 4 is outside the input's frames 5-7"), std::string::npos) << before->body;
    std::remove(out.c_str());
    // The pictures must go before the folder, since rmdir fails on one that is not empty.
    for (int frame = 5; frame <= 7; ++frame) std::remove((folder + "/in." + std::to_string(frame) + ".png").c_str());
    rmdir(folder.c_str());
}
