// The editors' descriptions of the filters (Kdenlive's effect XML, Shotcut's
// meta.qml and ui.qml), held against what each filter itself reports through
// f0r_get_param_info and f0r_get_param_value.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>

#include "frei0r_support.h"

namespace {

namespace f0r = hz::frei0r;

// Holds the effect descriptions written for two video editors against the filters they describe.
// For each effect the description is read, the filter is loaded, and an instance with nothing set
// supplies the defaults to compare with. The Kdenlive test also loads the effect module, because
// slider limits and popup choices come from its declarations. Both directions are checked: what a
// description names must exist in the filter, and what the filter lets a host set must be
// described. Positions and strings are left out, since X and Y numbers and popup lists stand in
// for them. The frame size does not matter to these comparisons.
constexpr int kWidth = 48, kHeight = 32;

// Accepts the text only if strtod uses it up to the end: "1.5x" records a failure but still
// returns 1.5, so the caller carries on with a number.
double Parse(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    EXPECT_TRUE(!text.empty() && *end == 0) << "not a number: \"" << text << "\"";
    return v;
}

// Keeps empty parts, so the number of parts is one more than the number of separators: "a;;b"
// gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

// The module parameter behind frei0r name `name`, and which of its
// coordinates when the name is a point's Across or Down ('X' or 'Y', else 0).
const hz::ParamInfo* Declared(const hz::Module& module, const std::string& name, char* coordinate) {
    *coordinate = 0;
    for (const hz::ParamInfo& p : module.params) {
        std::string unique = f0r::UniqueName(module, p.index);
        if (unique == name) return &p;
        if (p.kind == PF_Param_POINT && (name == unique + " Across" || name == unique + " Down")) {
            *coordinate = name == unique + " Across" ? 'X' : 'Y';
            return &p;
        }
    }
    return nullptr;
}

// Every parameter of the Kdenlive description is one the filter reports,
// of its type, with the default the filter starts with; every number's
// shown range maps through its factor onto the range the filter takes; and
// every parameter MLT can set is there.
TEST(KdenliveEffects, AreTheFiltersOwnParameters) {
    for (const fz::Effect& e : fz::Effects()) {
        SCOPED_TRACE(e.filter);
        fz::EditorEffect effect;
        std::string error;
        ASSERT_TRUE(fz::ReadKdenliveEffect(fz::KdenliveEffectPath(e.filter), &effect, &error)) << error;
        EXPECT_EQ(effect.root, "effect");
        EXPECT_EQ(effect.tag, std::string("frei0r.hazmora_") + e.filter);
        EXPECT_EQ(effect.id, effect.tag);
        ts::LoadedModule module(e.module);
        fz::Filter f(fz::FilterPath(e.filter));
        ASSERT_EQ(f.init_result, 1);
        fz::Instance in(f, kWidth, kHeight);
        std::set<std::string> described;
        for (const fz::EditorParam& p : effect.params) {
            SCOPED_TRACE(p.name);
            EXPECT_TRUE(described.insert(p.name).second) << "described twice";
            int index = f.Index(p.name);
            ASSERT_GE(index, 0);
            f0r_param_info_t info;
            f.param_info(&info, index);
            EXPECT_EQ(p.label, p.name);
            char coordinate = 0;
            const hz::ParamInfo* declared = Declared(*module, p.name, &coordinate);
            if (p.type == "animated" || p.type == "constant") {
                ASSERT_EQ(info.type, F0R_PARAM_DOUBLE);
                double value = NAN;
                f.get(in.instance, &value, index);
                EXPECT_EQ(Parse(p.dflt), value);
                double factor = Parse(p.factor), low = Parse(p.min) / factor, high = Parse(p.max) / factor;
                if (!declared) {
                    EXPECT_EQ(p.name, "Frame Rate");
                    EXPECT_EQ(factor, f0r::kMaxFrameRate);  // shown as frames a second
                    continue;
                }
                if (coordinate) {
                    // Percent of the frame.
                    EXPECT_EQ(low, 0);
                    EXPECT_EQ(high, 1);
                } else if (declared->kind == PF_Param_FIX_SLIDER) {
                    const PF_FixedSliderDef& d = declared->def.u.fd;
                    EXPECT_EQ(f0r::SliderFromUnit(d, low, 0), d.slider_min);
                    EXPECT_EQ(f0r::SliderFromUnit(d, high, 0), d.slider_max);
                    // The explanation the filter gives shows the same range.
                    std::string range = hz::FormatFixed(d.slider_min) + " to " + hz::FormatFixed(d.slider_max);
                    EXPECT_NE(std::string(info.explanation).find(range), std::string::npos) << info.explanation;
                } else {
                    ASSERT_EQ(declared->kind, PF_Param_ANGLE);
                    EXPECT_EQ(f0r::AngleFromUnit(high, 0), 360 << 16);
                    EXPECT_EQ(f0r::AngleFromUnit(low, 0), -(360 << 16));
                }
            } else if (p.type == "bool") {
                ASSERT_EQ(info.type, F0R_PARAM_BOOL);
                double value = NAN;
                f.get(in.instance, &value, index);
                EXPECT_EQ(Parse(p.dflt), value);
            } else if (p.type == "color") {
                ASSERT_EQ(info.type, F0R_PARAM_COLOR);
                f0r_param_color_t c;
                f.get(in.instance, &c, index);
                char text[16];
                snprintf(text, sizeof text, "0x%02x%02x%02xff", f0r::ByteFromUnit(c.r, 0), f0r::ByteFromUnit(c.g, 0),
                         f0r::ByteFromUnit(c.b, 0));
                EXPECT_EQ(p.dflt, text);
            } else if (p.type == "list") {
                ASSERT_EQ(info.type, F0R_PARAM_DOUBLE);
                ASSERT_NE(declared, nullptr);
                ASSERT_EQ(declared->kind, PF_Param_POPUP);
                double value = NAN;
                f.get(in.instance, &value, index);
                EXPECT_EQ(Parse(p.dflt), value);
                std::vector<std::string> steps = Split(p.paramlist, ';'), names = Split(p.paramlistdisplay, ',');
                ASSERT_EQ(steps.size(), declared->choices.size());
                EXPECT_EQ(names, declared->choices);
                for (size_t i = 0; i < steps.size(); ++i) {
                    EXPECT_EQ(f0r::ChoiceFromUnit(Parse(steps[i]), static_cast<int>(steps.size()), 0),
                              static_cast<int>(i + 1));
                    // The filter's explanation names each step so.
                    EXPECT_NE(std::string(info.explanation).find(steps[i] + " " + names[i]), std::string::npos);
                }
            } else {
                ADD_FAILURE() << "unexpected type " << p.type;
            }
        }
        // What MLT sets: every parameter but the positions, and the popups'
        // names, which the lists cover.
        for (int i = 0; i < f.Info().num_params; ++i) {
            f0r_param_info_t info;
            f.param_info(&info, i);
            bool settable = info.type != F0R_PARAM_POSITION && info.type != F0R_PARAM_STRING;
            EXPECT_EQ(described.count(info.name), settable ? 1u : 0u) << info.name;
        }
    }
}

TEST(KdenliveEffects, RefuseWhatIsNotWellFormed) {
    std::string path = ts::TempPath("broken.xml");
    FILE* out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The parameter element is still open when the effect element closes, so the XML is not well
    // formed.
    fputs("<?xml version=\"1.0\"?>\n<effect tag=\"frei0r.x\"><parameter name=\"a\"></effect>\n", out);
    fclose(out);
    fz::EditorEffect effect;
    std::string error;
    EXPECT_FALSE(fz::ReadKdenliveEffect(path, &effect, &error));
    EXPECT_FALSE(error.empty());
    std::remove(path.c_str());
}

// Shotcut's filter: its service, and every property its page sets is a
// parameter of the filter, set first to the filter's default.
TEST(ShotcutFilters, AreTheFiltersOwnParameters) {
    const std::regex service(R"(mlt_service: 'frei0r\.hazmora_([a-z]+)')");
    const std::regex set(R"(filter\.set\('((?:[^'\\]|\\.)*)', ([^)]*)\);)");
    for (const fz::Effect& e : fz::Effects()) {
        SCOPED_TRACE(e.filter);
        std::string meta = ts::FileBytes(fz::ShotcutFilterDir(e.filter) + "/meta.qml");
        std::string ui = ts::FileBytes(fz::ShotcutFilterDir(e.filter) + "/ui.qml");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(meta, m, service)) << meta;
        EXPECT_EQ(m[1].str(), e.filter);
        EXPECT_NE(meta.find("qml: 'ui.qml'"), std::string::npos);
        EXPECT_NE(meta.find("type: Metadata.Filter"), std::string::npos);
        // Balanced braces, brackets and parentheses outside strings.
        int depth[3] = {0, 0, 0};
        bool quoted = false;
        for (size_t i = 0; i < ui.size(); ++i) {
            char c = ui[i];
            if (quoted) {
                if (c == '\\') ++i;
                else if (c == '\'') quoted = false;
                continue;
            }
            if (c == '\'') quoted = true;
            static const char open[] = "{[(", close[] = "}])";
            const char* opening = c ? strchr(open, c) : nullptr;
            const char* closing = c ? strchr(close, c) : nullptr;
            if (opening) ++depth[opening - open];
            if (closing) {
                EXPECT_GE(--depth[closing - close], 0);
            }
        }
        EXPECT_FALSE(quoted);
        for (int d : depth) EXPECT_EQ(d, 0);

        fz::Filter f(fz::FilterPath(e.filter));
        fz::Instance in(f, kWidth, kHeight);
        // The defaults a new filter is given, in the block run when it is new.
        size_t start = ui.find("if (filter.isNew) {"), end = ui.find('}', start);
        ASSERT_NE(start, std::string::npos);
        std::string defaults = ui.substr(start, end - start);
        std::set<std::string> given;
        for (auto it = std::sregex_iterator(defaults.begin(), defaults.end(), set); it != std::sregex_iterator();
             ++it) {
            std::string name = std::regex_replace((*it)[1].str(), std::regex(R"(\\(.))"), "$1");
            std::string value = (*it)[2].str();
            SCOPED_TRACE(name);
            given.insert(name);
            int index = f.Index(name);
            ASSERT_GE(index, 0);
            f0r_param_info_t info;
            f.param_info(&info, index);
            if (info.type == F0R_PARAM_COLOR) {
                f0r_param_color_t c;
                f.get(in.instance, &c, index);
                char text[16];
                snprintf(text, sizeof text, "'#%02x%02x%02x'", f0r::ByteFromUnit(c.r, 0), f0r::ByteFromUnit(c.g, 0),
                         f0r::ByteFromUnit(c.b, 0));
                EXPECT_EQ(value, text);
            } else if (name == "Frame Rate") {
                EXPECT_EQ(value, "profile.fps / 1000");  // the project's rate
            } else {
                ASSERT_TRUE(info.type == F0R_PARAM_DOUBLE || info.type == F0R_PARAM_BOOL);
                double v = NAN;
                f.get(in.instance, &v, index);
                EXPECT_EQ(Parse(value), v);
            }
        }
        // Every property the page sets anywhere is one of those.
        const std::regex any(R"(filter\.set\('((?:[^'\\]|\\.)*)',)");
        for (auto it = std::sregex_iterator(ui.begin(), ui.end(), any); it != std::sregex_iterator(); ++it) {
            std::string name = std::regex_replace((*it)[1].str(), std::regex(R"(\\(.))"), "$1");
            EXPECT_EQ(given.count(name), 1u) << name;
        }
        for (int i = 0; i < f.Info().num_params; ++i) {
            f0r_param_info_t info;
            f.param_info(&info, i);
            bool settable = info.type != F0R_PARAM_POSITION && info.type != F0R_PARAM_STRING;
            EXPECT_EQ(given.count(info.name), settable ? 1u : 0u) << info.name;
        }
    }
}

// Qt's own QML checker, where it is installed, reads every page without
// a syntax error.
TEST(ShotcutFilters, ParseAsQml) {
    if (std::string(HAZMORA_QMLLINT).empty()) GTEST_SKIP() << "qmllint is not installed (qtdeclarative5-dev-tools)";
    for (const fz::Effect& e : fz::Effects()) {
        for (const char* file : {"/meta.qml", "/ui.qml"}) {
            std::string log;
            // An exit status of 0 means accepted. The tool's output is kept and shown if the page
            // is refused.
            EXPECT_EQ(fz::Run({HAZMORA_QMLLINT, fz::ShotcutFilterDir(e.filter) + file}, {}, &log), 0)
                << e.filter << file << ": " << log;
        }
    }
    // And it does refuse a page that is not QML.
    std::string broken = ts::TempPath("broken.qml"), log;
    FILE* out = fopen(broken.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The expression after width ends in a plus with nothing behind it. If the checker accepted
    // this page, its approval of the others would mean nothing.
    fputs("import QtQuick 2.0\nItem {\n    width: 3 +\n}\n", out);
    fclose(out);
    EXPECT_NE(fz::Run({HAZMORA_QMLLINT, broken}, {}, &log), 0);
    std::remove(broken.c_str());
}

}  // namespace
