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
