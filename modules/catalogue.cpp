// Finding an effect in the generated table (Catalogue() is generated with it).
#include "catalogue.h"

namespace hz {

const CatalogueEntry* CatalogueEntryOf(const std::string& effect_name) {
    for (const CatalogueEntry& e : Catalogue())
        if (effect_name == std::string("QF ") + e.name) return &e;
    return nullptr;
}

}  // namespace hz
