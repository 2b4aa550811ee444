// The catalogue of the effects is the one list: the README's table says what
// it says, the build made a module for each of its rows, and its table of
// parameters has one row for each parameter the module declares.
#include <fstream>
#include <nlohmann/json.hpp>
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

// Each effect's parameters in the catalogue are the module's own, one row
// each in its order, and `params --json` (which the page's panel shows too)
// gives their units and lines.
TEST(Catalogue, EveryParameterHasItsRowAndParamsShowsIt) {
    for (const hz::CatalogueEntry& e : hz::Catalogue()) {
        SCOPED_TRACE(e.name);
        std::string out;
        ASSERT_EQ(ts::RunCli(std::string("params ") + e.name + " --json", &out), 0);
        nlohmann::json declared = nlohmann::json::parse(out);
        EXPECT_EQ(declared["description"], e.summary);
        const nlohmann::json& params = declared["params"];
        ASSERT_EQ(params.size(), e.params.size()) << "modules/parameters.txt has one row for each parameter";
        for (size_t i = 0; i < e.params.size(); ++i) {
            const hz::CatalogueParam& row = e.params[i];
            EXPECT_EQ(row.index, static_cast<int>(i) + 1);
            EXPECT_EQ(params[i]["name"], row.name);
            EXPECT_EQ(params[i]["unit"], row.unit);
            EXPECT_EQ(params[i]["description"], row.description);
            EXPECT_EQ(hz::CatalogueParamOf(std::string("QF ") + e.name, row.index, row.name), &row);
        }
    }
    // Another module's parameter of the same place and a name the module does not declare have no row.
    EXPECT_EQ(hz::CatalogueParamOf("QF Pinchex", 1, "Strenght"), nullptr);
    EXPECT_EQ(hz::CatalogueParamOf("QF Pinchex", 7, "Blend"), nullptr);
    EXPECT_EQ(hz::CatalogueParamOf("QF Nothing", 1, "Strength"), nullptr);
}

// The text of `params` has the same: under each parameter's line what it
// does and its unit (but an angle's, which the line says).
TEST(Catalogue, TheParamsTextShowsUnitsAndLines) {
    std::string out;
    ASSERT_EQ(ts::RunCli("params pinchex", &out), 0);
    const hz::CatalogueEntry* pinchex = hz::CatalogueEntryOf("QF Pinchex");
    ASSERT_NE(pinchex, nullptr);
    EXPECT_NE(out.find(std::string("\n  ") + pinchex->summary + "\n"), std::string::npos) << out;
    const std::string expected[] = {"(percent)", "(pixels)", "", "", "", "(percent)"};
    ASSERT_EQ(pinchex->params.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        std::string line = std::string("\n       ") + pinchex->params[i].description +
                           (expected[i].empty() ? "" : " " + expected[i]) + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
}

}  // namespace
