// The contact sheet. Tiles render in worker processes, a few at once: a
// module is called on one thread at a time, so the cores are used by
// running it in several processes.
#include "sheet.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "exit_codes.h"
#include "font.h"
#include "host.h"
#include "layer.h"
#include "names.h"
#include "picture_io.h"
#include "scaling.h"
#include "worker.h"

namespace hz::preview {

namespace {

// One picture to render: sets is empty when the sheet compares effects and holds the single NAME,
// VALUE pair when it varies a parameter.
struct Tile {
    std::string module_path, effect_name, label;
    std::vector<std::pair<std::string, std::string>> sets;
};

// Values apart by commas, or by semicolons when any is present (points and
// colours have commas of their own).
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    // One semicolon anywhere turns commas into plain text: "1,2;3,4" gives "1,2" and "3,4", while
    // "1,2" gives "1" and "2".
    char separator = text.find(';') != std::string::npos ? ';' : ',';
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(separator, start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Empty parts are dropped, so "1,,2," gives two values and a text of commas alone gives
        // none, which RunSheet refuses.
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// rfind with position 0 matches only at the start, so this tests for a prefix; a name without it
// comes back unchanged.
std::string ShortName(const std::string& effect_name) {
    return effect_name.rfind("QF ", 0) == 0 ? effect_name.substr(3) : effect_name;
}

PF_Pixel Opaque(uint8_t grey) {
    PF_Pixel p;
    p.alpha = 255;
    p.red = p.green = p.blue = grey;
    return p;
}

int Fail(int code, const std::string& message) {
    fprintf(stderr, "hazmora: %s\n", message.c_str());
    return code;
}

// The whole factor the input is rendered at for a tile of `tile_width`: the
// largest that still gives a picture at least that wide (the worker takes
// factors up to 16).
int TileFactor(int input_width, int tile_width) { return std::clamp(input_width / tile_width, 1, 16); }

// What shows through a tile's transparent parts: a checkerboard of 8-pixel
// squares, or one colour.
struct Backdrop {
    bool checkerboard = true;
    PF_Pixel colour{};
    PF_Pixel At(int x, int y) const {
        if (!checkerboard) return PF_Pixel{255, colour.red, colour.green, colour.blue};
        return Opaque(((x / 8) + (y / 8)) % 2 ? 102 : 153);
    }
};

// Straight alpha laid over the backdrop, rounded to the nearest.
void LayOver(Image* tile, const Backdrop& backdrop) {
    for (int y = 0; y < tile->height; ++y)
        for (int x = 0; x < tile->width; ++x) {
            PF_Pixel& p = tile->at(x, y);
            PF_Pixel b = backdrop.At(x, y);
            auto over = [&](uint8_t c, uint8_t under) {
                return static_cast<uint8_t>((c * p.alpha + under * (255 - p.alpha) + 127) / 255);
            };
            p = PF_Pixel{255, over(p.red, b.red), over(p.green, b.green), over(p.blue, b.blue)};
        }
}

bool ReadBackdrop(const std::string& text, Backdrop* backdrop, std::string* error) {
    if (text.empty() || text == "checkerboard") return true;
    ParamInfo colour;
    colour.kind = PF_Param_COLOR;
    colour.name = "--background";
    PF_ParamDef value;
    if (!ParseParamValue(colour, text, 1, 1, &value, error)) {
        *error += " (or checkerboard)";
        return false;
    }
    backdrop->checkerboard = false;
    backdrop->colour = value.u.cd.value;
    return true;
}

// The input's frame the sheet shows, read as a shot reads it.
bool ReadFrame(const SheetOptions& options, Image* input, int* layer_frame, std::string* error) {
    media::Layer layer;
    ReadOptions read;
    read.work_depth = "8";  // the sheet's tiles are 8-bit pictures
    if (!media::OpenLayer(options.input, read, &layer, error)) return false;
    int64_t last = layer.first + layer.count - 1;
    if (!layer.still && (options.frame < layer.first || options.frame > last)) {
        *error = "frame " + std::to_string(options.frame) + " is outside the input's frames " +
                 std::to_string(layer.first) + "-" + std::to_string(last);
        return false;
    }
    const Image* frame = nullptr;
    if (!layer.source->view(layer.still ? layer.first : options.frame, &frame, error)) return false;
    *input = *frame;
    *layer_frame = static_cast<int>(options.frame - layer.first);
    return true;
}

// The tiles asked for: every effect chosen, or one effect across --vary's
// values; 0 or the exit code (the error printed).
int ChooseTiles(const SheetOptions& options, std::vector<Tile>* tiles) {
    std::vector<ModuleListing> found = ListModules(options.plugins);
    std::vector<ModuleListing> chosen;
    if (options.effects.empty()) {
        for (const ModuleListing& m : found)
            if (m.error.empty()) chosen.push_back(m);
        if (chosen.empty()) return Fail(kExitModule, "no effect modules in " + options.plugins);
    }
    for (const std::string& wanted : options.effects) {
        std::string error;
        const ModuleListing* listing = FindEffect(found, wanted, options.plugins, &error);
        if (!listing) return Fail(kExitModule, error);
        chosen.push_back(*listing);
    }
    if (options.vary.empty()) {
        for (const ModuleListing& m : chosen)
            tiles->push_back(Tile{m.path, m.effect_name, ShortName(m.effect_name), {}});
        return kExitDone;
    }
    size_t eq = options.vary.find('=');
    std::vector<std::string> values =
        eq == std::string::npos ? std::vector<std::string>() : SplitList(options.vary.substr(eq + 1));
    if (eq == std::string::npos || eq == 0 || values.empty())
        return Fail(kExitUsage, "--vary takes NAME=VALUE,VALUE,..., not \"" + options.vary + "\"");
    if (chosen.size() != 1) return Fail(kExitUsage, "--vary needs exactly one effect in --effects");
    std::string name = options.vary.substr(0, eq);
    for (const std::string& v : values)
        tiles->push_back(Tile{chosen[0].path, chosen[0].effect_name, name + "=" + v, {{name, v}}});
    return kExitDone;
}

// How the tiles render: the input's frame, whole, at a downsample factor.
struct TileRender {
    const SheetOptions& options;
    const Image& input;
    int layer_frame;
    int factor;
    Backdrop backdrop;
};

int ExitCodeOf(WorkStatus status) {
    return status == WorkStatus::kRefused   ? kExitUsage
           : status == WorkStatus::kCrashed ? kExitWorkerCrashed
                                            : kExitModule;
}

// One tile through `worker`, scaled to the tile's width and laid over the backdrop.
WorkResult RenderTile(WorkerProcess& worker, const TileRender& how, const Tile& tile) {
    WorkResult result;
    std::string why;
    if (!worker.running() && !(worker.Start(SelfPath(), &why) && worker.SetInput(how.input, &why))) {
        result.status = WorkStatus::kFailed;
        result.error = why;
        return result;
    }
    WorkRequest request;
    request.module_path = tile.module_path;
    request.frame = how.layer_frame;
    request.fps = how.options.fps;
    request.high_quality = how.options.high_quality;
    request.downsample = how.factor;
    request.sets = tile.sets;  // points in the input's pixels, as render takes them
    result = worker.Render(request, 0, tile.effect_name);
    if (result.status != WorkStatus::kDone) return result;
    if (result.image.width != how.options.tile_width) result.image = ScaleToWidth(result.image, how.options.tile_width);
    LayOver(&result.image, how.backdrop);
    return result;
}

// Every tile, in worker processes a few at once; the first tile's failure, if any, ends the sheet.
int RenderTiles(const TileRender& how, const std::vector<Tile>& tiles, std::vector<Image>* rendered) {
    int jobs =
        how.options.jobs > 0 ? how.options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    jobs = std::min<int>(jobs, static_cast<int>(tiles.size()));
    rendered->assign(tiles.size(), Image());
    std::atomic<size_t> next{0};
    std::mutex failure_mutex;
    int failure_code = kExitDone;
    size_t failure_index = tiles.size();
    std::string failure;
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j)
        threads.emplace_back([&] {
            WorkerProcess worker;
            for (size_t i; (i = next++) < tiles.size();) {
                WorkResult result = RenderTile(worker, how, tiles[i]);
                if (result.status == WorkStatus::kDone) {
                    (*rendered)[i] = std::move(result.image);
                    continue;
                }
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (i < failure_index) {
                    failure_index = i;
                    failure = result.error;
                    failure_code = ExitCodeOf(result.status);
                }
                next = tiles.size();  // the sheet fails; stop handing out tiles
            }
        });
    for (std::thread& t : threads) t.join();
    return failure_code == kExitDone ? kExitDone : Fail(failure_code, failure);
}

// The grid: tiles with their labels below, on the sheet's dark grey.
Image Compose(const SheetOptions& options, const std::vector<Tile>& tiles, const std::vector<Image>& rendered) {
    int count = static_cast<int>(tiles.size());
    int columns = options.columns > 0 ? std::min(options.columns, count) : std::min(count, 5);
    int rows = (count + columns - 1) / columns;
    int tile_width = rendered[0].width, tile_height = rendered[0].height;
    int cell_width = tile_width + kSheetGap, cell_height = tile_height + kSheetLabelHeight + kSheetGap;
    Image sheet = MakeImage(columns * cell_width + kSheetGap, rows * cell_height + kSheetGap, Opaque(32));
    for (int i = 0; i < count; ++i) {
        int left = kSheetGap + (i % columns) * cell_width, top = kSheetGap + (i / columns) * cell_height;
        const Image& tile = rendered[static_cast<size_t>(i)];
        for (int y = 0; y < tile.height; ++y)
            std::copy(tile.pixels.begin() + static_cast<ptrdiff_t>(y) * tile.width,
                      tile.pixels.begin() + static_cast<ptrdiff_t>(y + 1) * tile.width,
                      sheet.pixels.begin() + static_cast<ptrdiff_t>(top + y) * sheet.width + left);
        std::string label = tiles[static_cast<size_t>(i)].label;
        while (label.size() > 1 && TextWidth(label) > tile_width) label.pop_back();
        DrawText(&sheet, left, top + tile_height + 2, label, Opaque(224));
    }
    return sheet;
}

}  // namespace

int RunSheet(const SheetOptions& options) {
    if (options.tile_width < 8 || options.tile_width > 4096)
        return Fail(kExitUsage, "--tile-width must lie from 8 to 4096");
    std::vector<Tile> tiles;
    if (int code = ChooseTiles(options, &tiles)) return code;
    Backdrop backdrop;
    std::string error;
    if (!ReadBackdrop(options.background, &backdrop, &error)) return Fail(kExitUsage, error);
    // Each tile renders the whole input at a downsample factor, as the
    // preview's drafts do, so sizes in pixels keep their look at full size.
    Image input;
    int layer_frame = 0;
    if (!ReadFrame(options, &input, &layer_frame, &error)) return Fail(kExitInput, error);
    signal(SIGPIPE, SIG_IGN);
    TileRender how{options, input, layer_frame, TileFactor(input.width, options.tile_width), backdrop};
    std::vector<Image> rendered;
    if (int code = RenderTiles(how, tiles, &rendered)) return code;
    if (!WriteImage(options.output, Compose(options, tiles, rendered), &error)) return Fail(kExitOutput, error);
    return kExitDone;
}

}  // namespace hz::preview
