// What the command line tells people about the effects: each effect's group
// and one line, names found despite typos, parameters that share a name, and
// the same in JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace hz {

struct EffectDescription {
    const char* name;  // without "QF "
    const char* group;
    const char* summary;
};
// The host's table of the effects it ships; nullptr for any other module.
const EffectDescription* DescribeEffect(const std::string& effect_name);

// "QF Pinchex" -> "pinchex".
std::string BareEffectName(const std::string& effect_name);

// Insertions, deletions, substitutions and swaps of neighbours count one;
// letters compare without regard to case.
int EditDistance(const std::string& a, const std::string& b);
// The candidate a typo most likely meant, or "" when none is close.
std::string ClosestName(const std::string& wanted, const std::vector<std::string>& candidates);

// An effect named by its effect name (any case, with or without "QF ") or by
// its module file's name ("QF_Rivad.AEX", "qf_rivad", "rivad").
bool ListingMatches(const ModuleListing& listing, const std::string& wanted);

// A parameter's name unique within its effect: the declared name, or
// NAME#k for the k-th of several declared with the same name.
std::string UniqueParamName(const Module& module, const ParamInfo& p);
// The parameter meant by NAME, NAME#k or an index; 0 with a one-line reason
// (both choices for a shared name, a suggestion for a typo).
int ResolveParam(const Module& module, const std::string& text, std::string* error);

// A --key as written: NAME@FRAME=VALUE[:ease|:linear|:hold], FRAME a whole
// frame number or seconds ("2.5s", turned into frames at `fps`).
struct KeySpec {
    std::string name;
    double frame = 0;
    std::string value;
    Easing easing = Easing::kLinear;
};
bool ParseKeySpec(const std::string& text, double fps, KeySpec* key, std::string* error);

// Machine-readable listings.
std::string ListingJson(const std::vector<ModuleListing>& listings);
std::string ParamsJson(const Module& module);

}  // namespace hz
