// The effects the suite ships, as people meet them: name, module file, group,
// whether it moves by itself, and what it does. The build generates the table
// from modules/catalogue.txt and deliverables.txt; nothing else lists them.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace hz {

struct CatalogueEntry {
    const char* name;         // without "QF "
    const char* module_file;  // e.g. "QF_Rivad.AEX"
    const char* group;        // e.g. "distort"
    bool moves;               // changes over time by itself (a simulation, a flight)
    const char* summary;      // one line
};

// Every effect, in the catalogue's order.
std::span<const CatalogueEntry> Catalogue();

// The entry of the effect a module declares as `effect_name` ("QF Rired");
// nullptr for any other module.
const CatalogueEntry* CatalogueEntryOf(const std::string& effect_name);

}  // namespace hz
