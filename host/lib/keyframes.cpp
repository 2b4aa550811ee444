// Parameter values over time: the declared defaults, keys, and the value at a time between keys.
#include <algorithm>
#include <cmath>

#include "host.h"

namespace hz {

// Both slider kinds share one name. Kinds without a case give "unknown", so the result is never
// null.
const char* KindName(PF_ParamType kind) {
    switch (kind) {
    case PF_Param_LAYER: return "layer";
    case PF_Param_SLIDER: return "slider";
    case PF_Param_FIX_SLIDER: return "slider";
    case PF_Param_ANGLE: return "angle";
    case PF_Param_CHECKBOX: return "checkbox";
    case PF_Param_COLOR: return "colour";
    case PF_Param_POINT: return "point";
    case PF_Param_POPUP: return "popup";
    default: return "unknown";
    }
}

PF_ParamDef DefaultValue(const ParamInfo& p, int layer_width, int layer_height) {
    PF_ParamDef def = p.def;
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: def.u.fd.value = def.u.fd.dephault; break;
    case PF_Param_ANGLE: def.u.ad.value = def.u.ad.dephault; break;
    case PF_Param_CHECKBOX: def.u.bd.value = def.u.bd.dephault; break;
    case PF_Param_COLOR: def.u.cd.value = def.u.cd.dephault; break;
    case PF_Param_POPUP: def.u.pd.value = def.u.pd.dephault; break;
    case PF_Param_POINT:
        // Declared as percentages of the layer; handed to renders in layer pixels.
        def.u.td.x_value =
            static_cast<PF_Fixed>(std::llround(static_cast<double>(def.u.td.x_dephault) * layer_width / 100.0));
        def.u.td.y_value =
            static_cast<PF_Fixed>(std::llround(static_cast<double>(def.u.td.y_dephault) * layer_height / 100.0));
        break;
    default: break;
    }
    return def;
}

// One slot more than there are parameters: slot 0 stands for the input layer, and parameters count
// from 1. An empty slot means the default.
RenderRequest DefaultRequest(const Module& module) {
    RenderRequest request;
    request.keys.resize(module.params.size() + 1);
    return request;
}

// Drops the parameter's other keys. One key is enough, since ValueAt holds the first key before it
// and the last key after it.
void SetConstant(RenderRequest* request, int index, const PF_ParamDef& value) {
    if (static_cast<int>(request->keys.size()) <= index) request->keys.resize(index + 1);
    request->keys[index].clear();
    request->keys[index].push_back(Key{0, value});
}

// Keeps a parameter's keys sorted with no two on one frame. ValueAt relies on both: it searches in
// order and divides by the distance between neighbours.
void SetKey(RenderRequest* request, int index, double frame, const PF_ParamDef& value, Easing easing) {
    if (static_cast<int>(request->keys.size()) <= index) request->keys.resize(index + 1);
    std::vector<Key>& keys = request->keys[index];
    // Frames are compared exactly, so a key at 10 is replaced by a new one at 10 but not by one at
    // 10.001.
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const Key& k) { return k.frame == frame; }), keys.end());
    keys.push_back(Key{frame, value, easing});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.frame < b.frame; });
}

namespace {

// The difference is taken in double, because b - a could overflow in PF_Fixed. Halves round away
// from zero: from 10 to 20 at 0.25 is 12.5, which gives 13.
PF_Fixed Lerp(PF_Fixed a, PF_Fixed b, double t) {
    return static_cast<PF_Fixed>(std::llround(a + (static_cast<double>(b) - a) * t));
}

// The bytes widen to int before subtracting, so a falling value works: 200 to 100 at 0.5 gives
// 150.
uint8_t LerpByte(uint8_t a, uint8_t b, double t) { return static_cast<uint8_t>(std::lround(a + (b - a) * t)); }

// Copies the value fields of `from` into `into`, keeping the declaration.
void TakeValue(PF_ParamType kind, const PF_ParamDef& from, PF_ParamDef* into) {
    // A kind without a case leaves `into` as it was, which in ValueAt means the default.
    switch (kind) {
    case PF_Param_FIX_SLIDER: into->u.fd.value = from.u.fd.value; break;
    case PF_Param_ANGLE: into->u.ad.value = from.u.ad.value; break;
    case PF_Param_CHECKBOX: into->u.bd.value = from.u.bd.value; break;
    case PF_Param_COLOR: into->u.cd.value = from.u.cd.value; break;
    case PF_Param_POPUP: into->u.pd.value = from.u.pd.value; break;
    case PF_Param_POINT:
        into->u.td.x_value = from.u.td.x_value;
        into->u.td.y_value = from.u.td.y_value;
        break;
    default: break;
    }
}

}  // namespace

// Starts from the default and overwrites just the value fields, so the result keeps the
// parameter's declaration whichever way it leaves.
PF_ParamDef ValueAt(const Module& module, const RenderRequest& request, int index, double frame, int layer_width,
                    int layer_height) {
    // `index` must run from 1 to the number of parameters; slot 0 has no declaration to look up.
    const ParamInfo& p = module.params[index - 1];
    PF_ParamDef value = DefaultValue(p, layer_width, layer_height);
    // A request with fewer slots than parameters is allowed; those past its end take their
    // defaults.
    if (index >= static_cast<int>(request.keys.size()) || request.keys[index].empty()) return value;
    const std::vector<Key>& keys = request.keys[index];
    // With a single key, this test or the next one returns for every ordinary frame, so the code
    // after them has at least two keys.
    if (frame <= keys.front().frame) {
        TakeValue(p.kind, keys.front().value, &value);
        return value;
    }
    if (frame >= keys.back().frame) {
        TakeValue(p.kind, keys.back().value, &value);
        return value;
    }
    // Finds the last key at or before `frame`. The loop stops in range because the last key is
    // known to lie after it. With keys at 0, 10 and 20, frame 10 gives k = 1 and t = 0.
    size_t k = 0;
    while (keys[k + 1].frame <= frame) ++k;
    const PF_ParamDef& a = keys[k].value;
    const PF_ParamDef& b = keys[k + 1].value;
    double t = (frame - keys[k].frame) / (keys[k + 1].frame - keys[k].frame);
    // The earlier key's easing governs the stretch up to the next key; the last key's easing has
    // no effect.
    if (keys[k].easing == Easing::kHold) {
        TakeValue(p.kind, a, &value);
        return value;
    }
    // Slows both ends while keeping 0, 0.5 and 1 in place: t = 0.25 becomes 0.0625 x 2.5 =
    // 0.15625.
    if (keys[k].easing == Easing::kEase) t = t * t * (3 - 2 * t);
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: value.u.fd.value = Lerp(a.u.fd.value, b.u.fd.value, t); break;
    case PF_Param_ANGLE: value.u.ad.value = Lerp(a.u.ad.value, b.u.ad.value, t); break;
    case PF_Param_POINT:
        value.u.td.x_value = Lerp(a.u.td.x_value, b.u.td.x_value, t);
        value.u.td.y_value = Lerp(a.u.td.y_value, b.u.td.y_value, t);
        break;
    // Each channel is blended on its own, alpha included, without weighting colour by alpha.
    case PF_Param_COLOR: {
        const PF_Pixel &ca = a.u.cd.value, &cb = b.u.cd.value;
        value.u.cd.value = PF_Pixel{LerpByte(ca.alpha, cb.alpha, t), LerpByte(ca.red, cb.red, t),
                                    LerpByte(ca.green, cb.green, t), LerpByte(ca.blue, cb.blue, t)};
        break;
    }
    default: TakeValue(p.kind, a, &value); break;  // checkboxes and popups hold the earlier key
    }
    return value;
}

}  // namespace hz
