// The effects the suite ships, as people meet them: name, module file, group,
// whether it moves by itself, what it does, and each parameter's unit and
// what it does. The build generates the tables from modules/catalogue.txt,
// parameters.txt and deliverables.txt; nothing else lists them.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace hz {

struct CatalogueParam {
    int index;                // from 1, as the module declares it
    const char* name;         // as the module declares it
    const char* unit;         // degrees, pixels, pixels/frame, percent, levels, frames or none
    const char* description;  // one line
};

struct CatalogueEntry {
    const char* name;                        // without "QF "
    const char* module_file;                 // e.g. "QF_Rivad.AEX"
    const char* group;                       // e.g. "distort"
    bool moves;                              // changes over time by itself (a simulation, a flight)
    const char* summary;                     // one line
    std::span<const CatalogueParam> params;  // every parameter, in the module's order
};

// Every effect, in the catalogue's order.
std::span<const CatalogueEntry> Catalogue();

// The entry of the effect a module declares as `effect_name` ("QF Rired");
// nullptr for any other module.
const CatalogueEntry* CatalogueEntryOf(const std::string& effect_name);

// The row of the effect's parameter `index` (from 1), when the module
// declares it by the catalogue's name; nullptr for any other effect, index
// or name (a module from another build).
const CatalogueParam* CatalogueParamOf(const std::string& effect_name, int index, const std::string& name);

}  // namespace hz
