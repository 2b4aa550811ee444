// The brush loader: turns one of the module's own brush pictures into a host
// world. Only modules that draw with brushes link it.
#pragma once

#include "pf_host.h"

// Loads the brush picture `resource_name` ("BRUSH1", or "Brush%d" made from a
// shape choice; names compare without regard to case) of the module loaded in
// this process under the file name `module_name` ("QF_Rivad.AEX"). Returns a
// zero-filled heap record whose world the host made with PF_NEW_WORLD, or null
// when the module, the picture or the world cannot be had; nothing is left
// allocated then. Alpha is 0 in every pixel; world row k is stored row k.
PF_EffectWorld* load_brush(PF_InData* in_data, const char* module_name, const char* resource_name);

// Gives a loaded brush back: PF_DISPOSE_WORLD on its world, then frees the
// record. Null is allowed.
void release_brush(PF_InData* in_data, PF_EffectWorld* brush);

// What a render returns when its brush picture cannot be had (the module file
// renamed, the picture missing or too small, the host refusing its world):
// -1, the module's own failure rather than any of the host's named codes.
constexpr PF_Err kBrushLoadFailed = -1;

// A loaded brush owned by a scope: given back through release_brush when the
// scope ends, on every path out of a render.
class ScopedBrush {
  public:
    explicit ScopedBrush(PF_InData* in_data) : in_data_(in_data) {}
    ~ScopedBrush() { release_brush(in_data_, brush_); }
    ScopedBrush(const ScopedBrush&) = delete;
    ScopedBrush& operator=(const ScopedBrush&) = delete;

    // Loads the brush (see load_brush); false when it cannot be had.
    bool Load(const char* module_name, const char* resource_name) {
        release_brush(in_data_, brush_);
        brush_ = load_brush(in_data_, module_name, resource_name);
        return brush_ != nullptr;
    }
    // Null until a brush is loaded.
    const PF_EffectWorld* get() const { return brush_; }

  private:
    PF_InData* in_data_;
    PF_EffectWorld* brush_ = nullptr;
};
