/*
 * Turns raw input bytes into calls on the host library and the effect modules. Four entry points
 * feed brush bytes, text lines, picture files and whole renders to that code; where they check a
 * result themselves, a broken rule ends in abort(), and otherwise they return 0 even when the
 * input was refused. The render path draws every choice from one byte reader in a fixed order, so
 * that order is what gives a saved input its meaning. Function-local statics hold the declared
 * parameters, the temporary path and the loaded effects from one input to the next.
 */
#include "fuzz_entries.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "brush_loader_internal.h"
#include "host.h"
#include "picture_io.h"
#include "times.h"

namespace fz {

namespace {

// Reads fuzzed bytes front to back; past the end everything is 0.
struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t U8() { return at < size ? data[at++] : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        // Lowest byte first: 01 02 00 00 reads as 513. The cast comes before the shift because a
        // byte promoted to int could overflow when shifted by 24.
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(U8()) << (8 * i);
        return v;
    }
};

}  // namespace

int FuzzBrushPicture(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that any read past them is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    // For an empty input the buffer still has one byte, so the pointer is real, and memcpy is not
    // called with data that may be null.
    if (size) memcpy(copy.get(), data, size);
    hz::Session* session = hz::OpenSession(hz::HostFaults());
    PF_InData in = hz::SessionInData(session);
    PF_EffectWorld* brush = BrushFromStoredPicture(&in, copy.get(), size);
    if (brush) {
        // PF_DISPOSE_WORLD refers to a variable of exactly this name.
        PF_InData* in_data = &in;
        // The world's pixels go first, then the struct that describes them, and both before the
        // session whose callbacks do the disposal is closed.
        PF_DISPOSE_WORLD(brush);
        free(brush);
    }
    hz::CloseSession(session);
    const uint8_t* found = nullptr;
    size_t found_size = 0;
    // The same bytes are walked with both alignments; a brush reported as found must lie wholly
    // inside the copy.
    for (uint64_t alignment : {4, 8})
        if (FindBrushInNotes(copy.get(), size, alignment, "BRUSH1", &found, &found_size))
            if (found < copy.get() || found + found_size > copy.get() + size) abort();
    return 0;
}

namespace {

// One parameter of every kind the effects declare.
hz::Module ValueModule() {
    hz::Module module;
    // The returned reference points into the vector, so it must be used up before the next add,
    // which may move the elements.
    auto add = [&](const char* name, PF_ParamType kind) -> hz::ParamInfo& {
        hz::ParamInfo p;
        // Indexes start at 1, leaving 0 to mean "not found"; lookups therefore read params[index -
        // 1].
        p.index = static_cast<int>(module.params.size()) + 1;
        p.name = name;
        p.kind = kind;
        memset(&p.def, 0, sizeof p.def);
        p.def.param_type = kind;
        module.params.push_back(p);
        return module.params.back();
    };
    hz::ParamInfo& slider = add("Amount", PF_Param_FIX_SLIDER);
    slider.def.u.fd.valid_min = -100 * 65536;
    // Sliders hold 16.16 fixed point: 30000 becomes 1966080000, still inside 32 bits.
    slider.def.u.fd.valid_max = 30000 * 65536;
    slider.def.u.fd.dephault = 50 * 65536;
    add("Angle", PF_Param_ANGLE).def.u.ad.dephault = 45 * 65536;
    add("Check", PF_Param_CHECKBOX);
    add("Colour", PF_Param_COLOR).def.u.cd.dephault = PF_Pixel{0, 200, 100, 50};
    hz::ParamInfo& point = add("Centre", PF_Param_POINT);
    point.def.u.td.x_dephault = 50 * 65536;
    point.def.u.td.y_dephault = 50 * 65536;
    hz::ParamInfo& popup = add("Shape", PF_Param_POPUP);
    popup.def.u.pd.num_choices = 3;
    // Popup values count from 1, so 2 is "Square".
    popup.def.u.pd.dephault = 2;
    popup.choices = {"Round", "Square", "Star Shaped"};
    return module;
}

}  // namespace

int FuzzValues(const uint8_t* data, size_t size) {
    static const hz::Module module = ValueModule();
    std::string text(reinterpret_cast<const char*>(data), size);
    hz::RenderRequest request = hz::DefaultRequest(module);
    int frame = 0;
    double fps = 30;
    int width = 64, height = 48;
    size_t start = 0;
    int lines = 0;
    // The <= lets an empty last line through, and 64 lines bound the work for one input.
    while (start <= text.size() && lines++ < 64) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Without a further newline, start moves past the end and stops the loop: in "a\nb" it
        // goes 0, 2, 4.
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        std::string error, name, value;
        int key_frame;
        if (line.rfind("frame ", 0) == 0) {
            hz::ParseFrameNumber(line.substr(6), &frame, &error);
        } else if (line.rfind("fps ", 0) == 0) {
            hz::ParseFrameRate(line.substr(4), &fps, &error);
        } else if (line.rfind("set ", 0) == 0) {
            // For "set Amount=5" the = is at 10, so the name is the 6 characters from 4 and the
            // value is "5".
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            int index = hz::FindParam(module, line.substr(4, eq - 4));
            PF_ParamDef v;
            if (index && hz::ParseParamValue(module.params[index - 1], line.substr(eq + 1), width, height, &v, &error))
                hz::SetConstant(&request, index, v);
        } else if (hz::ParseKeyArgument(line, &name, &key_frame, &value, &error)) {
            int index = hz::FindParam(module, name);
            PF_ParamDef v;
            if (index && hz::ParseParamValue(module.params[index - 1], value, width, height, &v, &error))
                hz::SetKey(&request, index, key_frame, v);
        }
    }
    hz::FrameTime time;
    std::string error;
    // A frame and rate that give no valid time end the run here, before the values are evaluated.
    if (!hz::TimeOfFrame(frame, fps, &time, &error)) return 0;
    double at = hz::FrameAtTime(time.current_time, time.time_scale, fps);
    for (const hz::ParamInfo& p : module.params) {
        // The results are dropped; evaluating constants, keys and defaults without a fault is the
        // whole test.
        hz::ValueAt(module, request, p.index, at, width, height);
        hz::FormatDefault(p);
    }
    return 0;
}

int FuzzReadImage(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        // One thread: the image library otherwise starts a pool for every
        // file it tries, which costs more than the reading.
        OIIO::attribute("threads", 1);
        OIIO::attribute("exr_threads", 0);
        const char* dir = getenv("TMPDIR");
        // The process id keeps fuzzers running side by side from overwriting each other's file.
        return std::string(dir && *dir ? dir : "/tmp") + "/hazmora-fuzz-image-" + std::to_string(getpid()) + ".png";
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    // Closing flushes the bytes to disk before ReadImage opens the path.
    fclose(f);
    hz::Image image;
    std::string error;
    // A refused file is a normal outcome; an accepted one must hold exactly width x height pixels,
    // multiplied as size_t so that the product cannot overflow an int.
    if (hz::ReadImage(path, &image, &error) &&
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height))
        abort();
    std::remove(path.c_str());
    return 0;
}

namespace {

struct Effects {
    std::vector<std::unique_ptr<hz::Module>> modules;
    Effects() {
        for (const hz::ModuleListing& m : hz::ListModules(HAZMORA_PLUGIN_DIR)) {
            // Modules that cannot be listed or loaded are passed over, but an empty list aborts,
            // since FuzzRender takes a remainder by its size.
            if (!m.error.empty()) continue;
            std::unique_ptr<hz::Module> module(new hz::Module);
            if (hz::LoadModule(m.path, module.get()).empty()) modules.push_back(std::move(module));
        }
        if (modules.empty()) {
            fprintf(stderr, "no effect modules in %s\n", HAZMORA_PLUGIN_DIR);
            abort();
        }
    }
    ~Effects() {
        for (auto& m : modules) hz::UnloadModule(m.get());
    }
};

// A value of parameter p within its declared range, from four bytes.
PF_ParamDef FuzzedValue(const hz::ParamInfo& p, Bytes* in, int width, int height) {
    PF_ParamDef v = hz::DefaultValue(p, width, height);
    // Read before the switch, so a parameter of any kind uses up four bytes, and a point four
    // more.
    uint32_t raw = in->U32();
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: {
        // Mostly near the default (a render stays quick), sometimes an end of
        // the range, sometimes anywhere in it.
        int64_t lo = p.def.u.fd.valid_min, hi = p.def.u.fd.valid_max, span = hi - lo + 1;
        int64_t value;
        switch (raw & 63) {
        case 0: value = lo; break;
        case 1: value = hi; break;
        case 2: value = lo + static_cast<int64_t>(raw >> 6) % span; break;
        // Up to 128 steps of 8192, an eighth of a unit, either way: a default of 50 gives 34 to 66
        // before clamping.
        default: value = p.def.u.fd.dephault + (static_cast<int64_t>((raw >> 6) % 257) - 128) * 8192;
        }
        // The sum is made in 64 bits and clamped to the range before it is narrowed to PF_Fixed.
        v.u.fd.value = static_cast<PF_Fixed>(std::min(hi, std::max(lo, value)));
        break;
    }
    case PF_Param_ANGLE:
        // Odd values are used as raw fixed-point bits; even ones give whole degrees from -720 to
        // 720, with raw 0 giving -720.
        v.u.ad.value =
            raw & 1 ? static_cast<PF_Fixed>(raw) : static_cast<PF_Fixed>((raw >> 1) % 1441) * 65536 - 720 * 65536;
        break;
    case PF_Param_CHECKBOX: v.u.bd.value = raw & 1; break;
    case PF_Param_COLOR:
        v.u.cd.value =
            PF_Pixel{0, static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw >> 16)};
        break;
    case PF_Param_POINT: {
        // Near the layer mostly, anywhere a fixed value reaches sometimes.
        uint32_t other = in->U32();
        if (raw & 1) {
            v.u.td.x_value = static_cast<PF_Fixed>(raw);
            v.u.td.y_value = static_cast<PF_Fixed>(other);
        } else {
            // Whole part -16 to 47 with a 16-bit fraction, so points also fall outside the layer,
            // which is at most 8 pixels wide.
            v.u.td.x_value =
                (static_cast<int32_t>((raw >> 1) % 64) - 16) * 65536 + static_cast<int32_t>(other & 0xFFFF);
            v.u.td.y_value = (static_cast<int32_t>((other >> 16) % 64) - 16) * 65536 + static_cast<int32_t>(raw >> 16);
        }
        break;
    }
    case PF_Param_POPUP:
        // With 3 choices, raw 5 gives 1 + 2 = 3; the floor of 1 avoids a remainder by zero.
        v.u.pd.value =
            1 + static_cast<int32_t>(raw % static_cast<uint32_t>(std::max<int16_t>(p.def.u.pd.num_choices, 1)));
        break;
    default: break;
    }
    return v;
}

}  // namespace

int FuzzRender(const uint8_t* data, size_t size) {
    static Effects effects;
    Bytes in{data, size};
    const hz::Module& module = *effects.modules[in.U8() % effects.modules.size()];
    uint8_t shape = in.U8();
    // Three bits each for width and height, then quality and row padding: 0xD3 is 4 x 3, high
    // quality, 8 bytes of padding.
    int width = 1 + (shape & 7), height = 1 + ((shape >> 3) & 7);
    hz::RenderRequest request = hz::DefaultRequest(module);
    request.high_quality = (shape & 0x40) != 0;
    request.faults.row_padding_bytes = (shape & 0x80) ? 8 : 0;
    uint8_t frame = in.U8();
    // Bytes below 224 stay within frames 0 to 3; the rest reach further, 224 giving frame 32 and
    // 240 frame 0.
    request.frame = frame < 224 ? frame % 4 : frame % 48;
    request.fps = in.U8() & 1 ? 29.97 : 30;
    for (const hz::ParamInfo& p : module.params) hz::SetConstant(&request, p.index, FuzzedValue(p, &in, width, height));
    hz::Image picture = hz::MakeImage(width, height);
    // Braces evaluate left to right, so the bytes are taken as alpha, red, green, blue.
    for (PF_Pixel& px : picture.pixels) px = PF_Pixel{in.U8(), in.U8(), in.U8(), in.U8()};
    hz::Image output;
    hz::CallReport report = hz::RenderFrame(module, picture, request, &output);
    // The render's own error code is not checked; only a world left undisposed counts as a fault.
    if (report.worlds_leaked != 0) abort();
    return 0;
}

}  // namespace fz
