// Effect descriptions, suggestions and parameter names for the command line.
#include "catalog.h"
#include "text.h"

#include "times.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace hz {

namespace {

// Names stand here without the "QF" prefix, because DescribeEffect compares them with a name that
// BareEffectName has already stripped; an entry written with the prefix would never be found.
const EffectDescription kEffects[] = {
    {"Pinchex", "distort", "a squish warp about a centroid"},
    {"Whirlix", "distort", "a spin warp"},
    {"Orbiflex", "distort", "a shear that grows with the distance from a centroid"},
    {"Undulor", "distort", "concentric ripples"},
    {"Cornerax", "distort", "a four-corner warp"},
    {"Redureda", "particles", "falling snow, replayed from the layer's first frame"},
    {"Magnetra", "particles", "particles pushed about by three wells"},
    {"Astrovel", "sprites", "a star field flying out of a centre"},
    {"Rired", "sprites", "a beam of brush stamps between two points"},
    {"Vuvezo", "sprites", "drifting shaded nodules"},
    {"Glowrift", "sprites", "a bloom of the bright parts of the layer"},
    {"Reliefor", "stylize", "a lit relief texture"},
    {"Rararidar", "stylize", "a two-colour halftone screen"},
    {"Brumora", "stylize", "three banks of fractal fog"},
    {"Impastique", "stylize", "an oil-paint mode filter"},
    {"Isolinea", "stylize", "coloured contour bands"},
    {"Daroririzave", "stylize", "a mosaic of cone-shaped nodules"},
    {"Rimliner", "channel", "a threshold per colour channel"},
    {"Staticor", "channel", "still grey noise"},
};

std::string FileStem(const std::string& path) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is taken
    // as the file name.
    std::string file = path.substr(path.find_last_of('/') + 1);
    // Only the last extension goes: "blur.v2.so" gives "blur.v2".
    size_t dot = file.find_last_of('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
}

// The ordinal of `p` among the parameters sharing its name (1-based), and how many share it.
void NameShare(const Module& module, const ParamInfo& p, int* ordinal, int* count) {
    *ordinal = 0;
    *count = 0;
    // Case is folded as in ResolveParam, so the ordinals counted here are the ones it understands.
    std::string name = Lower(p.name);
    for (const ParamInfo& q : module.params) {
        if (Lower(q.name) != name) continue;
        ++*count;
        // Counts the sharers up to and including p. If parameters 2 and 5 share a name, parameter
        // 5 gets ordinal 2 of 2.
        if (q.index <= p.index) ++*ordinal;
    }
}

}  // namespace

// The result points into the static table, so it stays valid and must not be freed; it is null for
// an effect the table does not know.
const EffectDescription* DescribeEffect(const std::string& effect_name) {
    std::string bare = BareEffectName(effect_name);
    for (const EffectDescription& e : kEffects)
        if (Lower(e.name) == bare) return &e;
    return nullptr;
}

std::string BareEffectName(const std::string& effect_name) {
    std::string s = Lower(Trim(effect_name));
    // rfind with position 0 tests the start of the string only. One prefix is removed, so "QF
    // Whirlix" and "qf_whirlix" both become "whirlix".
    if (s.rfind("qf ", 0) == 0 || s.rfind("qf_", 0) == 0) s = s.substr(3);
    return s;
}

// Counts the insertions, deletions, substitutions and swaps of neighbours that turn one word into
// the other, ignoring case. d[i][j] holds the distance between the first i bytes of a and the
// first j bytes of b, so each cell needs only cells filled before it.
int EditDistance(const std::string& a_in, const std::string& b_in) {
    std::string a = Lower(a_in), b = Lower(b_in);
    size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    // Against an empty prefix, every byte costs one deletion or insertion.
    for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours counts once: "wihrlix" is 1 away from "whirlix", where two
            // substitutions would make 2. The bounds on i and j keep the look two cells back
            // inside the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

std::string ClosestName(const std::string& wanted, const std::vector<std::string>& candidates) {
    std::string best;
    int best_distance = 0;
    for (const std::string& c : candidates) {
        int distance = EditDistance(wanted, c);
        // The strict comparison lets the earliest of equally close candidates win.
        if (best.empty() || distance < best_distance) {
            best = c;
            best_distance = distance;
        }
    }
    // Close enough to be a slip of the fingers: a third of the word, at least 2.
    int allowed = std::max<int>(2, static_cast<int>(wanted.size()) / 3);
    // Wanted words of up to eight bytes allow a distance of 2, nine bytes allow 3. An empty result
    // means no suggestion, which is how ResolveParam reads it.
    return !best.empty() && best_distance <= allowed ? best : "";
}

// Tries the effect's own name first, then the file name with and without its extension, and last
// the stem with the prefix ignored on both sides.
bool ListingMatches(const ModuleListing& listing, const std::string& wanted) {
    if (EffectNameMatches(listing.effect_name, wanted)) return true;
    std::string stem = Lower(FileStem(listing.path));
    std::string w = Lower(Trim(wanted));
    if (w == Lower(listing.path.substr(listing.path.find_last_of('/') + 1)) || w == stem) return true;
    // Lets "whirlix" find a file whose stem is "qf_whirlix". A stem of just "qf_" strips to
    // nothing, so the second test keeps a blank request from matching it.
    return BareEffectName(stem) == BareEffectName(w) && !BareEffectName(w).empty();
}

// A name used once stays plain; a shared one gets its ordinal, as in "Size#2", a form ResolveParam
// takes back.
std::string UniqueParamName(const Module& module, const ParamInfo& p) {
    int ordinal, count;
    NameShare(module, p, &ordinal, &count);
    return count > 1 ? p.name + "#" + std::to_string(ordinal) : p.name;
}

// Gives the 1-based index, or 0 with *error filled. Text is tried as a number first, so a
// parameter whose name is all digits is taken by index, not by name.
int ResolveParam(const Module& module, const std::string& text, std::string* error) {
    std::string t = Trim(text);
    // all_of is true for an empty string, hence the separate test. The cast matters because
    // isdigit is undefined for negative chars.
    bool digits = !t.empty() &&
                  std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (digits) {
        int index = FindParam(module, t);
        if (index == 0)
            *error = "\"" + module.effect_name + "\" has no parameter " + t + " (it has 1 to " +
                     std::to_string(module.params.size()) + ")";
        return index;
    }
    std::string name = t;
    // 0 stands for no ordinal given.
    int wanted_ordinal = 0;
    // The last '#' splits, and only when digits alone follow it, so a name may itself contain '#'.
    // "Size #2" gives the name "Size" and ordinal 2.
    size_t hash = t.rfind('#');
    if (hash != std::string::npos && hash + 1 < t.size() &&
        std::all_of(t.begin() + static_cast<long>(hash) + 1, t.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        name = Trim(t.substr(0, hash));
        wanted_ordinal = std::atoi(t.c_str() + hash + 1);
    }
    std::vector<const ParamInfo*> same;
    for (const ParamInfo& p : module.params)
        if (Lower(p.name) == Lower(name)) same.push_back(&p);
    // A name used once may be given plain or as "#1"; "#2" falls through to the error at the end.
    if (same.size() == 1 && wanted_ordinal <= 1) return same[0]->index;
    // An ambiguous name is refused rather than resolved to the first. The message offers each form
    // with its index, such as "Size#1" (2) or "Size#2" (5).
    if (same.size() > 1 && wanted_ordinal == 0) {
        std::string choices;
        for (size_t k = 0; k < same.size(); ++k)
            choices += (k ? " or \"" : "\"") + same[k]->name + "#" + std::to_string(k + 1) + "\" (" +
                       std::to_string(same[k]->index) + ")";
        *error = "\"" + module.effect_name + "\" has " + std::to_string(same.size()) + " parameters named \"" +
                 same[0]->name + "\": say " + choices;
        return 0;
    }
    if (wanted_ordinal >= 1 && wanted_ordinal <= static_cast<int>(same.size())) return same[wanted_ordinal - 1]->index;
    std::vector<std::string> names;
    for (const ParamInfo& p : module.params) names.push_back(p.name);
    // The guess is made from the name without its ordinal, which would otherwise count as extra
    // slips.
    std::string guess = ClosestName(name, names);
    *error = "\"" + module.effect_name + "\" has no parameter \"" + t + "\"" +
             (guess.empty() ? "" : "; did you mean \"" + guess + "\"?") + " (hazmora params lists them)";
    return 0;
}

bool ParseKeySpec(const std::string& text, double fps, KeySpec* key, std::string* error) {
    size_t at = text.find('@');
    // The '=' is looked for after the first '@', so the name may contain '=' and the value may
    // contain either sign.
    size_t eq = at == std::string::npos ? std::string::npos : text.find('=', at);
    std::string when = (at != std::string::npos && eq != std::string::npos) ? text.substr(at + 1, eq - at - 1) : "";
    *error = "--key takes NAME@FRAME=VALUE (FRAME a frame number or seconds such as 2.5s), not \"" + text + "\"";
    // The usage message is already in *error, so every early return carries it. An empty time
    // covers a missing '@', a missing '=' and nothing between them.
    if (when.empty() || at == 0) return false;
    char* end = nullptr;
    if (when.back() == 's') {
        std::string seconds = when.substr(0, when.size() - 1);
        double value = std::strtod(seconds.c_str(), &end);
        // strtod skips leading blanks, stops quietly at trailing junk and accepts "inf" and "nan",
        // so each is refused here. The product is tested too, as a finite time can still overflow
        // when multiplied by the rate.
        if (seconds.empty() || *end || !std::isfinite(value) || !std::isfinite(value * fps) ||
            std::isspace(static_cast<unsigned char>(seconds[0])))
            return false;
        key->frame = value * fps;
    } else {
        // Decimal digits within 32 bits: strtol alone would take an out-of-range frame.
        int frame;
        // The parser's own reason is dropped in favour of the usage message.
        std::string why;
        if (!ParseFrameNumber(when, &frame, &why)) return false;
        key->frame = static_cast<double>(frame);
    }
    key->name = text.substr(0, at);
    key->value = text.substr(eq + 1);
    key->easing = Easing::kLinear;
    // Only a known word after the last colon is taken as easing; any other colon belongs to the
    // value, so "1:2" stays whole and linear.
    size_t colon = key->value.rfind(':');
    if (colon != std::string::npos) {
        std::string how = Lower(Trim(key->value.substr(colon + 1)));
        if (how == "ease" || how == "linear" || how == "hold") {
            key->easing = how == "ease" ? Easing::kEase : how == "hold" ? Easing::kHold : Easing::kLinear;
            key->value = key->value.substr(0, colon);
        }
    }
    // Success has to clear the message that was set in advance.
    error->clear();
    return true;
}

std::string ListingJson(const std::vector<ModuleListing>& listings) {
    // The ordered form writes keys in the order they are added here, where plain json would sort
    // them.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const ModuleListing& m : listings) {
        // Modules whose listing carries an error are left out of the output altogether.
        if (!m.error.empty()) continue;
        const EffectDescription* d = DescribeEffect(m.effect_name);
        nlohmann::ordered_json e;
        e["name"] = m.effect_name;
        e["short_name"] = BareEffectName(m.effect_name);
        e["group"] = d ? d->group : "";
        e["description"] = d ? d->summary : "";
        e["category"] = m.category;
        e["file"] = m.path.substr(m.path.find_last_of('/') + 1);
        e["path"] = m.path;
        // The major number stands from bit 19 up and the minor in the four bits below it; the
        // lower 15 bits are not shown. 589824 is 1 << 19 plus 2 << 15, so it prints as "1.2".
        e["version"] = std::to_string(m.version >> 19) + "." + std::to_string((m.version >> 15) & 0xF);
        all.push_back(e);
    }
    return all.dump(2) + "\n";
}

std::string ParamsJson(const Module& module) {
    nlohmann::ordered_json root;
    root["name"] = module.effect_name;
    root["path"] = module.path;
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    // Fixed point counts 65536ths: 98304 is written as 1.5.
    auto fixed = [](PF_Fixed v) { return v / 65536.0; };
    for (const ParamInfo& p : module.params) {
        nlohmann::ordered_json j;
        j["index"] = p.index;
        j["name"] = p.name;
        // This is the spelling to pass back to ResolveParam, since "name" may be shared by several
        // parameters.
        j["unique_name"] = UniqueParamName(module, p);
        j["kind"] = KindName(p.kind);
        j["default"] = FormatDefault(p);
        // The fields below exist only for their kind, so a reader of the output must look at
        // "kind" before expecting them.
        if (p.kind == PF_Param_FIX_SLIDER) {
            j["valid_min"] = fixed(p.def.u.fd.valid_min);
            j["valid_max"] = fixed(p.def.u.fd.valid_max);
            j["slider_min"] = fixed(p.def.u.fd.slider_min);
            j["slider_max"] = fixed(p.def.u.fd.slider_max);
        }
        if (p.kind == PF_Param_CHECKBOX) j["label"] = p.checkbox_label;
        if (p.kind == PF_Param_POPUP) j["choices"] = p.choices;
        params.push_back(j);
    }
    root["params"] = params;
    return root.dump(2) + "\n";
}

}  // namespace hz
