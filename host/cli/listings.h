// What `list` and `params` print: a line an effect or a parameter for people,
// JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace hz::cli {

// Each effect found: name, group, module file, version and what it does;
// with `names_only` only the short names (for shell completion). Files that
// are no modules are named on stderr.
void PrintEffects(const std::vector<ModuleListing>& listings, bool names_only);
// Each parameter: index, name, kind, default and what it accepts.
void PrintParams(const Module& module);

std::string ListingJson(const std::vector<ModuleListing>& listings);
std::string ParamsJson(const Module& module);

}  // namespace hz::cli
