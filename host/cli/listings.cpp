// The listings of `list` and `params`, with the catalogue's groups and
// descriptions for the effects the suite ships.
#include "listings.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "catalogue.h"
#include "names.h"
#include "preset.h"

namespace hz::cli {

namespace {

// Turns modules into the two forms of output: lines printed for people, and indented JSON returned
// as a string for scripts. Both forms combine what a module declares with what the catalogue holds
// under its effect name, and an effect or parameter the catalogue lacks is still listed, with
// fallback values. Numbers in both pass through FormatFixed, so text and JSON show the same
// digits. No state is kept between calls.
std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string Range(PF_Fixed lo, PF_Fixed hi) { return FormatFixed(lo) + " to " + FormatFixed(hi); }

// A 16.16 value as the number the text shows (0.1, not 0.100006103515625).
double Shown(PF_Fixed v) { return std::strtod(FormatFixed(v).c_str(), nullptr); }

// The default as a number for sliders and angles, true or false for a
// checkbox, and as the text shows it for the others.
nlohmann::ordered_json DefaultJson(const ParamInfo& p) {
    // The kind decides which member of the union `u` holds the default, so it has to be tested
    // before any member is read.
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: return Shown(p.def.u.fd.dephault);
    case PF_Param_ANGLE: return Shown(p.def.u.ad.dephault);
    // The comparison yields a bool, so the JSON holds true or false and not 1 or 0.
    case PF_Param_CHECKBOX: return p.def.u.bd.dephault != 0;
    default: return FormatDefault(p);
    }
}

// The catalogue's unit and line for a parameter of an effect the suite ships.
const CatalogueParam* Described(const Module& module, const ParamInfo& p) {
    return CatalogueParamOf(module.effect_name, p.index, p.name);
}

void PrintParam(const Module& module, const ParamInfo& p) {
    // The quotes are joined to the name before padding, so the spaces fall after the closing
    // quote. A name of 20 characters fills the column; a longer one pushes the rest to the right
    // and is not cut.
    printf("%3d  %-22s %-9s default %s", p.index, ("\"" + p.name + "\"").c_str(), KindName(p.kind),
           FormatDefault(p).c_str());
    std::string unique = UniqueParamName(module, p);
    if (unique != p.name) printf(", set as \"%s\"", unique.c_str());
    if (p.kind == PF_Param_FIX_SLIDER)
        printf(", valid %s, slider %s", Range(p.def.u.fd.valid_min, p.def.u.fd.valid_max).c_str(),
               Range(p.def.u.fd.slider_min, p.def.u.fd.slider_max).c_str());
    if (p.kind == PF_Param_CHECKBOX && !p.checkbox_label.empty()) printf(", label \"%s\"", p.checkbox_label.c_str());
    if (p.kind == PF_Param_POPUP) {
        printf(", choices");
        // Choices are numbered from 1: two choices A and B print as " 1=A 2=B".
        for (size_t i = 0; i < p.choices.size(); ++i) printf(" %zu=%s", i + 1, p.choices[i].c_str());
    }
    printf("\n");
    // What it does, and its unit but for an angle's degrees, on a line of its own:
    // scripts read the line above as it stands.
    const CatalogueParam* described = Described(module, p);
    if (!described) return;
    // Copied into a std::string so that == compares the text and not two pointers.
    std::string unit = described->unit;
    if (unit == "none" || p.kind == PF_Param_ANGLE) printf("       %s\n", described->description);
    else printf("       %s (%s)\n", described->description, described->unit);
}

}  // namespace

void PrintEffects(const std::vector<ModuleListing>& listings, bool names_only) {
    for (const ModuleListing& m : listings) {
        if (names_only) {
            // Modules that failed to load are passed over without a message here, unlike in the
            // full listing.
            if (m.error.empty()) printf("%s\n", BareEffectName(m.effect_name).c_str());
            continue;
        }
        if (!m.error.empty()) {
            // Goes to stderr, so that stdout carries effect lines only.
            fprintf(stderr, "hazmora: skipped %s\n", m.error.c_str());
            continue;
        }
        const CatalogueEntry* entry = CatalogueEntryOf(m.effect_name);
        // Without a catalogue entry the module's own category stands in the group column and the
        // summary stays blank.
        printf("%-18s %-10s %-20s %s  %s\n", m.effect_name.c_str(), entry ? entry->group : m.category.c_str(),
               FileName(m.path).c_str(), VersionText(m.version).c_str(), entry ? entry->summary : "");
    }
}

void PrintParams(const Module& module) {
    printf("%s (%s)\n", module.effect_name.c_str(), module.path.c_str());
    if (const CatalogueEntry* entry = CatalogueEntryOf(module.effect_name)) printf("  %s\n", entry->summary);
    for (const ParamInfo& p : module.params) PrintParam(module, p);
}

std::string ListingJson(const std::vector<ModuleListing>& listings) {
    // Made an array explicitly: a default json value is null, so an empty listing would come out
    // as null and not [].
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const ModuleListing& m : listings) {
        if (!m.error.empty()) continue;
        const CatalogueEntry* entry = CatalogueEntryOf(m.effect_name);
        nlohmann::ordered_json e;
        e["name"] = m.effect_name;
        e["short_name"] = BareEffectName(m.effect_name);
        // Stays empty outside the catalogue, with no fallback to the category as in the text
        // listing, since the category has its own key below.
        e["group"] = entry ? entry->group : "";
        e["description"] = entry ? entry->summary : "";
        e["category"] = m.category;
        e["file"] = FileName(m.path);
        e["path"] = m.path;
        e["version"] = VersionText(m.version);
        all.push_back(e);
    }
    return all.dump(2) + "\n";
}

std::string ParamsJson(const Module& module) {
    nlohmann::ordered_json root;
    root["name"] = module.effect_name;
    root["path"] = module.path;
    const CatalogueEntry* entry = CatalogueEntryOf(module.effect_name);
    root["description"] = entry ? entry->summary : "";
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    for (const ParamInfo& p : module.params) {
        nlohmann::ordered_json j;
        j["index"] = p.index;
        j["name"] = p.name;
        // Present even when it equals the name, whereas the text listing shows it only when the
        // two differ.
        j["unique_name"] = UniqueParamName(module, p);
        j["kind"] = KindName(p.kind);
        j["default"] = DefaultJson(p);
        // The range, label and choices keys exist only for their own kind, so a reader has to look
        // at "kind" first.
        if (p.kind == PF_Param_FIX_SLIDER) {
            j["valid_min"] = Shown(p.def.u.fd.valid_min);
            j["valid_max"] = Shown(p.def.u.fd.valid_max);
            j["slider_min"] = Shown(p.def.u.fd.slider_min);
            j["slider_max"] = Shown(p.def.u.fd.slider_max);
        }
        if (p.kind == PF_Param_CHECKBOX) j["label"] = p.checkbox_label;
        if (p.kind == PF_Param_POPUP) j["choices"] = p.choices;
        // Modules outside the catalogue have neither: "none" and "".
        const CatalogueParam* described = Described(module, p);
        j["unit"] = described ? described->unit : "none";
        j["description"] = described ? described->description : "";
        params.push_back(j);
    }
    // The array is copied into the root, so this has to follow the loop; parameters added
    // afterwards would not appear.
    root["params"] = params;
    return root.dump(2) + "\n";
}

}  // namespace hz::cli
