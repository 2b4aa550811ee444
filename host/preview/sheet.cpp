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
#include "scaling.h"
#include "worker.h"

namespace hz::preview {

namespace {

struct Tile {
    std::string module_path, effect_name, label;
    std::vector<std::pair<std::string, std::string>> sets;
};

// Values apart by commas, or by semicolons when any is present (points and
// colours have commas of their own).
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    char separator = text.find(';') != std::string::npos ? ';' : ',';
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(separator, start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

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

}  // namespace

int RunSheet(const SheetOptions& options) {
    if (options.tile_width < 8 || options.tile_width > 4096)
        return Fail(kExitUsage, "--tile-width must lie from 8 to 4096");
    std::vector<ModuleListing> found = ListModules(options.plugins);
    std::vector<ModuleListing> chosen;
    if (options.effects.empty()) {
        for (const ModuleListing& m : found)
            if (m.error.empty()) chosen.push_back(m);
        if (chosen.empty()) return Fail(kExitModule, "no effect modules in " + options.plugins);
    }
    for (const std::string& wanted : options.effects) {
        auto it = std::find_if(found.begin(), found.end(), [&](const ModuleListing& m) {
            return m.error.empty() && EffectNameMatches(m.effect_name, wanted);
        });
        if (it == found.end())
            return Fail(kExitModule, "no effect \"" + wanted + "\" in " + options.plugins +
                                         " (hazmora list shows the effects found)");
        chosen.push_back(*it);
    }

    std::vector<Tile> tiles;
    if (!options.vary.empty()) {
        size_t eq = options.vary.find('=');
        std::vector<std::string> values =
            eq == std::string::npos ? std::vector<std::string>() : SplitList(options.vary.substr(eq + 1));
        if (eq == std::string::npos || eq == 0 || values.empty())
            return Fail(kExitUsage, "--vary takes NAME=VALUE,VALUE,..., not \"" + options.vary + "\"");
        if (chosen.size() != 1) return Fail(kExitUsage, "--vary needs exactly one effect in --effects");
        std::string name = options.vary.substr(0, eq);
        for (const std::string& v : values)
            tiles.push_back(Tile{chosen[0].path, chosen[0].effect_name, name + "=" + v, {{name, v}}});
    } else {
        for (const ModuleListing& m : chosen)
            tiles.push_back(Tile{m.path, m.effect_name, ShortName(m.effect_name), {}});
    }

    Image input;
    std::string error;
    if (!ReadImage(options.input, &input, &error)) return Fail(kExitInput, error);
    Image layer = ScaleToWidth(input, options.tile_width);

    signal(SIGPIPE, SIG_IGN);
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    jobs = std::min<int>(jobs, static_cast<int>(tiles.size()));
    std::vector<Image> rendered(tiles.size());
    std::atomic<size_t> next{0};
    std::mutex failure_mutex;
    int failure_code = kExitDone;
    size_t failure_index = tiles.size();
    std::string failure;
    std::string program = SelfPath();
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j)
        threads.emplace_back([&] {
            WorkerProcess worker;
            for (size_t i; (i = next++) < tiles.size();) {
                std::string why;
                WorkResult result;
                if (!worker.running() && !(worker.Start(program, &why) && worker.SetInput(layer, &why))) {
                    result.status = WorkStatus::kFailed;
                    result.error = why;
                } else {
                    WorkRequest request;
                    request.module_path = tiles[i].module_path;
                    request.frame = options.frame;
                    request.fps = options.fps;
                    request.high_quality = options.high_quality;
                    request.sets = tiles[i].sets;
                    // A point given in pixels means the scaled layer's pixels.
                    result = worker.Render(request, 0, tiles[i].effect_name);
                }
                if (result.status == WorkStatus::kDone) {
                    rendered[i] = std::move(result.image);
                    continue;
                }
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (i < failure_index) {
                    failure_index = i;
                    failure = result.error;
                    failure_code = result.status == WorkStatus::kRefused   ? kExitUsage
                                   : result.status == WorkStatus::kCrashed ? kExitWorkerCrashed
                                                                           : kExitModule;
                }
                next = tiles.size();  // the sheet fails; stop handing out tiles
            }
        });
    for (std::thread& t : threads) t.join();
    if (failure_code != kExitDone) return Fail(failure_code, failure);

    int count = static_cast<int>(tiles.size());
    int columns = options.columns > 0 ? std::min(options.columns, count) : std::min(count, 5);
    int rows = (count + columns - 1) / columns;
    int cell_width = layer.width + kSheetGap, cell_height = layer.height + kSheetLabelHeight + kSheetGap;
    Image sheet = MakeImage(columns * cell_width + kSheetGap, rows * cell_height + kSheetGap, Opaque(32));
    for (int i = 0; i < count; ++i) {
        int left = kSheetGap + (i % columns) * cell_width, top = kSheetGap + (i / columns) * cell_height;
        const Image& tile = rendered[static_cast<size_t>(i)];
        for (int y = 0; y < tile.height; ++y)
            std::copy(tile.pixels.begin() + static_cast<ptrdiff_t>(y) * tile.width,
                      tile.pixels.begin() + static_cast<ptrdiff_t>(y + 1) * tile.width,
                      sheet.pixels.begin() + static_cast<ptrdiff_t>(top + y) * sheet.width + left);
        std::string label = tiles[static_cast<size_t>(i)].label;
        while (label.size() > 1 && TextWidth(label) > layer.width) label.pop_back();
        DrawText(&sheet, left, top + layer.height + 2, label, Opaque(224));
    }
    if (!WriteImage(options.output, sheet, &error)) return Fail(kExitOutput, error);
    return kExitDone;
}

}  // namespace hz::preview
