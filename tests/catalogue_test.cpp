// The catalogue of the effects is the one list: the README's table says what
// it says, and the build made a module for each of its rows.
#include <fstream>
#include <regex>

#include "catalogue.h"
#include "support.h"

namespace {

struct Row {
    std::string name, group, summary, built;
};

// The rows of the table under "## The effects" in the README.
std::vector<Row> ReadmeRows() {
    std::ifstream readme(std::string(HAZMORA_SOURCE_DIR) + "/README.md");
    std::vector<Row> rows;
    std::string line;
    bool inside = false;
    const std::regex row(R"(^\| ([^|]+) \| ([^|]+) \| ([^|]+) \| ([^|]+) \|$)");
    while (std::getline(readme, line)) {
        if (line.rfind("## ", 0) == 0) inside = line == "## The effects";
        std::smatch m;
        if (!inside || !std::regex_match(line, m, row) || m[1] == "Effect") continue;
        rows.push_back({m[1], m[2], m[3], m[4]});
    }
    return rows;
}

TEST(Catalogue, TheReadmeTableSaysWhatTheCatalogueSays) {
    std::vector<Row> rows = ReadmeRows();
    std::span<const hz::CatalogueEntry> catalogue = hz::Catalogue();
    ASSERT_EQ(rows.size(), catalogue.size()) << "the README's table has a row for each effect of modules/catalogue.txt";
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(catalogue[i].name);
        EXPECT_EQ(rows[i].name, catalogue[i].name);
        EXPECT_EQ(rows[i].group, catalogue[i].group);
        EXPECT_EQ(rows[i].summary, catalogue[i].summary);
        EXPECT_EQ(rows[i].built, "yes");
    }
}

// Each row's module exists and declares the row's effect.
TEST(Catalogue, EachEffectIsTheModuleItNames) {
    for (const hz::CatalogueEntry& e : hz::Catalogue()) {
        SCOPED_TRACE(e.name);
        ts::LoadedModule m(e.module_file);
        EXPECT_EQ(m->effect_name, std::string("QF ") + e.name);
        EXPECT_EQ(hz::CatalogueEntryOf(m->effect_name), &e);
    }
    EXPECT_EQ(hz::CatalogueEntryOf("QF Nothing"), nullptr);
}

// What `list` prints of each effect comes from the catalogue.
TEST(Catalogue, TheListingDescribesEachEffect) {
    std::string out;
    ASSERT_EQ(ts::RunCli("list", &out), 0);
    for (const hz::CatalogueEntry& e : hz::Catalogue()) {
        std::string name = std::string("QF ") + e.name;
        char start[80];
        snprintf(start, sizeof start, "%-18s %-10s %-20s ", name.c_str(), e.group, e.module_file);
        EXPECT_NE(out.find(start), std::string::npos) << start;
        EXPECT_NE(out.find(std::string("  ") + e.summary + "\n"), std::string::npos) << e.summary;
    }
}

}  // namespace
