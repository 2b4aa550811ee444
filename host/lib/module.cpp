// Loading modules, reading their PiPL, and calling them. What depends on
// the operating system (the module file's format, loading it) is in
// host_posix.cpp and host_win32.cpp.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "host_platform.h"
#include "pipl.h"
#include "session.h"
#include "suites.h"
#include "text.h"
#include "times.h"

namespace hz {

namespace {

// The host's creator code in in_data's appl_id: "HZMR".
constexpr int32_t kApplicationId = ('H' << 24) | ('Z' << 16) | ('M' << 8) | 'R';

}  // namespace

PF_InData BaseInData(PF_HostContext* ctx) {
    PF_InData in;
    memset(&in, 0, sizeof in);
    in.inter = InteractCallbacks();
    in.utils = UtilCallbacks();
    in.effect_ref = ctx;
    // The generation of the records this host hands over.
    in.version.major = PF_SPEC_VERSION_MAJOR;
    in.version.minor = PF_SPEC_VERSION_MINOR;
    in.serial_num = 1;
    in.appl_id = kApplicationId;
    in.quality = PF_Quality_HI;
    in.field = PF_Field_FRAME;
    in.shutter_angle = 0;
    in.time_step = 1;
    in.local_time_step = 1;
    in.time_scale = 30;
    in.downsample_x = in.downsample_y = in.pixel_aspect_ratio = PF_RationalScale{1, 1};
#if !PF_LEGACY_RECORDS
    in.pica_basicP = const_cast<SPBasicSuite*>(callbacks::BasicSuite());
#endif
    return in;
}

void FinishReport(PF_HostContext* ctx, const PF_OutData& out) {
    ctx->report.return_msg.assign(out.return_msg, strnlen(out.return_msg, sizeof out.return_msg));
    ctx->report.num_params = out.num_params;
    ctx->report.out_flags = out.out_flags;
    ctx->report.out_flags2 = out.out_flags2;
    ctx->report.my_version = out.my_version;
    CountCalls(ctx);
    ReleaseLeftoverWorlds(ctx);
}

namespace {

// Makes one call with a context of its own that ends with the call, for commands that need no
// picture. `declared` is where declared parameters are gathered; null when the command declares
// none.
CallReport Call(const Module& module, PF_Cmd cmd, const HostFaults& faults, int32_t preset_out_flags,
                std::vector<ParamInfo>* declared) {
    PF_HostContext ctx;
    ctx.module = &module;
    ctx.faults = faults;
    ctx.declared = declared;
    PF_InData in = BaseInData(&ctx);
    PF_OutData out;
    memset(&out, 0, sizeof out);
    // Set before the call, so a module that leaves the flags alone hands the preset back in its
    // report.
    out.out_flags = preset_out_flags;
    // Slot 0 is the input layer by convention; here it is an empty record, since these commands
    // carry no pixels.
    PF_ParamDef layer;
    memset(&layer, 0, sizeof layer);
    PF_ParamDef* params[1] = {&layer};
    // A module that failed to load has no entry point: an error, never a crash.
    ctx.report.err = module.entry ? module.entry(cmd, &in, &out, params, nullptr, nullptr) : PF_Err_INVALID_CALLBACK;
    FinishReport(&ctx, out);
    return ctx.report;
}

}  // namespace

PF_Rect MakeRect(int left, int top, int right, int bottom) {
    PF_Rect r;
    r.left = static_cast<PF_RectCoord>(left);
    r.top = static_cast<PF_RectCoord>(top);
    r.right = static_cast<PF_RectCoord>(right);
    r.bottom = static_cast<PF_RectCoord>(bottom);
    return r;
}

Image MakeImage(int width, int height, PF_Pixel fill) {
    Image image;
    image.width = width;
    image.height = height;
    // Widened before multiplying, so a large picture's pixel count is not worked out in int.
    image.pixels.assign(static_cast<size_t>(width) * height, fill);
    return image;
}

// Returns an empty string on success and a message otherwise. The PiPL is read before the library
// is opened, so a file without a usable one is turned away before its code is called. Global setup
// comes before the parameters are asked for.
std::string LoadModule(const std::string& path, Module* module) {
    *module = Module();
    module->path = path;
    std::vector<uint8_t> pipl_bytes;
    std::string error;
    if (!ReadModulePiPL(path, &pipl_bytes, &error)) return error;
    std::vector<PiPLProperty> properties;
    if (!ParsePiPL(pipl_bytes.data(), pipl_bytes.size(), &properties)) return path + ": its PiPL is damaged";
    for (const PiPLProperty& p : properties) {
        if (p.key == "name") module->effect_name = PiPLCountedString(p);
        if (p.key == "catg") module->category = PiPLCountedString(p);
    }

    // From here on the library may be open, so later failures go through UnloadModule before
    // returning.
    std::string failure = OpenModuleLibrary(path, &module->handle, &module->entry);
    if (!failure.empty()) return failure;

    CallReport setup = Call(*module, PF_Cmd_GLOBAL_SETUP, HostFaults(), 0, nullptr);
    if (setup.err != PF_Err_NONE) {
        // Unloading sends global setdown as well, even though setup reported an error. `setup` is
        // a copy, so its error number can still be read afterwards.
        UnloadModule(module);
        return path + ": global setup failed with error " + std::to_string(setup.err);
    }
    module->version = setup.my_version;
    module->out_flags = setup.out_flags;
    // Gathered in a local list and stored once setup has succeeded; during the call
    // `module->params` is still empty.
    std::vector<ParamInfo> params;
    CallReport declared = Call(*module, PF_Cmd_PARAMS_SETUP, HostFaults(), 0, &params);
    if (declared.err != PF_Err_NONE) {
        UnloadModule(module);
        return path + ": parameter setup failed with error " + std::to_string(declared.err);
    }
    module->params = params;
    // This is the count the module itself reports, kept beside the list of what it declared.
    // RenderFrame counts from the list.
    module->num_params = declared.num_params;
    return std::string();
}

// Does nothing without a handle, so a second call is harmless. Setdown has to come before closing,
// because the entry point lives in the library; clearing both pointers keeps a later call from
// using them.
void UnloadModule(Module* module) {
    if (!module->handle) return;
    if (module->entry) Call(*module, PF_Cmd_GLOBAL_SETDOWN, HostFaults(), 0, nullptr);
    CloseModuleLibrary(module->handle);
    module->handle = nullptr;
    module->entry = nullptr;
}

CallReport SendCommand(const Module& module, PF_Cmd cmd, const HostFaults& faults, int32_t preset_out_flags) {
    return Call(module, cmd, faults, preset_out_flags, nullptr);
}

// Empties the caller's list first, so repeated calls do not pile up. The module's own stored
// parameters are not changed.
CallReport DeclareParams(const Module& module, const HostFaults& faults, std::vector<ParamInfo>* params) {
    params->clear();
    return Call(module, PF_Cmd_PARAMS_SETUP, faults, 0, params);
}

// The text is whatever the module left in its return message; an error from the command is not
// reported here.
std::string AboutText(const Module& module) { return SendCommand(module, PF_Cmd_ABOUT).return_msg; }

// Points the world into `w->storage`, so that storage must not be resized while the world is in
// use. Padding is added to each row: 3 pixels of 4 bytes with 5 bytes of padding make 17 bytes a
// row.
void MakeWorld(OwnedWorld* w, int width, int height, int row_padding_bytes) {
    w->world = PF_EffectWorld();
    size_t rowbytes = static_cast<size_t>(width) * sizeof(PF_Pixel) + static_cast<size_t>(row_padding_bytes);
    // The extra byte keeps the storage from being empty, so a world of no rows still has a
    // non-null pointer.
    w->storage.assign(rowbytes * static_cast<size_t>(height) + 1, 0);
    w->world.data = reinterpret_cast<PF_PixelPtr>(w->storage.data());
    w->world.rowbytes = static_cast<int32_t>(rowbytes);
    w->world.width = width;
    w->world.height = height;
    w->world.extent_hint = MakeRect(0, 0, width, height);
}

namespace {

// A world whose pixels are the picture's own (tightly packed rows).
void WorldOverImage(Image* image, PF_EffectWorld* world) {
    *world = PF_EffectWorld();
    // Borrowed, not copied: the image must outlive the world, and its pixels must not be
    // reallocated meanwhile.
    world->data = reinterpret_cast<PF_PixelPtr>(image->pixels.data());
    world->rowbytes = static_cast<int32_t>(static_cast<size_t>(image->width) * sizeof(PF_Pixel));
    world->width = image->width;
    world->height = image->height;
    world->extent_hint = MakeRect(0, 0, image->width, image->height);
}

}  // namespace

// Copies the area both have in common, row by row, because the world's rows may be longer than its
// pixels. The rest of a larger world is left as it was.
void ImageToWorld(const Image& image, PF_EffectWorld* world) {
    for (int y = 0; y < image.height && y < world->height; ++y)
        memcpy(reinterpret_cast<char*>(world->data) + static_cast<ptrdiff_t>(y) * world->rowbytes,
               &image.pixels[static_cast<size_t>(y) * image.width],
               sizeof(PF_Pixel) * static_cast<size_t>(std::min(image.width, world->width)));
}

// Each row is read at the world's stride and stored packed, which drops any padding.
Image WorldToImage(const PF_EffectWorld& world) {
    Image image = MakeImage(world.width, world.height);
    for (int y = 0; y < world.height; ++y)
        memcpy(&image.pixels[static_cast<size_t>(y) * world.width],
               reinterpret_cast<const char*>(world.data) + static_cast<ptrdiff_t>(y) * world.rowbytes,
               sizeof(PF_Pixel) * static_cast<size_t>(world.width));
    return image;
}

namespace {

// The render's input and output worlds. Rows without padding are the
// pictures' own layout: the input world is the input's memory and the output
// world the output's, so the host keeps no copy of the frame beside them
// (true returned). Otherwise both are worlds of their own.
bool MakeRenderWorlds(const Image& input, const RenderRequest& request, Image* output, OwnedWorld* in_world,
                      OwnedWorld* out_world) {
    bool in_place = request.faults.row_padding_bytes == 0 && output && output != &input && !input.pixels.empty();
    if (in_place) {
        WorldOverImage(const_cast<Image*>(&input), &in_world->world);
        size_t count = static_cast<size_t>(input.width) * static_cast<size_t>(input.height);
        if (output->pixels.size() == count) {
            // A picture of the same size is rendered into again, cleared as a new one would be.
            ClearPixels(output->pixels.data(), input.height, static_cast<size_t>(input.width));
        } else {
            std::vector<PF_Pixel>().swap(output->pixels);  // the old picture goes before the new one is made
            output->pixels.resize(count);
        }
        output->width = input.width;
        output->height = input.height;
        WorldOverImage(output, &out_world->world);
    } else {
        MakeWorld(in_world, input.width, input.height, request.faults.row_padding_bytes);
        ImageToWorld(input, &in_world->world);
        MakeWorld(out_world, input.width, input.height, request.faults.row_padding_bytes);
    }
    if (request.set_out_extent) out_world->world.extent_hint = request.out_extent;
    return in_place;
}

// in_data's times: the request's own, or those of its frame. A frame whose
// time does not fit in_data is refused (false, with the reason), never wrapped.
bool SetRenderTimes(const RenderRequest& request, PF_InData* in, std::string* error) {
    if (request.set_times) {
        in->current_time = request.current_time;
        in->time_step = request.time_step;
        in->time_scale = request.time_scale;
        return true;
    }
    FrameTime time;
    if (!TimeOfFrame(request.frame, request.fps, &time, error)) return false;
    in->current_time = time.current_time;
    in->time_step = time.time_step;
    in->time_scale = time.time_scale;
    return true;
}

// The rest of in_data for rendering `in_world` (the input's size).
void SetRenderInData(const Module& module, const RenderRequest& request, const PF_EffectWorld& in_world,
                     PF_InData* in) {
    in->quality = request.high_quality ? 1 : 0;
    in->width = in_world.width;
    in->height = in_world.height;
    in->total_time = TotalTime(in->current_time, in->time_step);
    in->local_time_step = in->time_step;
    in->extent_hint = request.set_in_extent ? request.in_extent : in_world.extent_hint;
    in->downsample_x = request.downsample_x;
    in->downsample_y = request.downsample_y;
    in->num_params = static_cast<int32_t>(module.params.size()) + 1;
}

// Every parameter's value at in_data's time, the input layer first.
std::vector<PF_ParamDef> RenderValues(const Module& module, const RenderRequest& request, const PF_InData& in,
                                      const PF_EffectWorld& in_world) {
    double frame = FrameAtTime(in.current_time, in.time_scale, request.fps);
    std::vector<PF_ParamDef> values(module.params.size() + 1);
    memset(&values[0], 0, sizeof values[0]);
    values[0].param_type = PF_Param_LAYER;
    values[0].u.ld = in_world;
    for (size_t i = 1; i < values.size(); ++i)
        values[i] = ValueAt(module, request, static_cast<int>(i), frame, in_world.width, in_world.height);
    return values;
}

}  // namespace

bool RenderInData(PF_HostContext* ctx, const RenderRequest& request, const PF_EffectWorld& layer, PF_InData* in_data) {
    *in_data = BaseInData(ctx);
    if (!SetRenderTimes(request, in_data, &ctx->report.return_msg)) {
        ctx->report.err = PF_Err_BAD_CALLBACK_PARAM;
        return false;
    }
    SetRenderInData(*ctx->module, request, layer, in_data);
    return true;
}

CallReport RenderFrame(const Module& module, const Image& input, const RenderRequest& request, Image* output) {
    PF_HostContext ctx;
    ctx.module = &module;
    ctx.request = &request;
    ctx.faults = request.faults;
    ctx.layer_width = input.width;
    ctx.layer_height = input.height;
    OwnedWorld in_world, out_world;
    const bool in_place = MakeRenderWorlds(input, request, output, &in_world, &out_world);
    PF_InData in;
    if (!RenderInData(&ctx, request, in_world.world, &in)) return ctx.report;
    std::vector<PF_ParamDef> values = RenderValues(module, request, in, in_world.world);
    ctx.input_layer = &values[0].u.ld;
    std::vector<PF_ParamDef*> params;
    for (PF_ParamDef& v : values) params.push_back(&v);

    PF_OutData out;
    memset(&out, 0, sizeof out);
    ctx.report.err = module.entry ? module.entry(PF_Cmd_RENDER, &in, &out, params.data(), &out_world.world, nullptr)
                                  : PF_Err_INVALID_CALLBACK;
    FinishReport(&ctx, out);
    if (output && !in_place) *output = WorldToImage(out_world.world);
    return ctx.report;
}

// The caller owns the session and has to end it with CloseSession, which deletes it.
Session* OpenSession(const HostFaults& faults) {
    Session* s = new Session();
    s->faults = faults;
    return s;
}

// The record refers back to the session, so it is valid until CloseSession.
PF_InData SessionInData(Session* session) { return BaseInData(session); }

// The same two steps that end FinishReport, in the same order. The report is copied before the
// session that holds it is deleted, and the pointer must not be used again.
CallReport CloseSession(Session* session) {
    CountCalls(session);
    ReleaseLeftoverWorlds(session);
    CallReport report = session->report;
    delete session;
    return report;
}

VersionParts DecodeVersion(uint32_t version) { return VersionParts{version >> 19, (version >> 15) & 0xF}; }

std::string VersionText(uint32_t version) {
    VersionParts parts = DecodeVersion(version);
    return std::to_string(parts.major) + "." + std::to_string(parts.minor);
}

// Ignores case and one leading "qf " or "qf_" on either side, so "QF Blur" matches "blur" and
// "qf_blur".
bool EffectNameMatches(const std::string& effect_name, const std::string& wanted) {
    auto bare = [](std::string s) {
        s = Lower(s);
        if (s.rfind("qf ", 0) == 0 || s.rfind("qf_", 0) == 0) s = s.substr(3);
        return s;
    };
    return bare(effect_name) == bare(wanted);
}

// A directory that cannot be opened gives an empty list, not an error. A module whose PiPL cannot
// be read is still listed, with the reason in `error`, and does not stop the others. No module is
// loaded or run.
std::vector<ModuleListing> ListModules(const std::string& dir) {
    std::vector<ModuleListing> found;
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // At least five characters means something stands before ".aex", and it keeps the substr
        // in range. The ending is matched in either case.
        if (name.size() < 5 || Lower(name.substr(name.size() - 4)) != ".aex") continue;
        ModuleListing listing;
        listing.path = dir + "/" + name;
        std::vector<uint8_t> bytes;
        std::vector<PiPLProperty> properties;
        // Nothing to do in this branch: the call has already been given the listing's own error to
        // fill.
        if (!ReadModulePiPL(listing.path, &bytes, &listing.error)) {
        } else if (!ParsePiPL(bytes.data(), bytes.size(), &properties)) {
            listing.error = listing.path + ": its PiPL is damaged";
        } else {
            for (const PiPLProperty& p : properties) {
                if (p.key == "name") listing.effect_name = PiPLCountedString(p);
                if (p.key == "catg") listing.category = PiPLCountedString(p);
                // Four bytes, lowest first: 1, 0, 2, 0 make 1 + 2 x 65536 = 131073. Shorter data
                // leaves the version as it was.
                if (p.key == "eVER" && p.data.size() >= 4)
                    listing.version = uint32_t(p.data[0]) | uint32_t(p.data[1]) << 8 | uint32_t(p.data[2]) << 16 |
                                      uint32_t(p.data[3]) << 24;
            }
        }
        found.push_back(listing);
    }
    closedir(d);
    // Directory order is not defined, so the list is put in name order. Listings without a name
    // come first, and the order among equal names is not fixed.
    std::sort(found.begin(), found.end(),
              [](const ModuleListing& a, const ModuleListing& b) { return a.effect_name < b.effect_name; });
    return found;
}

}  // namespace hz
