// The frame every module shares, driven through a real module: the command
// table, global setup, the dialog gate, the About lines, the declaration rules,
// the PiPL, the exported symbols and the runtime generator's per-thread state.
#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "param_table.h"
#include "pipl.h"
#include "support.h"

namespace {

// Drives built effect modules from the host's side: sends commands, hands over broken records,
// renders on several threads and reads the module file itself. Command tests look at the report
// that hz::SendCommand returns, while the null-record test calls the entry point directly with
// records it builds by hand. Tests of the dialog gate go through FreshModule, since the gate is
// state inside the loaded module and would otherwise depend on which test ran before. The threaded
// tests render a reference first, give each thread its own result slot and compare after the
// joins. The parameter table rules are checked by the compiler, so breaking one stops the build.
const char* kModule = "QF_Redureda.AEX";

// A private copy of the module, so that its module-wide state (the dialog
// gate) starts fresh whatever other tests have done.
struct FreshModule {
    // Path of the copied file, kept so that the destructor can delete it.
    std::string path;
    hz::Module module;
    // The tag becomes part of the file name, so fixtures that may exist side by side need
    // different tags. A load error is recorded with EXPECT, because ASSERT returns from the
    // function and cannot be used in a constructor.
    explicit FreshModule(const std::string& tag) {
        path = ts::TempPath(tag + "-QF_Redureda.AEX");
        ts::CopyModuleFile(kModule, path);
        std::string error = hz::LoadModule(path, &module);
        EXPECT_EQ(error, "");
    }
    ~FreshModule() {
        // Unloading comes first, so the file is still in place for as long as the module is in
        // use.
        hz::UnloadModule(&module);
        std::remove(path.c_str());
    }
};

// The dialog shows its text through the return message, so an empty message means that the dialog
// was swallowed.
bool AboutShown(const hz::CallReport& r) { return !r.return_msg.empty(); }

TEST(Frame, GlobalSetupAddsTheSuiteFlagsAndVersion) {
    ts::LoadedModule m(kModule);
    hz::CallReport r = hz::SendCommand(*m, PF_Cmd_GLOBAL_SETUP, hz::HostFaults(), 0x08);
    EXPECT_EQ(r.err, 0);
    // A Linux module also renders 16-bit worlds (deep colour aware, bit 25),
    // and reports the second set: SmartFX (bit 10), float (12), flattened
    // sequence data (23) and many threads (27).
    EXPECT_EQ(r.out_flags, 0x060085F7 | 0x08);
    EXPECT_EQ(r.out_flags2, 0x08801400);
    EXPECT_EQ(r.my_version, 0x000E0000u);
}

// The effects keep no sequence data: its flat copy is none, and the command succeeds.
TEST(Frame, FlattenedSequenceDataIsNone) {
    ts::LoadedModule m(kModule);
    hz::CallReport r = hz::SendCommand(*m, PF_Cmd_GET_FLATTENED_SEQUENCE_DATA);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.out_flags2, 0);
}

TEST(Frame, CommandsWithNothingToDoReturn0AndChangeNothing) {
    ts::LoadedModule m(kModule);
    // Besides known command numbers the list has 1000, -1 and -100, so a number outside the
    // command table must be ignored just as quietly.
    for (PF_Cmd cmd : {2, 3, 5, 6, 7, 8, 10, 12, 13, 15, 16, 1000, -1, -100}) {
        // Starting from 0x10 makes both mistakes visible: a command that clears the flags gives 0,
        // and one that adds the suite flags gives more than 0x10.
        hz::CallReport r = hz::SendCommand(*m, cmd, hz::HostFaults(), 0x10);
        EXPECT_EQ(r.err, 0) << cmd;
        EXPECT_EQ(r.out_flags, 0x10) << cmd;
        EXPECT_EQ(r.num_params, 0) << cmd;
        EXPECT_EQ(r.my_version, 0u) << cmd;
        EXPECT_EQ(r.return_msg, "") << cmd;
        EXPECT_EQ(r.worlds_created, 0) << cmd;
    }
}

// A host that hands over a null record, table or world gets the host's error
// back from the command, and nothing is written through the null pointer.
TEST(Frame, NullRecordsFromTheHostAreRefusedWithAnError) {
    ts::LoadedModule m("QF_Pinchex.AEX");
    hz::Session* session = hz::OpenSession(hz::HostFaults());
    PF_InData in_data = hz::SessionInData(session);
    PF_OutData out_data;
    // Zeroed so that the checks of num_params and out_flags at the end can tell whether a refused
    // call wrote anything.
    memset(&out_data, 0, sizeof out_data);
    hz::OwnedWorld input, output;
    hz::MakeWorld(&input, 4, 3, 0);
    hz::MakeWorld(&output, 4, 3, 0);
    // Slot 0 is the input layer and declared parameter i sits in slot i, hence one more value than
    // the module declares and the i - 1 in the loop below.
    std::vector<PF_ParamDef> values(m->params.size() + 1);
    memset(values.data(), 0, values.size() * sizeof(PF_ParamDef));
    values[0].u.ld = input.world;
    for (size_t i = 1; i < values.size(); ++i) values[i] = hz::DefaultValue(m->params[i - 1], 4, 3);
    // The entry point takes an array of pointers. They point into values, which must not grow from
    // here on, or they would dangle.
    std::vector<PF_ParamDef*> params;
    for (PF_ParamDef& v : values) params.push_back(&v);

    // A missing record, parameter array, world or pixel pointer gives PF_Err_BAD_CALLBACK_PARAM. A
    // missing callback table or function, tried further down, gives PF_Err_INVALID_CALLBACK.
    EXPECT_EQ(m->entry(PF_Cmd_GLOBAL_SETUP, &in_data, nullptr, nullptr, nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(m->entry(PF_Cmd_PARAMS_SETUP, &in_data, nullptr, nullptr, nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(m->entry(PF_Cmd_RENDER, nullptr, &out_data, params.data(), &output.world, nullptr),
              PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(m->entry(PF_Cmd_RENDER, &in_data, &out_data, params.data(), nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(m->entry(PF_Cmd_RENDER, &in_data, &out_data, nullptr, &output.world, nullptr), PF_Err_BAD_CALLBACK_PARAM);
    // Changes a copy of the world record, so output keeps its pixel pointer for the calls that
    // follow and for its own release.
    PF_EffectWorld no_pixels = output.world;
    no_pixels.data = nullptr;
    EXPECT_EQ(m->entry(PF_Cmd_RENDER, &in_data, &out_data, params.data(), &no_pixels, nullptr),
              PF_Err_BAD_CALLBACK_PARAM);

    PF_InData no_utils = in_data;
    no_utils.utils = nullptr;
    EXPECT_EQ(m->entry(PF_Cmd_PARAMS_SETUP, &no_utils, &out_data, nullptr, nullptr, nullptr), PF_Err_INVALID_CALLBACK);
    EXPECT_EQ(m->entry(PF_Cmd_RENDER, &no_utils, &out_data, params.data(), &output.world, nullptr),
              PF_Err_INVALID_CALLBACK);
    // The interaction callbacks are held by value inside PF_InData, so copying the record is
    // enough to change one of them without touching the session's.
    PF_InData no_add_param = in_data;
    no_add_param.inter.add_param = nullptr;
    EXPECT_EQ(m->entry(PF_Cmd_PARAMS_SETUP, &no_add_param, &out_data, nullptr, nullptr, nullptr),
              PF_Err_INVALID_CALLBACK);
    // The utility callbacks are reached through a pointer, so the table itself is copied too.
    // Clearing copy through in_data.utils would change the table that in_data still refers to.
    PF_UtilCallbacks partial = *in_data.utils;
    partial.copy = nullptr;
    PF_InData no_copy = in_data;
    no_copy.utils = &partial;
    EXPECT_EQ(m->entry(PF_Cmd_RENDER, &no_copy, &out_data, params.data(), &output.world, nullptr),
              PF_Err_INVALID_CALLBACK);
    EXPECT_EQ(out_data.num_params, 0);
    EXPECT_EQ(out_data.out_flags, 0);
    // Closed after the last call that uses its callbacks. The count shows that no refused command
    // left behind a world it had asked the host for.
    EXPECT_EQ(hz::CloseSession(session).worlds_leaked, 0);
}

TEST(Frame, AboutGivesTheTwoLinesWithTheBuildStamp) {
    ts::LoadedModule m(kModule);
    hz::CallReport r = hz::SendCommand(*m, PF_Cmd_ABOUT);
    EXPECT_EQ(r.err, 0);
    std::regex form(
        "QF Redureda \\(Hazmora\\) version:1\\.12 Linux \n"
        "Built: [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [A-Z][a-z][a-z] [ 0-3][0-9] [0-9]{4}  \n");
    EXPECT_TRUE(std::regex_match(r.return_msg, form)) << r.return_msg;
}

TEST(Frame, FirstDialogBeforeAnyRenderIsSwallowed) {
    FreshModule m("gate");
    // This call must be the first one: it is swallowed and opens the gate, so the second and third
    // dialogs are shown.
    EXPECT_FALSE(AboutShown(hz::SendCommand(m.module, PF_Cmd_DO_DIALOG)));
    hz::CallReport second = hz::SendCommand(m.module, PF_Cmd_DO_DIALOG);
    EXPECT_EQ(second.err, 0);
    EXPECT_TRUE(AboutShown(second));
    EXPECT_TRUE(AboutShown(hz::SendCommand(m.module, PF_Cmd_DO_DIALOG)));
}

TEST(Frame, AnyRenderEvenAFailedOneOpensTheGate) {
    FreshModule m("gate-render");
    hz::Image input = ts::Solid(4, 4, PF_Pixel{255, 1, 2, 3});
    hz::RenderRequest request = ts::Request(m.module);
    // Refuses the first call of the host's copy callback, which makes the render fail with the
    // error given here.
    request.faults.refusals = {{"copy", 1, PF_Err_OUT_OF_MEMORY}};
    EXPECT_EQ(ts::Render(m.module, input, request, nullptr).err, PF_Err_OUT_OF_MEMORY);
    // This is the first dialog this copy of the module gets, and it is shown. Without the failed
    // render before it, it would be swallowed as in the test above.
    EXPECT_TRUE(AboutShown(hz::SendCommand(m.module, PF_Cmd_DO_DIALOG)));
}

TEST(Frame, DeclarationFollowsTheRules) {
    ts::LoadedModule m(kModule);
    ASSERT_EQ(m->params.size(), 11u);
    // The count a module reports includes the input layer, so 11 declared parameters give 12.
    EXPECT_EQ(m->num_params, 12);
    const hz::ParamInfo& flakes = m->params[0];
    EXPECT_EQ(flakes.name, "Number of Flakes");
    EXPECT_EQ(flakes.kind, PF_Param_FIX_SLIDER);
    const PF_FixedSliderDef& fd = flakes.def.u.fd;
    // Slider fields are 16.16 fixed point: 100 << 16 is 6553600 and stands for 100. The largest
    // one here, 30000 << 16 = 1966080000, still fits a signed 32-bit integer.
    EXPECT_EQ(fd.value, 100 << 16);
    EXPECT_EQ(fd.dephault, 100 << 16);
    EXPECT_EQ(fd.valid_min, 0);
    EXPECT_EQ(fd.valid_max, 30000 << 16);
    EXPECT_EQ(fd.slider_max, 5000 << 16);
    EXPECT_EQ(fd.precision, 1);
    EXPECT_EQ(fd.display_flags, 0);
    // Every field the table does not name is zero.
    for (const hz::ParamInfo& p : m->params) {
        EXPECT_EQ(p.def.uu.id, 0) << p.name;
        EXPECT_EQ(p.def.ui_flags, 0) << p.name;
        EXPECT_EQ(p.def.ui_width, 0) << p.name;
        EXPECT_EQ(p.def.ui_height, 0) << p.name;
        EXPECT_EQ(p.def.flags, 0) << p.name;
        // The value texts belong to the slider member of the union, so they are read for sliders
        // alone. In another kind the same bytes hold other fields.
        if (p.kind == PF_Param_FIX_SLIDER) {
            EXPECT_EQ(p.def.u.fd.value_str[0], 0) << p.name;
            EXPECT_EQ(p.def.u.fd.value_desc[0], 0) << p.name;
        }
    }
    // This vector has no entry for the input layer, so index 5 is the parameter that the host
    // knows as number 6.
    const hz::ParamInfo& colour = m->params[5];
    EXPECT_EQ(colour.kind, PF_Param_COLOR);
    // PF_Pixel begins with alpha, so this is white with an alpha of 0.
    EXPECT_EQ(colour.def.u.cd.dephault, (PF_Pixel{0, 255, 255, 255}));
    const hz::ParamInfo& brighten = m->params[8];
    EXPECT_EQ(brighten.kind, PF_Param_CHECKBOX);
    EXPECT_EQ(brighten.checkbox_label, "Do Brighten");
    EXPECT_EQ(brighten.def.u.bd.dephault, 0);
}

TEST(Frame, FailedAddParamEndsTheDeclaration) {
    ts::LoadedModule m(kModule);
    hz::HostFaults faults;
    // The number counts calls from 1: two parameters are accepted and the third is refused.
    faults.refusals = {{"add_param", 3, PF_Err_OUT_OF_MEMORY}};
    std::vector<hz::ParamInfo> declared;
    hz::CallReport r = hz::DeclareParams(*m, faults, &declared);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(declared.size(), 2u);
    // Exactly three calls means that the module stopped at the refusal and did not try the
    // parameters after it.
    EXPECT_EQ(r.calls["add_param"], 3);
    EXPECT_EQ(r.num_params, 0) << "num_params is left as it was";
}

// The check every effect's table passes at compile time, given tables out of
// step with their enums.
TEST(Frame, ParamTableCheckRefusesATableOutOfStepWithItsEnum) {
    // Indices run from 1, because 0 is the input layer. The second argument of ParamTableMatches
    // counts that layer too, so three entries match 4.
    constexpr ParamSpec in_order[] = {SliderParam(1, "Amount", SliderSpec{}),
                                      CheckboxParam(2, "Wrap", CheckboxSpec{false, "Yes"}),
                                      PopupParam(3, "Shape", PopupSpec{"Dot|Line|Square", "Line"})};
    static_assert(ParamTableMatches(in_order, 4));
    static_assert(!ParamTableMatches(in_order, 5), "an index without an entry");
    static_assert(!ParamTableMatches(in_order, 3), "an entry without an index");
    // Both indices are present, but the order is wrong. The entry at position i must carry index i
    // + 1.
    constexpr ParamSpec swapped[] = {CheckboxParam(2, "Wrap", CheckboxSpec{false, "Yes"}),
                                     SliderParam(1, "Amount", SliderSpec{})};
    static_assert(!ParamTableMatches(swapped, 3));
    // A checkbox without a label is refused.
    constexpr ParamSpec no_label[] = {CheckboxParam(1, "Wrap", CheckboxSpec{})};
    static_assert(!ParamTableMatches(no_label, 2));
    // The default must equal a whole choice. "Lin" is merely the start of "Line", so it does not
    // count.
    constexpr ParamSpec unknown_choice[] = {PopupParam(1, "Shape", PopupSpec{"Dot|Line", "Lin"})};
    static_assert(!ParamTableMatches(unknown_choice, 2));
    // A table entry of the layer kind is refused, even though its index and name are in order.
    constexpr ParamSpec no_kind[] = {ParamSpec{1, PF_Param_LAYER, "Layer"}};
    static_assert(!ParamTableMatches(no_kind, 2));
    // The record's name holds 31 characters and the terminator.
    constexpr ParamSpec longest[] = {SliderParam(1, "A name of thirty-one characters", SliderSpec{})};
    static_assert(ParamTableMatches(longest, 2));
    constexpr ParamSpec too_long[] = {SliderParam(1, "A name of thirty-two characters!", SliderSpec{})};
    static_assert(!ParamTableMatches(too_long, 2));
    static_assert(ChoiceCount("Dot|Line|Square") == 3 && ChoiceCount("Dot") == 1);
    // Choices are numbered from 1, which leaves 0 free to mean that the text is not a choice, as
    // the next two checks use it.
    static_assert(ChoiceNumber("Dot|Line|Square", "Dot") == 1 && ChoiceNumber("Dot|Line|Square", "Square") == 3);
    static_assert(ChoiceNumber("Dot|Line", "Dot|") == 0 && ChoiceNumber("Dot|Line", "Lines") == 0);
    // The checks above ran while compiling, so reaching this point is the whole result at run
    // time.
    SUCCEED();
}

// Each reader takes a parameter of its own kind only, as its table declares
// it: reading a slider from an angle does not compile.
template <typename P>
concept ReadsAsSlider = requires(P p) {
    SliderValue(p);
};
template <typename P>
concept ReadsAsAngle = requires(P p) {
    AngleDegrees(p);
};
constexpr ParamSpec kReadTable[] = {SliderParam(1, "Amount", SliderSpec{}), AngleParam(2, "Phase", AngleSpec{})};

TEST(Frame, ReadersTakeOnlyTheKindTheTableDeclares) {
    static_assert(DeclaredKind(kReadTable, 1) == PF_Param_FIX_SLIDER && DeclaredKind(kReadTable, 2) == PF_Param_ANGLE);
    using Amount = decltype(ParamOf<kReadTable, 1>(nullptr));
    using Phase = decltype(ParamOf<kReadTable, 2>(nullptr));
    static_assert(ReadsAsSlider<Amount> && !ReadsAsSlider<Phase>, "a slider reader refuses an angle");
    static_assert(ReadsAsAngle<Phase> && !ReadsAsAngle<Amount>, "an angle reader refuses a slider");
    PF_ParamDef amount{}, phase{};
    amount.u.fd.value = 3 << 16;
    phase.u.ad.value = 45 << 16;
    PF_ParamDef* params[] = {nullptr, &amount, &phase};
    EXPECT_EQ(SliderValue(ParamOf<kReadTable, 1>(params)), 3.0);
    EXPECT_EQ(AngleDegrees(ParamOf<kReadTable, 2>(params)), 45.0);
}

TEST(Frame, ModuleExportsOnlyItsEntryPoint) {
    void* handle = dlopen(ts::PluginPath(kModule).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(dlsym(handle, "main"), nullptr);
    // Mangled names of Render, ParamsSetup and the runtime's rand and srand, plus a plain
    // constant. When a signature changes, its string here must follow, because a name that does
    // not exist is not found either.
    for (const char* hidden : {"_Z6RenderP9PF_InDataP10PF_OutDataPP11PF_ParamDefP11PF_LayerDef",
                               "_Z11ParamsSetupP9PF_InDataP10PF_OutDataPP11PF_ParamDefP11PF_LayerDef", "kEffectName",
                               "_ZN7runtime4randEv", "_ZN7runtime5srandEj"})
        EXPECT_EQ(dlsym(handle, hidden), nullptr) << hidden;
    dlclose(handle);
}

TEST(Frame, PiPLDescribesTheModule) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(hz::ReadModulePiPL(ts::PluginPath(kModule), &bytes, &error)) << error;
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0);
    std::vector<PiPLProperty> props;
    ASSERT_TRUE(ParsePiPL(bytes.data(), bytes.size(), &props));
    ASSERT_EQ(props.size(), 12u);
    // A Linux module has the current 64-bit records: the entry point under
    // the 64-bit key, API version 13.28, and both sets of out flags.
    const char* keys[] = {"kind", "name", "catg", "8664", "ePVR", "eSVR",
                          "eVER", "eINF", "eGLO", "eGL2", "eMNA", "aeFL"};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(props[i].vendor, "8BIM");
        EXPECT_EQ(props[i].key, keys[i]);
        EXPECT_EQ(props[i].id, 0u);
    }
    EXPECT_EQ(props[0].data, (std::vector<uint8_t>{'T', 'K', 'F', 'e'}));
    EXPECT_EQ(PiPLCountedString(props[1]), "QF Redureda");
    EXPECT_EQ(props[1].data.size(), 12u) << "count byte, 11 characters, padded to 12";
    EXPECT_EQ(PiPLCountedString(props[2]), "Vantorix Hazmora");
    EXPECT_EQ(props[2].data.size(), 20u);
    EXPECT_EQ(props[3].data, (std::vector<uint8_t>{'m', 'a', 'i', 'n', 0, 0, 0, 0}));
    EXPECT_EQ(props[4].data, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(props[5].data, (std::vector<uint8_t>{13, 0, 28, 0}));
    // The version a host announces to the module for the records the module was built with.
    EXPECT_EQ(props[5].data, (std::vector<uint8_t>{PF_SPEC_VERSION_MAJOR, 0, PF_SPEC_VERSION_MINOR, 0}));
    EXPECT_EQ(props[6].data, (std::vector<uint8_t>{0x00, 0x00, 0x0E, 0x00}));
    EXPECT_EQ(props[7].data, (std::vector<uint8_t>{0, 0})) << "length 2, padding not counted";
    EXPECT_EQ(props[8].data, (std::vector<uint8_t>{0xF7, 0x85, 0x00, 0x06}));
    // SmartFX (bit 10), float (12), flattened sequence data (23), many threads (27).
    EXPECT_EQ(props[9].data, (std::vector<uint8_t>{0x00, 0x14, 0x80, 0x08}));
    EXPECT_EQ(PiPLCountedString(props[10]), "QF Redureda");
    EXPECT_EQ(props[11].data, (std::vector<uint8_t>{0, 0, 0, 0}));
    // The vendor code is a little-endian four-character code: its bytes read "MIB8".
    EXPECT_EQ(std::string(bytes.begin() + 10, bytes.begin() + 14), "MIB8");
    // A 13-byte counted string has length 16.
    std::vector<uint8_t> twelve = BuildPiPL("QF Abcdefghi", PiPLTarget::kLinux);
    ASSERT_TRUE(ParsePiPL(twelve.data(), twelve.size(), &props));
    EXPECT_EQ(props[1].data.size(), 16u);
}

// Each kind of module names the entry point under its platform's key, the
// API version of the records it implements and its out flags: the 32-bit
// kind the classic set alone, the current generation's kinds deep colour
// and the second set too. The other properties are the same bytes for all three.
TEST(Frame, PiPLFollowsTheKindOfModule) {
    struct Case {
        const char* name;
        const char* entry_key;
        std::vector<uint8_t> api_version;
        std::vector<uint8_t> out_flags;
        std::vector<uint8_t> out_flags2;  // empty: no eGL2
    };
    const Case cases[] = {
        {"win32", "wx86", {11, 0, 0, 0}, {0xF7, 0x85, 0x00, 0x04}, {}},
        {"win64", "8664", {13, 0, 28, 0}, {0xF7, 0x85, 0x00, 0x06}, {0x00, 0x14, 0x80, 0x08}},
        {"linux", "8664", {13, 0, 28, 0}, {0xF7, 0x85, 0x00, 0x06}, {0x00, 0x14, 0x80, 0x08}},
    };
    std::vector<uint8_t> linux_bytes = BuildPiPL("QF Redureda", PiPLTarget::kLinux);
    std::vector<PiPLProperty> linux_props;
    ASSERT_TRUE(ParsePiPL(linux_bytes.data(), linux_bytes.size(), &linux_props));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PiPLTarget target;
        ASSERT_TRUE(PiPLTargetFromName(c.name, &target));
        std::vector<uint8_t> bytes = BuildPiPL("QF Redureda", target);
        std::vector<PiPLProperty> props;
        ASSERT_TRUE(ParsePiPL(bytes.data(), bytes.size(), &props));
        const size_t tail = c.out_flags2.empty() ? 9 : 10;  // where eMNA stands
        ASSERT_EQ(props.size(), tail + 2);
        EXPECT_EQ(props[3].key, c.entry_key);
        EXPECT_EQ(props[3].data, (std::vector<uint8_t>{'m', 'a', 'i', 'n', 0, 0, 0, 0}));
        EXPECT_EQ(props[5].key, "eSVR");
        EXPECT_EQ(props[5].data, c.api_version);
        EXPECT_EQ(props[8].key, "eGLO");
        EXPECT_EQ(props[8].data, c.out_flags);
        if (!c.out_flags2.empty()) {
            EXPECT_EQ(props[9].key, "eGL2");
            EXPECT_EQ(props[9].data, c.out_flags2);
        }
        for (size_t i : {0, 1, 2, 4, 6, 7}) {
            EXPECT_EQ(props[i].key, linux_props[i].key);
            EXPECT_EQ(props[i].data, linux_props[i].data) << props[i].key;
        }
        for (size_t i : {tail, tail + 1}) {
            EXPECT_EQ(props[i].key, linux_props[i + 10 - tail].key);
            EXPECT_EQ(props[i].data, linux_props[i + 10 - tail].data) << props[i].key;
        }
    }
    PiPLTarget target;
    EXPECT_FALSE(PiPLTargetFromName("win16", &target));
    EXPECT_FALSE(PiPLTargetFromName("", &target));
}

// The generator's state belongs to the calling thread: renders on several
// threads at once give what one render alone gives.
TEST(Frame, GeneratorStateIsPerThread) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(40, 30);
    hz::RenderRequest request = ts::Request(*m);
    request.frame = 3;
    hz::Image alone;
    // Rendered before any thread starts, so nothing can disturb the reference.
    ASSERT_EQ(ts::Render(*m, input, request, &alone).err, 0);
    // Sized in advance: each thread writes its own element, and the vector does not move while
    // they run.
    std::vector<hz::Image> outputs(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Five renders per thread make it likely that the threads overlap. The image of the
            // last round is the one compared.
            for (int n = 0; n < 5; ++n) hz::RenderFrame(*m, input, request, &outputs[t]);
        });
    for (std::thread& t : threads) t.join();
    for (const hz::Image& out : outputs) EXPECT_EQ(ts::DifferingPixels(out, alone), 0);
}

}  // namespace

namespace {

// The undefined symbols of an ELF shared object's dynamic symbol table.
std::vector<std::string> UndefinedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    // A file that cannot be opened reads as empty and also ends here, with no names.
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        // Only the dynamic symbol table matters, since it lists what the loader must resolve.
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        // The sh_link field of a symbol table is the index of the section that holds its names.
        const char* strings = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
        // The section size divided by the entry size gives the number of symbols. Entry 0 of an
        // ELF symbol table is an unnamed, undefined placeholder, which the test for st_name skips.
        for (size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s)
            if (symbols[s].st_shndx == SHN_UNDEF && symbols[s].st_name != 0)
                names.push_back(strings + symbols[s].st_name);
    }
    return names;
}

// Modules loaded and unloaded again and again, from two threads at once, each
// drawing from the generator before it goes: nothing a module leaves in a
// thread (its generator state) may outlive it. Under the sanitizer build the
// leak check at the end of the process walks every thread's blocks, and a
// block of an unloaded module made it fault.
TEST(Frame, ModulesLoadedAndUnloadedOnTwoThreadsLeaveNothingBehind) {
    // No module asks for dynamic TLS blocks: its generator state is static TLS.
    for (const char* file : {"QF_Staticor.AEX", "QF_Redureda.AEX"})
        for (const std::string& symbol : UndefinedDynamicSymbols(ts::PluginPath(file)))
            EXPECT_NE(symbol, "__tls_get_addr") << file;
    hz::Image input = ts::Pattern(9, 6);
    hz::Image expected;
    {
        ts::LoadedModule m("QF_Staticor.AEX");
        ASSERT_EQ(ts::Render(*m, input, ts::Request(*m), &expected).err, 0);
    }
    std::vector<int> differing(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                std::string path =
                    ts::TempPath("unload-" + std::to_string(t) + "-" + std::to_string(round) + "-QF_Staticor.AEX");
                ts::CopyModuleFile("QF_Staticor.AEX", path);
                hz::Module module;
                if (!hz::LoadModule(path, &module).empty()) {
                    differing[t] += 1000;
                } else {
                    hz::Image out;
                    hz::RenderFrame(module, input, ts::Request(module), &out);
                    differing[t] += ts::DifferingPixels(out, expected);
                    hz::UnloadModule(&module);
                }
                std::remove(path.c_str());
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(differing, std::vector<int>(2, 0));
}

}  // namespace
