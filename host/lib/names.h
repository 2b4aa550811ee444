// The names users write: effects found despite typos, parameters that share
// a name, and keys as NAME@FRAME=VALUE.
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace hz {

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
// The listing of `listings` (the modules of `dir`) a user means by
// `wanted`, by the rule above; nullptr with a one-line reason, and a
// suggestion for a typo, when none is.
const ModuleListing* FindEffect(const std::vector<ModuleListing>& listings, const std::string& wanted,
                                const std::string& dir, std::string* error);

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

}  // namespace hz
