// The frei0r filters loaded in this process through their entry points: the
// parameter mapping, the defaults, the pixels, time, instances and threads.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "frei0r_support.h"

namespace {

namespace f0r = hz::frei0r;

// Drives each filter library through its own entry points and holds its answers against the module
// it wraps. The mapping table is used twice, first on the conversion functions alone, then through
// rendered frames compared with a reference render of the module given the expected value. The
// remaining tests vary one thing at a time: time, the order in which values are handed over,
// loading, threads, the installed layout. A filter must be initialised before an instance is made
// from it, and values set on an instance hold for its later updates. The frame is wider than it is
// high, so swapped axes show up.
constexpr int kWidth = 48, kHeight = 32;

// FindParam counts from 1 and gives 0 for an unknown name, so index 3 is params[2]. The check is
// non-fatal because a function that returns a reference cannot use ASSERT; an unknown name is
// reported and the first parameter stands in, which keeps the reference valid as long as the
// module has parameters.
const hz::ParamInfo& Param(const hz::Module& module, const std::string& name) {
    int index = hz::FindParam(module, name);
    EXPECT_NE(index, 0) << name;
    return module.params[static_cast<size_t>(index ? index - 1 : 0)];
}

// frei0r's value onto the module's, exactly as `--set` would write it: 0, 0.5
// and 1 onto each kind's range, beyond it, a popup's steps, a point's corners.
struct MappingCase {
    // The module's file name, which loads it directly and also finds the matching filter in the
    // effects table.
    const char* module;
    // The declared name, used both to find the module's parameter and to set the filter's.
    const char* param;
    double a, b, c;        // a double or bool: a; a colour: a, b, c; a position: a, b
    // Goes through the module's own value parser, so a popup's choice may be given by number or by
    // name.
    const char* expected;  // as `--set NAME=VALUE` takes it on a 48 x 32 layer
};

// Worked rows: Undulor's Strength at 2 is -100 + 2 x 200 = 300, while at 1000 it would be 199900
// and stops at 10000. Pinchex's Strength at 0.5 is 0.1 + 0.5 x 99.9 = 50.05. A popup of three has
// two steps, so 0.24 x 2 = 0.48 rounds to the first choice and 0.26 x 2 = 0.52 to the second. A
// colour's 0.998 x 255 = 254.49 gives 254, and 0.5 x 255 = 127.5 rounds up to 128.
const MappingCase kMappings[] = {
    // A slider spans its slider range; beyond 0..1 it reaches on to the valid range, which bounds it.
    {"QF_Undulor.AEX", "Strength", 0, 0, 0, "-100"},
    {"QF_Undulor.AEX", "Strength", 0.5, 0, 0, "0"},
    {"QF_Undulor.AEX", "Strength", 1, 0, 0, "100"},
    {"QF_Undulor.AEX", "Strength", 2, 0, 0, "300"},
    {"QF_Undulor.AEX", "Strength", 1000, 0, 0, "10000"},
    {"QF_Undulor.AEX", "Strength", -1000, 0, 0, "-10000"},
    {"QF_Pinchex.AEX", "Strength", 0, 0, 0, "0.1"},
    {"QF_Pinchex.AEX", "Strength", 0.5, 0, 0, "50.05"},
    {"QF_Pinchex.AEX", "Strength", 1, 0, 0, "100"},
    {"QF_Pinchex.AEX", "Strength", -1, 0, 0, "0.1"},
    {"QF_Redureda.AEX", "Number of Flakes", 0.5, 0, 0, "2500"},
    {"QF_Rimliner.AEX", "Red Edge", 0.5, 0, 0, "127.5"},
    {"QF_Glowrift.AEX", "Bloom Threshold", 0.5, 0, 0, "127.55"},
    // An angle turns through 360 degrees per unit, any number of turns.
    {"QF_Pinchex.AEX", "Phase", 0, 0, 0, "0"},
    {"QF_Pinchex.AEX", "Phase", 0.5, 0, 0, "180"},
    {"QF_Pinchex.AEX", "Phase", 1, 0, 0, "360"},
    {"QF_Pinchex.AEX", "Phase", -0.25, 0, 0, "-90"},
    {"QF_Pinchex.AEX", "Phase", 3, 0, 0, "1080"},
    // A checkbox is on from 0.5.
    {"QF_Pinchex.AEX", "Wrap Around", 0, 0, 0, "off"},
    {"QF_Pinchex.AEX", "Wrap Around", 0.49, 0, 0, "off"},
    {"QF_Pinchex.AEX", "Wrap Around", 0.5, 0, 0, "on"},
    {"QF_Pinchex.AEX", "Wrap Around", 1, 0, 0, "on"},
    {"QF_Orbiflex.AEX", "Wrap Around", 0, 0, 0, "off"},
    // A popup steps from its first choice at 0 to its last at 1, to the nearest step.
    {"QF_Rararidar.AEX", "Halftone Shape", 0, 0, 0, "1"},
    {"QF_Rararidar.AEX", "Halftone Shape", 0.5, 0, 0, "2"},
    {"QF_Rararidar.AEX", "Halftone Shape", 1, 0, 0, "3"},
    {"QF_Rararidar.AEX", "Halftone Shape", 0.24, 0, 0, "1"},
    {"QF_Rararidar.AEX", "Halftone Shape", 0.26, 0, 0, "2"},
    {"QF_Rararidar.AEX", "Halftone Shape", 0.76, 0, 0, "3"},
    {"QF_Rararidar.AEX", "Halftone Shape", -1, 0, 0, "1"},
    {"QF_Rararidar.AEX", "Halftone Shape", 7, 0, 0, "3"},
    {"QF_Astrovel.AEX", "Star Shape", 0.2, 0, 0, "Soft"},
    {"QF_Astrovel.AEX", "Star Shape", 0.4, 0, 0, "Glowing"},
    {"QF_Astrovel.AEX", "Star Shape", 0.6, 0, 0, "Star"},
    {"QF_Astrovel.AEX", "Star Shape", 0.8, 0, 0, "Explosion"},
    // A colour's components are 0..1 of 255, to the nearest, bounded.
    {"QF_Redureda.AEX", "Flake Color", 0, 0.5, 1, "0,128,255"},
    {"QF_Redureda.AEX", "Flake Color", 0.002f, 0.998f, 1.5f, "1,254,255"},
    {"QF_Redureda.AEX", "Flake Color", -0.2f, 0.25f, 0.75f, "0,64,191"},
    // A point is a fraction of the frame: its corners and inside.
    {"QF_Cornerax.AEX", "Upper Left", 0, 0, 0, "0,0"},
    {"QF_Cornerax.AEX", "Upper Left", 1, 0, 0, "48,0"},
    {"QF_Cornerax.AEX", "Upper Left", 0, 1, 0, "0,32"},
    {"QF_Cornerax.AEX", "Upper Left", 1, 1, 0, "48,32"},
    {"QF_Cornerax.AEX", "Upper Left", 0.5, 0.5, 0, "24,16"},
    {"QF_Cornerax.AEX", "Upper Left", 0.3, 0.7, 0, "14.4,22.4"},
    {"QF_Cornerax.AEX", "Upper Left", -0.5, 1.5, 0, "-24,48"},
};

// Tests the conversion functions without rendering, so a failure here points at the arithmetic and
// not at the filter around it.
TEST(Frei0rMapping, OntoEachKindsRange) {
    for (const MappingCase& m : kMappings) {
        SCOPED_TRACE(std::string(m.module) + " " + m.param + " " + std::to_string(m.a));
        ts::LoadedModule module(m.module);
        const hz::ParamInfo& p = Param(*module, m.param);
        PF_ParamDef expected, got = hz::DefaultValue(p, kWidth, kHeight);
        std::string error;
        // The expected text becomes the module's own stored form, which allows exact comparison: a
        // slider's 127.5 is 127.5 x 65536 = 8355840 in 16.16 fixed point. A row that does not
        // parse ends the test, as there would be nothing to compare with.
        ASSERT_TRUE(hz::ParseParamValue(p, m.expected, kWidth, kHeight, &expected, &error)) << error;
        switch (p.kind) {
        // The last argument of these conversions is the value kept when the input is not a number.
        // No row uses NaN, so it must not show in any result here.
        case PF_Param_FIX_SLIDER: EXPECT_EQ(f0r::SliderFromUnit(p.def.u.fd, m.a, 0), expected.u.fd.value); break;
        case PF_Param_ANGLE: EXPECT_EQ(f0r::AngleFromUnit(m.a, 0), expected.u.ad.value); break;
        // 7 is neither on nor off, so a fallback taken by mistake would fail the comparison.
        case PF_Param_CHECKBOX: EXPECT_EQ(f0r::CheckboxFromUnit(m.a, 7), expected.u.bd.value); break;
        case PF_Param_POPUP: EXPECT_EQ(f0r::ChoiceFromUnit(m.a, p.def.u.pd.num_choices, 0), expected.u.pd.value); break;
        case PF_Param_COLOR:
            // The cast to float matters, as frei0r colours are floats: the byte is rounded from
            // what a host can really hand over. The fallback 7 is no component of any expected
            // colour.
            EXPECT_EQ(f0r::ByteFromUnit(static_cast<float>(m.a), 7), expected.u.cd.value.red);
            EXPECT_EQ(f0r::ByteFromUnit(static_cast<float>(m.b), 7), expected.u.cd.value.green);
            EXPECT_EQ(f0r::ByteFromUnit(static_cast<float>(m.c), 7), expected.u.cd.value.blue);
            break;
        case PF_Param_POINT:
            // Across scales by the width and down by the height, so 0.3, 0.7 becomes 14.4, 22.4.
            // The results are fixed-point pixels and are not bounded to the frame.
            EXPECT_EQ(f0r::PixelsFromUnit(m.a, kWidth, 0), expected.u.td.x_value);
            EXPECT_EQ(f0r::PixelsFromUnit(m.b, kHeight, 0), expected.u.td.y_value);
            break;
        default: ADD_FAILURE() << "unexpected kind"; break;
        }
        (void)got;
    }
}

// Comparisons with NaN are false, so bounding alone would not catch it, and converting it to an
// integer is undefined. Each conversion has to return the current value instead.
TEST(Frei0rMapping, NotANumberLeavesTheValue) {
    PF_FixedSliderDef slider;
    memset(&slider, 0, sizeof slider);
    // The cleared struct leaves both minimums at 0, which makes the range 0 to 100 in 16.16. The
    // 123 below is a raw fixed-point value inside it, so it can come back unchanged only as the
    // fallback.
    slider.slider_max = slider.valid_max = 100 << 16;
    EXPECT_EQ(f0r::SliderFromUnit(slider, NAN, 123), 123);
    EXPECT_EQ(f0r::AngleFromUnit(NAN, 45), 45);
    EXPECT_EQ(f0r::CheckboxFromUnit(NAN, 1), 1);
    EXPECT_EQ(f0r::ByteFromUnit(NAN, 9), 9);
    EXPECT_EQ(f0r::PixelsFromUnit(NAN, 48, 5), 5);
    EXPECT_EQ(f0r::ChoiceFromUnit(NAN, 3, 2), 2);
}

// The same table through a filter: the frame it renders equals the module's
// with the expected value.
TEST(Frei0rMapping, ThroughTheFilters) {
    // One input serves all rows, since a render returns a new image and the comparison needs the
    // same source on both sides.
    hz::Image input = ts::Pattern(kWidth, kHeight);
    for (const MappingCase& m : kMappings) {
        SCOPED_TRACE(std::string(m.module) + " " + m.param + " " + std::to_string(m.a));
        std::string filter;
        // The filter's name cannot be derived from the module's: the filter rired, for one, wraps
        // QF_Rivad.AEX. The table is the only link between the two.
        for (const fz::Effect& e : fz::Effects())
            if (std::string(e.module) == m.module) filter = e.filter;
        fz::Filter f(fz::FilterPath(filter));
        ASSERT_EQ(f.init_result, 1);
        // A new instance for each row starts from the defaults, so no value set by an earlier row
        // reaches this frame.
        fz::Instance in(f, kWidth, kHeight);
        ASSERT_NE(in.instance, nullptr);
        f0r_param_info_t info;
        f.param_info(&info, f.Index(m.param));
        // frei0r passes values as untyped pointers, so the setter has to follow the type the
        // filter reports: three floats for a colour, two doubles for a position. Sliders, angles,
        // checkboxes and popups are all handed over as one double.
        if (info.type == F0R_PARAM_COLOR) in.SetColour(m.param, m.a, m.b, m.c);
        else if (info.type == F0R_PARAM_POSITION) in.SetPosition(m.param, m.a, m.b);
        else in.SetDouble(m.param, m.a);
        // Time 0 is frame 0 at whatever rate, so the reference's 25 has no influence on which
        // frame is drawn.
        EXPECT_TRUE(fz::Identical(in.Update(0, input), fz::Reference(m.module, input, 0, 25, {{m.param, m.expected}})));
    }
}

// Looks only for the files, without loading them. The fixed count makes a changed effects table
// fail here, so adding or dropping an effect means changing the number too.
TEST(Frei0rFilters, EveryEffectHasItsFilterAndNoOther) {
    int found = 0;
    for (const fz::Effect& e : fz::Effects()) {
        struct stat st;
        EXPECT_EQ(stat(fz::FilterPath(e.filter).c_str(), &st), 0) << e.filter;
        ++found;
    }
    EXPECT_EQ(found, 19);
}

// Every declared parameter under its own name and order, then the frame
// rate, then a name for every popup; defaults as declared.
TEST(Frei0rFilters, DeclareTheModulesParameters) {
    // Goes through the filter's slots by number and works out from the module's declarations what
    // each must be. Hosts that store parameters by index depend on this order.
    for (const fz::Effect& e : fz::Effects()) {
        SCOPED_TRACE(e.filter);
        ts::LoadedModule module(e.module);
        fz::Filter f(fz::FilterPath(e.filter));
        ASSERT_EQ(f.init_result, 1);
        f0r_plugin_info_t info = f.Info();
        EXPECT_EQ(std::string(info.name), module->effect_name);
        EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
        EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
        EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
        // The version is written out here, so raising the filters' version means changing these
        // two lines.
        EXPECT_EQ(info.major_version, 1);
        EXPECT_EQ(info.minor_version, 12);
        // These point into the module's own list, so the module must outlive them. They keep the
        // declared order, which the extra slots follow.
        std::vector<const hz::ParamInfo*> popups, points;
        for (const hz::ParamInfo& p : module->params) {
            if (p.kind == PF_Param_POPUP) popups.push_back(&p);
            if (p.kind == PF_Param_POINT) points.push_back(&p);
        }
        int declared = static_cast<int>(module->params.size());
        // The first index after the popup names, where the point coordinates begin. With 7
        // declared parameters, 1 popup and 2 points, the frame rate is slot 7, the popup's name
        // slot 8, named is 9, and the coordinates take 9 to 12, giving 13 slots in all.
        int named = declared + 1 + static_cast<int>(popups.size());
        // Fatal, because all the index arithmetic in the loop assumes this layout.
        ASSERT_EQ(info.num_params, named + 2 * static_cast<int>(points.size()));

        fz::Instance in(f, kWidth, kHeight);
        ASSERT_NE(in.instance, nullptr);
        for (int i = 0; i < info.num_params; ++i) {
            f0r_param_info_t pi;
            f.param_info(&pi, i);
            ASSERT_NE(pi.name, nullptr);
            ASSERT_NE(pi.explanation, nullptr);
            EXPECT_GT(strlen(pi.explanation), 0u);
            // The rate sits directly after the declared parameters and has no counterpart in the
            // module, so it is handled before anything looks one up.
            if (i == declared) {
                EXPECT_STREQ(pi.name, "Frame Rate");
                EXPECT_EQ(pi.type, F0R_PARAM_DOUBLE);
                double rate = 0;
                f.get(in.instance, &rate, i);
                // The rate reads back in thousandths, 25 / 1000, which keeps it within 0 to 1 like
                // the other doubles.
                EXPECT_EQ(rate, 0.025);  // 25 frames a second
                continue;
            }
            if (i > declared && i < named) {
                // One is taken off for the frame rate's slot: with 7 declared parameters, slot 8
                // is popup 0.
                const hz::ParamInfo& p = *popups[static_cast<size_t>(i - declared - 1)];
                EXPECT_EQ(std::string(pi.name), f0r::UniqueName(*module, p.index) + " Name");
                EXPECT_EQ(pi.type, F0R_PARAM_STRING);
                // A string is handed back as a pointer and the test does not free it.
                f0r_param_string name = nullptr;
                f.get(in.instance, &name, i);
                ASSERT_NE(name, nullptr);
                // The default counts from 1 and the list of choices from 0.
                EXPECT_EQ(std::string(name), p.choices[static_cast<size_t>(p.def.u.pd.dephault - 1)]);
                continue;
            }
            if (i >= named) {
                // A point's X, then its Y, as doubles.
                const hz::ParamInfo& p = *points[static_cast<size_t>((i - named) / 2)];
                bool across = (i - named) % 2 == 0;
                EXPECT_EQ(std::string(pi.name), f0r::UniqueName(*module, p.index) + (across ? " Across" : " Down"));
                EXPECT_EQ(pi.type, F0R_PARAM_DOUBLE);
                double v = -1;
                f.get(in.instance, &v, i);
                // The module declares a point's default as a percentage in 16.16, so the middle of
                // the frame is 50 x 65536 = 3276800, and the filter's 0.5 x 100 x 65536 matches it
                // exactly.
                EXPECT_EQ(v * 100 * 65536, across ? p.def.u.td.x_dephault : p.def.u.td.y_dephault);
                continue;
            }
            // Below declared, the filter's index is also the position in the module's list.
            const hz::ParamInfo& p = module->params[static_cast<size_t>(i)];
            EXPECT_EQ(std::string(pi.name), f0r::UniqueName(*module, p.index));
            const PF_ParamDef& d = p.def;
            switch (p.kind) {
            case PF_Param_FIX_SLIDER: {
                EXPECT_EQ(pi.type, F0R_PARAM_DOUBLE);
                double v = -1;
                f.get(in.instance, &v, i);
                // The default goes through the inverse mapping, and equality is exact because the
                // filter must arrive at the same double.
                EXPECT_EQ(v, f0r::UnitFromSlider(d.u.fd, d.u.fd.dephault));
                // The explanation gives the real range.
                EXPECT_NE(std::string(pi.explanation).find(hz::FormatFixed(d.u.fd.slider_max)), std::string::npos);
                break;
            }
            case PF_Param_ANGLE: {
                EXPECT_EQ(pi.type, F0R_PARAM_DOUBLE);
                double v = -1;
                f.get(in.instance, &v, i);
                // An angle is stored as degrees in 16.16 and one full turn is 1, so 90 degrees is
                // 5898240 / 23592960 = 0.25.
                EXPECT_EQ(v, d.u.ad.dephault / (360.0 * 65536));
                break;
            }
            case PF_Param_POPUP: {
                EXPECT_EQ(pi.type, F0R_PARAM_DOUBLE);
                double v = -1;
                f.get(in.instance, &v, i);
                // Choices are spread evenly from 0 to 1, so the second of three reads as 0.5.
                EXPECT_EQ(v, f0r::UnitFromChoice(d.u.pd.dephault, d.u.pd.num_choices));
                // Finding the last choice shows that the list in the explanation runs to its end.
                EXPECT_NE(std::string(pi.explanation).find(p.choices.back()), std::string::npos);
                break;
            }
            case PF_Param_CHECKBOX: {
                EXPECT_EQ(pi.type, F0R_PARAM_BOOL);
                double v = -1;
                f.get(in.instance, &v, i);
                EXPECT_EQ(v, d.u.bd.dephault ? 1.0 : 0.0);
                break;
            }
            case PF_Param_COLOR: {
                EXPECT_EQ(pi.type, F0R_PARAM_COLOR);
                f0r_param_color_t c;
                f.get(in.instance, &c, i);
                // Compared as bytes, since a component divided by 255 is seldom exact as a float
                // but rounds back to the byte it came from.
                EXPECT_EQ(f0r::ByteFromUnit(c.r, 0), d.u.cd.dephault.red);
                EXPECT_EQ(f0r::ByteFromUnit(c.g, 0), d.u.cd.dephault.green);
                EXPECT_EQ(f0r::ByteFromUnit(c.b, 0), d.u.cd.dephault.blue);
                break;
            }
            case PF_Param_POINT: {
                EXPECT_EQ(pi.type, F0R_PARAM_POSITION);
                f0r_param_position_t at;
                f.get(in.instance, &at, i);
                EXPECT_EQ(at.x * 100 * 65536, d.u.td.x_dephault);
                EXPECT_EQ(at.y * 100 * 65536, d.u.td.y_dephault);
                break;
            }
            // A parameter kind without a case fails here instead of passing unchecked.
            default: ADD_FAILURE() << "unexpected kind " << p.kind; break;
            }
        }
    }
}

// Compares whole sentences, so any change of wording in the filters has to be made here too. Each
// explanation is checked before the same struct is filled again.
TEST(Frei0rFilters, ExplainTheirParametersInTheirUnits) {
    fz::Filter f(fz::FilterPath("undulor"));
    f0r_param_info_t pi;
    f.param_info(&pi, f.Index("Strength"));
    // The default shows both scales: 28 on -100 to 100 is (28 + 100) / 200 = 0.64.
    EXPECT_STREQ(pi.explanation,
                 "0 to 1 spans -100 to 100; values beyond 0..1 reach on to -10000 to 10000 (default 28 = 0.64)");
    f.param_info(&pi, f.Index("Phase"));
    EXPECT_STREQ(pi.explanation, "0 to 1 turns through 0 to 360 degrees, any number of turns (default 0 degrees = 0)");
    f.param_info(&pi, f.Index("Power Centroid"));
    EXPECT_STREQ(pi.explanation, "a position in the frame, 0 to 1 across and down (default 0.5, 0.5)");
    fz::Filter halftone(fz::FilterPath("rararidar"));
    halftone.param_info(&pi, halftone.Index("Halftone Shape"));
    EXPECT_STREQ(pi.explanation, "0 Dot, 0.5 Line, 1 Square (default Dot)");
}

// Untouched, a filter renders the declared defaults.
TEST(Frei0rFilters, RenderTheDeclaredDefaults) {
    // The empty list of settings makes the reference render from the module's declared defaults,
    // so a filter that starts with any other value differs in pixels.
    hz::Image input = ts::Pattern(kWidth, kHeight);
    for (const fz::Effect& e : fz::Effects()) {
        SCOPED_TRACE(e.filter);
        fz::Filter f(fz::FilterPath(e.filter));
        fz::Instance in(f, kWidth, kHeight);
        ASSERT_NE(in.instance, nullptr);
        EXPECT_TRUE(fz::Identical(in.Update(0, input), fz::Reference(e.module, input, 0, 25, {})));
    }
}

// Blend 0 gives back the very bytes that came in, alpha included.
TEST(Frei0rFilters, BlendZeroIsAByteForByteIdentity) {
    // Calls update on raw frames and not through the image helper, so the comparison covers the
    // exact bytes a host would get back.
    hz::Image input = ts::Pattern(kWidth, kHeight);
    std::vector<uint32_t> frame = fz::ToFrame(input);
    for (const fz::Effect& e : fz::Effects()) {
        SCOPED_TRACE(e.filter);
        fz::Filter f(fz::FilterPath(e.filter));
        fz::Instance in(f, kWidth, kHeight);
        ASSERT_NE(in.instance, nullptr);
        in.SetDouble("Blend", 0);
        // The output starts with a pattern unlike the input, so a filter that returned without
        // writing would fail.
        std::vector<uint32_t> out(frame.size(), 0xDEADBEEF);
        f.update(in.instance, 0, frame.data(), out.data());
        EXPECT_EQ(memcmp(out.data(), frame.data(), frame.size() * 4), 0);
    }
}

// The frame is the time in seconds x the frame rate, 25 unless set.
TEST(Frei0rFilters, TimeTimesTheFrameRateIsTheFrame) {
    // Uses an effect whose picture changes with the frame number, so an equal image shows that the
    // right frame was chosen.
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter f(fz::FilterPath("redureda"));
    fz::Instance in(f, kWidth, kHeight);
    in.SetDouble("Number of Flakes", 0.5);
    fz::Sets flakes = {{"Number of Flakes", "2500"}};
    hz::Image at40 = fz::Reference("QF_Redureda.AEX", input, 40, 25, flakes);
    // 1.6 x 25 = 40, while 1.64 x 25 = 41 below must give another picture. Without that contrast a
    // filter that ignored time would pass.
    EXPECT_TRUE(fz::Identical(in.Update(1.6, input), at40));
    EXPECT_TRUE(fz::Identical(in.Update(40 / 25.0, input), at40));
    EXPECT_FALSE(fz::Identical(in.Update(1.64, input), at40));
    // A rate above 1 is taken directly as frames a second, although it reads back in thousandths.
    in.SetDouble("Frame Rate", 30);
    EXPECT_TRUE(fz::Identical(in.Update(1.0, input), fz::Reference("QF_Redureda.AEX", input, 30, 30, flakes)));
    // Between frames: the nearest.
    EXPECT_TRUE(fz::Identical(in.Update(1.01, input), fz::Reference("QF_Redureda.AEX", input, 30, 30, flakes)));
    // A rate that is no rate is ignored.
    for (double bad : {0.0, -25.0, static_cast<double>(NAN), static_cast<double>(INFINITY)})
        in.SetDouble("Frame Rate", bad);
    // The rate still reads as 30 / 1000, so none of the four bad values replaced the last good
    // one.
    double rate = 0;
    f.get(in.instance, &rate, f.Index("Frame Rate"));
    EXPECT_EQ(rate, 0.03);
    in.SetDouble("Frame Rate", 29.97);
    // 2 x 29.97 = 59.94, which rounds up to frame 60; cutting off the fraction would give 59.
    EXPECT_TRUE(fz::Identical(in.Update(2.0, input), fz::Reference("QF_Redureda.AEX", input, 60, 29.97, flakes)));
    // In 0..1, as hosts that bound every double to it set it: thousands of frames a second.
    in.SetDouble("Frame Rate", 0.05);
    // 0.05 x 1000 is 50 frames a second, so one second is frame 50.
    EXPECT_TRUE(fz::Identical(in.Update(1.0, input), fz::Reference("QF_Redureda.AEX", input, 50, 50, flakes)));
    in.SetDouble("Frame Rate", 0.02997);
    EXPECT_TRUE(fz::Identical(in.Update(2.0, input), fz::Reference("QF_Redureda.AEX", input, 60, 29.97, flakes)));
    f.get(in.instance, &rate, f.Index("Frame Rate"));
    EXPECT_EQ(rate, 29.97 / 1000);
}

// A host that hands no time plays frames in order: the frame after the last.
TEST(Frei0rFilters, WithoutATimeTheFramesAreCounted) {
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter f(fz::FilterPath("redureda"));
    fz::Instance in(f, kWidth, kHeight);
    const double no_time = -9.2233720368547758e18;  // ffmpeg's "no timestamp" as a time
    // An instance that has drawn nothing yet starts at 0 and moves on by one with each update.
    for (int frame : {0, 1, 2}) {
        SCOPED_TRACE(frame);
        EXPECT_TRUE(fz::Identical(in.Update(no_time, input), fz::Reference("QF_Redureda.AEX", input, frame, 25, {})));
    }
    // Counting goes on from the last frame drawn, whether its number came from a time or from the
    // count: 1.6 seconds is frame 40, so the next two are 41 and 42.
    in.Update(1.6, input);
    EXPECT_TRUE(fz::Identical(in.Update(NAN, input), fz::Reference("QF_Redureda.AEX", input, 41, 25, {})));
    EXPECT_TRUE(fz::Identical(in.Update(INFINITY, input), fz::Reference("QF_Redureda.AEX", input, 42, 25, {})));
}

// A popup's step and its name are two slots over one choice, so setting either changes what the
// other reads back.
TEST(Frei0rFilters, PopupsTakeTheirChoicesByName) {
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter f(fz::FilterPath("rararidar"));
    fz::Instance in(f, kWidth, kHeight);
    // Surrounding spaces and letter case are ignored when a name is matched.
    in.SetString("Halftone Shape Name", " square ");
    hz::Image square = fz::Reference("QF_Rararidar.AEX", input, 0, 25, {{"Halftone Shape", "Square"}});
    EXPECT_TRUE(fz::Identical(in.Update(0, input), square));
    double step = -1;
    f.get(in.instance, &step, f.Index("Halftone Shape"));
    EXPECT_EQ(step, 1);
    // An unknown name leaves the choice as it was instead of falling back to the default.
    in.SetString("Halftone Shape Name", "no such shape");
    f0r_param_string name = nullptr;
    f.get(in.instance, &name, f.Index("Halftone Shape Name"));
    EXPECT_STREQ(name, "Square");
    in.SetDouble("Halftone Shape", 0.5);
    f.get(in.instance, &name, f.Index("Halftone Shape Name"));
    EXPECT_STREQ(name, "Line");
}

TEST(Frei0rFilters, PositionsReadBackAsSet) {
    fz::Filter f(fz::FilterPath("cornerax"));
    fz::Instance in(f, kWidth, kHeight);
    // 0.3 of 48 pixels is 14.4, which has no exact 16.16 form, so the filter has to keep the
    // double it was given. Converting back from the module's pixels would not give exactly 0.3.
    in.SetPosition("Lower Right", 0.3, 0.7);
    f0r_param_position_t at;
    f.get(in.instance, &at, f.Index("Lower Right"));
    EXPECT_EQ(at.x, 0.3);
    EXPECT_EQ(at.y, 0.7);
    // A corner that was not set still reads its default, the top right of the frame.
    f.get(in.instance, &at, f.Index("Upper Right"));
    EXPECT_EQ(at.x, 1);
    EXPECT_EQ(at.y, 0);
}

// Hosts without positions (MLT) set a point's Across and Down as doubles; each
// moves only its own coordinate, mapped as the position's.
TEST(Frei0rFilters, PointsTakeEachCoordinateAlone) {
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter f(fz::FilterPath("cornerax"));
    fz::Instance in(f, kWidth, kHeight);
    // The corner starts at the frame's lower right, 48,32. Only x moves, to 0.3 x 48 = 14.4, and y
    // stays at 32.
    in.SetDouble("Lower Right Across", 0.3);
    EXPECT_TRUE(fz::Identical(in.Update(0, input),
                              fz::Reference("QF_Cornerax.AEX", input, 0, 25, {{"Lower Right", "14.4,32"}})));
    in.SetDouble("Lower Right Down", 0.7);
    EXPECT_TRUE(fz::Identical(in.Update(0, input),
                              fz::Reference("QF_Cornerax.AEX", input, 0, 25, {{"Lower Right", "14.4,22.4"}})));
    f0r_param_position_t at;
    f.get(in.instance, &at, f.Index("Lower Right"));
    EXPECT_EQ(at.x, 0.3);
    EXPECT_EQ(at.y, 0.7);
    // The link works the other way too: setting the position changes what the Down slot reads.
    in.SetPosition("Lower Right", 0.5, 0.25);
    double y = -1;
    f.get(in.instance, &y, f.Index("Lower Right Down"));
    EXPECT_EQ(y, 0.25);
}

// A host that hands every slot its value when it starts an instance
// (GStreamer: the position the user set, then the Across and Down doubles
// at their defaults) keeps the point; a double that changes moves it.
TEST(Frei0rFilters, DefaultsHandedAfterAPositionLeaveIt) {
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter f(fz::FilterPath("cornerax"));
    fz::Instance in(f, kWidth, kHeight);
    // 0.25 x 48 = 12 and 0.75 x 32 = 24. The two doubles that follow equal their slots' defaults,
    // so they count as unchanged and must not pull the corner back to 48,32.
    in.SetPosition("Lower Right", 0.25, 0.75);
    in.SetDouble("Lower Right Across", 1);
    in.SetDouble("Lower Right Down", 1);
    EXPECT_TRUE(
        fz::Identical(in.Update(0, input), fz::Reference("QF_Cornerax.AEX", input, 0, 25, {{"Lower Right", "12,24"}})));
    // 0.5 differs from the 1 this slot was handed before, so x becomes 24, while y keeps the 24
    // that came from the position.
    in.SetDouble("Lower Right Across", 0.5);
    EXPECT_TRUE(
        fz::Identical(in.Update(0, input), fz::Reference("QF_Cornerax.AEX", input, 0, 25, {{"Lower Right", "24,24"}})));
    // The position handed again as it was changes nothing either.
    in.SetPosition("Lower Right", 0.25, 0.75);
    EXPECT_TRUE(
        fz::Identical(in.Update(0, input), fz::Reference("QF_Cornerax.AEX", input, 0, 25, {{"Lower Right", "24,24"}})));
}

// The same for a popup set by its step, then handed its name's default.
TEST(Frei0rFilters, ADefaultNameHandedAfterAStepLeavesIt) {
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter f(fz::FilterPath("rired"));
    fz::Instance in(f, kWidth, kHeight);
    // Step 1 is the last of the choices, number 4 in the reference.
    in.SetDouble("Beam Type", 1);
    in.SetString("Beam Type Name", "Pistol");
    EXPECT_TRUE(fz::Identical(in.Update(0, input), fz::Reference("QF_Rivad.AEX", input, 0, 25, {{"Beam Type", "4"}})));
    // A name that differs from the one handed before does take effect and replaces the choice made
    // by the step.
    in.SetString("Beam Type Name", "Thin Rired");
    EXPECT_TRUE(fz::Identical(in.Update(0, input), fz::Reference("QF_Rivad.AEX", input, 0, 25, {{"Beam Type", "3"}})));
}

// A name the module declares twice: the second gets " 2", so that hosts
// that set parameters by name reach both.
TEST(Frei0rFilters, ParametersNamedTwiceAreEachReachedByName) {
    hz::Image input = ts::Pattern(kWidth, kHeight);
    // The declared name goes to the first of the two, and the one with the suffix must come later.
    fz::Filter f(fz::FilterPath("isolinea"));
    int first = f.Index("Countour 2 Color"), second = f.Index("Countour 2 Color 2");
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);
    f0r_param_info_t pi;
    f.param_info(&pi, second);
    EXPECT_EQ(pi.type, F0R_PARAM_COLOR);
    EXPECT_NE(std::string(pi.explanation).find("the second parameter the effect names \"Countour 2 Color\""),
              std::string::npos)
        << pi.explanation;
    fz::Instance in(f, kWidth, kHeight);
    // Red and blue go to different slots, so the frame would differ if both names led to the same
    // one. The reference addresses the parameters by number, 8 and 10, because the module's own
    // name does not tell them apart.
    in.SetColour("Countour 2 Color", 1, 0, 0);
    in.SetColour("Countour 2 Color 2", 0, 0, 1);
    EXPECT_TRUE(fz::Identical(in.Update(0, input),
                              fz::Reference("QF_Isolinea.AEX", input, 0, 25, {{"8", "#FF0000"}, {"10", "#0000FF"}})));
    // Looking up each slot's name must lead back to that slot. Two slots sharing a name could not
    // both pass, which makes this a check that the names are unique.
    for (int i = 0; i < f.Info().num_params; ++i) {
        f.param_info(&pi, i);
        EXPECT_EQ(f.Index(pi.name), i) << pi.name;
    }
}

// Zero in either dimension is refused, and 16383 is the widest frame accepted.
TEST(Frei0rFilters, RefuseFramesTheHostCannotHold) {
    fz::Filter f(fz::FilterPath("pinchex"));
    EXPECT_EQ(f.construct(0, 8), nullptr);
    EXPECT_EQ(f.construct(8, 0), nullptr);
    EXPECT_EQ(f.construct(16384, 8), nullptr);
    // Made without the Instance helper, so it has to be destroyed by hand, and only if it was
    // made, since the check above the call does not stop the test.
    f0r_instance_t wide = f.construct(16383, 8);
    EXPECT_NE(wide, nullptr);
    if (wide) f.destruct(wide);
}

// Hosts may call f0r_init once per filter they create: the module stays
// until the last f0r_deinit.
TEST(Frei0rFilters, StayLoadedUntilTheLastDeinit) {
    // The Filter has already called init once when it was made, so the second init and the deinit
    // leave one outstanding. The parameters and the rendering must still work after that.
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter f(fz::FilterPath("staticor"));
    ASSERT_EQ(f.init(), 1);
    f.deinit();
    EXPECT_EQ(f.Info().num_params, 4);
    fz::Instance in(f, kWidth, kHeight);
    ASSERT_NE(in.instance, nullptr);
    EXPECT_TRUE(fz::Identical(in.Update(0, input), fz::Reference("QF_Staticor.AEX", input, 0, 25, {})));
}

// Somewhere without modules a filter says so and makes no instance; with
// HAZMORA_PLUGINS it finds them there.
TEST(Frei0rFilters, FindTheirModuleBesideThemOrThroughTheEnvironment) {
    // The directory holds nothing but the copied filter, so a search beside it finds no module.
    std::string dir = ts::TempPath("lonely");
    mkdir(dir.c_str(), 0755);
    std::string copy = dir + "/hazmora_staticor.so";
    {
        // The inner scope closes both streams, which writes the copy out in full before it is
        // loaded.
        std::ifstream from(fz::FilterPath("staticor"), std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
    }
    const char* saved = getenv("HAZMORA_PLUGINS");
    // Copied because the pointer from getenv may no longer be valid once the environment changes.
    // The pointer itself then only tells whether the variable was set.
    std::string saved_value = saved ? saved : "";
    unsetenv("HAZMORA_PLUGINS");
    {
        // The scope ends the Filter before the environment is restored and the copy is deleted.
        fz::Filter f(copy);
        // A failed init leaves the library callable: it reports no parameters and gives a null
        // instance instead of crashing the host.
        EXPECT_EQ(f.init_result, 0);
        EXPECT_EQ(f.Info().num_params, 0);
        EXPECT_EQ(f.construct(kWidth, kHeight), nullptr);
        setenv("HAZMORA_PLUGINS", HAZMORA_PLUGIN_DIR, 1);
        // Init can be tried again on the same loaded library, and it reads the variable anew at
        // that moment.
        f.init_result = f.init();
        EXPECT_EQ(f.init_result, 1);
        EXPECT_EQ(f.Info().num_params, 4);
    }
    // Unset and empty are different states, so the variable is removed again if it was not there
    // before.
    if (saved) setenv("HAZMORA_PLUGINS", saved_value.c_str(), 1);
    else unsetenv("HAZMORA_PLUGINS");
    std::remove(copy.c_str());
    rmdir(dir.c_str());
}

// Two effects in one process, their frames interleaved, render as each alone.
TEST(Frei0rInstances, TwoEffectsInOneProcessRenderAsAlone) {
    // Each filter must keep its state to itself, though both share the process and the code they
    // have in common.
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter snow(fz::FilterPath("redureda")), ripple(fz::FilterPath("undulor"));
    fz::Instance a(snow, kWidth, kHeight), b(ripple, kWidth, kHeight);
    a.SetDouble("Number of Flakes", 0.5);
    // 0.75 on -100 to 100 is -100 + 0.75 x 200 = 50.
    b.SetDouble("Strength", 0.75);
    for (int frame = 0; frame < 4; ++frame) {
        double t = frame / 25.0;
        // Both filters draw before either reference is rendered, so their updates follow one
        // another directly, as in a host that stacks effects.
        hz::Image from_a = a.Update(t, input), from_b = b.Update(t, input);
        EXPECT_TRUE(
            fz::Identical(from_a, fz::Reference("QF_Redureda.AEX", input, frame, 25, {{"Number of Flakes", "2500"}})));
        EXPECT_TRUE(fz::Identical(from_b, fz::Reference("QF_Undulor.AEX", input, frame, 25, {{"Strength", "50"}})));
    }
}

// Instances of one effect on several threads at once, with a second effect
// beside them: every frame as rendered alone.
TEST(Frei0rInstances, OneEffectFromSeveralThreadsRendersAsAlone) {
    // Renders everything on one thread first and keeps the frames as the measure for the threaded
    // run, with the same times and settings.
    hz::Image input = ts::Pattern(kWidth, kHeight);
    constexpr int kFrames = 6;
    const double flakes[] = {0.2, 0.5, 0.8};
    std::vector<std::vector<hz::Image>> alone(3);
    {
        // The scope ends this Filter before the threaded run, which loads its own.
        fz::Filter f(fz::FilterPath("redureda"));
        for (int i = 0; i < 3; ++i) {
            fz::Instance in(f, kWidth, kHeight);
            in.SetDouble("Number of Flakes", flakes[i]);
            for (int frame = 0; frame < kFrames; ++frame) alone[i].push_back(in.Update(frame / 25.0, input));
        }
    }
    std::vector<hz::Image> swirl_alone;
    {
        fz::Filter f(fz::FilterPath("whirlix"));
        fz::Instance in(f, kWidth, kHeight);
        for (int frame = 0; frame < kFrames; ++frame) swirl_alone.push_back(in.Update(frame / 25.0, input));
    }
    // Different flake counts must give different pictures; otherwise instances that mixed up their
    // settings would go unnoticed.
    EXPECT_FALSE(fz::Identical(alone[0][3], alone[2][3]));

    fz::Filter snow(fz::FilterPath("redureda")), swirl(fz::FilterPath("whirlix"));
    // Sized before the threads start, so each one appends only to its own inner list and no lock
    // is needed.
    std::vector<std::vector<hz::Image>> together(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            // Made inside the thread, so creating, setting, drawing and destroying instances all
            // overlap with the other threads.
            fz::Instance in(snow, kWidth, kHeight);
            in.SetDouble("Number of Flakes", flakes[i]);
            for (int frame = 0; frame < kFrames; ++frame) together[i].push_back(in.Update(frame / 25.0, input));
        });
    // The fourth thread runs a different effect and writes to the last list.
    threads.emplace_back([&] {
        fz::Instance in(swirl, kWidth, kHeight);
        for (int frame = 0; frame < kFrames; ++frame) together[3].push_back(in.Update(frame / 25.0, input));
    });
    // The results may be read only after the joins, and the comparisons then run on the main
    // thread.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 3; ++i)
        for (int frame = 0; frame < kFrames; ++frame)
            EXPECT_TRUE(fz::Identical(together[i][frame], alone[i][frame])) << "instance " << i << " frame " << frame;
    for (int frame = 0; frame < kFrames; ++frame)
        EXPECT_TRUE(fz::Identical(together[3][frame], swirl_alone[frame])) << "frame " << frame;
}

// One instance handed from thread to thread, as hosts with frame threads do.
TEST(Frei0rInstances, OneInstanceAcrossThreads) {
    // Each thread is joined before the next one starts, so the instance is never used by two at
    // once. What is tested is that its state is not tied to the thread that made it or drew last.
    hz::Image input = ts::Pattern(kWidth, kHeight);
    fz::Filter f(fz::FilterPath("magnetra"));
    fz::Instance in(f, kWidth, kHeight);
    // Sized in advance so that each thread assigns to its own place.
    std::vector<hz::Image> frames(4);
    for (int frame = 0; frame < 4; ++frame) {
        std::thread t([&] { frames[frame] = in.Update(frame / 25.0, input); });
        t.join();
    }
    // The references are rendered after the instance has drawn all its frames, so they do not come
    // between its updates.
    for (int frame = 0; frame < 4; ++frame)
        EXPECT_TRUE(fz::Identical(frames[frame], fz::Reference("QF_Magnetra.AEX", input, frame, 25, {})));
}

// cmake --install puts the filters in lib/frei0r-1 and the modules where
// they find them.
TEST(Frei0rInstall, FiltersFindTheirModulesInAnInstalledPrefix) {
    // Runs a real install of the frei0r component into a temporary directory. Nothing after it
    // means anything without the files, so a failure ends the test and shows the log.
    std::string prefix = ts::TempPath("prefix");
    std::string log;
    ASSERT_EQ(fz::Run({HAZMORA_CMAKE, "--install", HAZMORA_BINARY_DIR, "--prefix", prefix, "--component", "frei0r"}, {},
                      &log),
              0)
        << log;
    const char* saved = getenv("HAZMORA_PLUGINS");
    std::string saved_value = saved ? saved : "";
    // With the variable gone, a filter can succeed only by finding its module from where it was
    // installed.
    unsetenv("HAZMORA_PLUGINS");
    hz::Image input = ts::Pattern(kWidth, kHeight);
    for (const fz::Effect& e : fz::Effects()) {
        SCOPED_TRACE(e.filter);
        struct stat st;
        EXPECT_EQ(stat((prefix + "/lib/hazmora/plugins/" + e.module).c_str(), &st), 0);
        fz::Filter f(prefix + "/lib/frei0r-1/hazmora_" + e.filter + ".so");
        ASSERT_EQ(f.init_result, 1);
        // Every filter is loaded, which already needs its module, but only this one also renders,
        // as a check that an installed module works.
        if (std::string(e.filter) == "rimliner") {
            fz::Instance in(f, kWidth, kHeight);
            EXPECT_TRUE(fz::Identical(in.Update(0, input), fz::Reference(e.module, input, 0, 25, {})));
        }
    }
    // Nothing is needed when the variable was not set before, since it is still unset here.
    if (saved) setenv("HAZMORA_PLUGINS", saved_value.c_str(), 1);
    EXPECT_EQ(fz::Run({"rm", "-rf", prefix}, {}, &log), 0);
}

}  // namespace
