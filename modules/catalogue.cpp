// Finding an effect in the generated table (Catalogue() is generated with it).
#include "catalogue.h"

namespace hz {

const CatalogueEntry* CatalogueEntryOf(const std::string& effect_name) {
    for (const CatalogueEntry& e : Catalogue())
        if (effect_name == std::string("QF ") + e.name) return &e;
    return nullptr;
}

const CatalogueParam* CatalogueParamOf(const std::string& effect_name, int index, const std::string& name) {
    const CatalogueEntry* entry = CatalogueEntryOf(effect_name);
    if (!entry || index < 1 || static_cast<size_t>(index) > entry->params.size()) return nullptr;
    const CatalogueParam& param = entry->params[static_cast<size_t>(index) - 1];
    return name == param.name ? &param : nullptr;
}

}  // namespace hz
