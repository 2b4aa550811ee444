// Presets: written from the defaults, applied with --preset, overridden by
// --set and --key, and refused with one line naming what is wrong.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "preset.h"
#include "support.h"

namespace {

// Drives the command-line program with preset files and checks what it renders or refuses.
// WriteText puts a preset in a temporary file, and Fixture makes a small input picture and turns a
// command line into the picture it renders. Where a test compares looks, it renders one through
// --preset and again as plain options, and expects no differing pixel. The remaining tests compare
// the written defaults byte for byte, count the opens of the preset file, or check the exit code
// and message of a refusal.
std::string WriteText(const std::string& name, const std::string& text) {
    std::string path = ts::TempPath(name);
    std::ofstream(path) << text;
    return path;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Owns the input picture: the constructor writes it and the destructor deletes it, so a Fixture
// must outlive the renders that name its input.
struct Fixture {
    std::string input;
    Fixture() {
        input = ts::TempPath("preset-in.png");
        std::string error;
        EXPECT_TRUE(hz::WriteImage(input, ts::Pattern(40, 30), &error)) << error;
    }
    ~Fixture() { std::remove(input.c_str()); }
    // Renders EFFECT with ARGUMENTS and returns the picture.
    hz::Image Render(const std::string& effect, const std::string& arguments) {
        // One output name serves every render. That works because the picture is read and the file
        // removed before the call returns, so two calls in one DifferingPixels run one after the
        // other without mixing.
        std::string out = ts::TempPath("preset-out.png"), err;
        // EXPECT, because ASSERT needs a function that returns void. The arguments are passed on
        // as they are, so a parameter name with spaces must bring its own quotes.
        EXPECT_EQ(ts::RunCli("render " + effect + " " + input + " " + out + " " + arguments, nullptr, &err), 0)
            << arguments << "\n"
            << err;
        hz::Image image = ts::ReadPicture(out);
        std::remove(out.c_str());
        return image;
    }
};

// The same look given as a preset and as the command line's options renders the same picture.
TEST(Preset, RoundTripsGiveTheCommandLinesPicture) {
    Fixture f;
    std::string defaults = ts::TempPath("defaults.json");
    struct Case {
        std::string effect;
        std::string preset_params;  // inside "params": {...}
        std::string options;        // the same look on the command line
    } cases[] = {
        {"pinchex", "", "--frame 3"},
        {"pinchex", R"("Strength": 55.5, "Squish Centroid": "10,12", "Wrap Around": true, "Phase": 30)",
         "--set Strength=55.5 --set 'Squish Centroid=10,12' --set 'Wrap Around=on' --set Phase=30"},
        {"rararidar", R"("Halftone Shape": "Square", "Dark Color": "#102030", "Offset": "25%,75%")",
         "--set 'Halftone Shape=3' --set 'Dark Color=16,32,48' --set 'Offset=25%,75%'"},
        {"redureda", R"("Wind Amount": [{"frame": 0, "value": -20}, {"frame": 40, "value": 20}])",
         "--frame 40 --key 'Wind Amount@0=-20' --key 'Wind Amount@40=20'"},
        {"isolinea", R"("Countour 2 Color#2": "#112233", "Countour 2 Color#1": "#445566")",
         "--set 'Countour 2 Color#2=#112233' --set 'Countour 2 Color#1=#445566'"},
        {"pinchex",
         R"("Strength": [{"frame": 0, "value": 10, "ease": "ease"}, {"frame": 60, "value": 90}],
            "Blend": [{"frame": 0, "value": 20, "ease": "hold"}, {"frame": 60, "value": 80}])",
         "--frame 40 --key Strength@0=10:ease --key Strength@60=90 --key Blend@0=20:hold --key Blend@60=80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect + " " + c.options);
        // The written defaults render as the defaults do.
        ASSERT_EQ(ts::RunCli("params " + c.effect + " --preset-out " + defaults), 0);
        EXPECT_EQ(
            ts::DifferingPixels(f.Render(c.effect, "--frame 3 --preset " + defaults), f.Render(c.effect, "--frame 3")),
            0);
        std::string look =
            WriteText("look.json", "{\"effect\": \"" + c.effect + "\", \"quality\": \"low\", \"params\": {" +
                                       c.preset_params + "}}");
        // These presets carry no frame, so the preset side gets one on its command line when the
        // options name one. At frame 40 the redureda case sits on its last key, 20, and the held
        // Blend is still 20 because its next key is at 60.
        std::string frame = c.options.find("--frame") == std::string::npos ? "" : " --frame 40";
        EXPECT_EQ(ts::DifferingPixels(f.Render(c.effect, "--preset " + look + frame),
                                      f.Render(c.effect, c.options + " --quality low")),
                  0);
        std::remove(look.c_str());
    }
    std::remove(defaults.c_str());
}

TEST(Preset, WrittenDefaultsListEveryParameterInTheCommandLinesUnits) {
    std::string path = ts::TempPath("rararidar.json");
    ASSERT_EQ(ts::RunCli("params rararidar --preset-out " + path), 0);
    // Compared byte for byte, so key order, spacing, number format and the closing newline all
    // count. The effect's version is part of the text, so a new version number needs a change here
    // too.
    EXPECT_EQ(ts::FileBytes(path),
              "{\n"
              "  \"effect\": \"QF Rararidar\",\n"
              "  \"version\": \"1.12\",\n"
              "  \"quality\": \"high\",\n"
              "  \"params\": {\n"
              "    \"Halftone Shape\": \"Dot\",\n"
              "    \"Offset\": \"50%,50%\",\n"
              "    \"Size\": 6,\n"
              "    \"Angle\": 0,\n"
              "    \"Dark Color\": \"#000000\",\n"
              "    \"Light Color\": \"#FFFFFF\",\n"
              "    \"Blend\": 100\n"
              "  }\n"
              "}\n");
    std::remove(path.c_str());
}

// --set replaces a preset's value, --key its keys, --quality its quality.
TEST(Preset, TheCommandLineOverridesThePreset) {
    Fixture f;
    std::string look = WriteText("override.json", R"({"effect": "QF Redureda", "quality": "low", "params": {
        "Wind Amount": [{"frame": 0, "value": -20}, {"frame": 40, "value": 20}], "Gravity": 9}})");
    // --set turns the keyed parameter into a constant: at frame 40 the preset's keys would give
    // 20, while the reference has 5. Low quality still comes from the preset.
    EXPECT_EQ(ts::DifferingPixels(
                  f.Render("redureda", "--frame 40 --preset " + look + " --set Gravity=2 --set 'Wind Amount=5'"),
                  f.Render("redureda", "--frame 40 --quality low --set Gravity=2 --set 'Wind Amount=5'")),
              0);
    // One --key replaces the whole list instead of joining it: with the keys at 0 and 40 kept,
    // frame 40 would give 20 rather than 7. Gravity stays 9 from the preset.
    EXPECT_EQ(
        ts::DifferingPixels(f.Render("redureda", "--frame 40 --preset " + look + " --key 'Wind Amount@10=7'"),
                            f.Render("redureda", "--frame 40 --quality low --set Gravity=9 --key 'Wind Amount@10=7'")),
        0);
    // Overrides the quality alone, so the preset's keys and Gravity must survive. The reference
    // names no quality and relies on high being the default.
    EXPECT_EQ(ts::DifferingPixels(f.Render("redureda", "--frame 40 --preset " + look + " --quality high"),
                                  f.Render("redureda",
                                           "--frame 40 --set Gravity=9 --key 'Wind Amount@0=-20' "
                                           "--key 'Wind Amount@40=20'")),
              0);
    std::remove(look.c_str());
}

// The preset file is opened once for the whole shot, however many frames and
// workers it has (the kernel counts the opens).
TEST(Preset, TheFileIsReadOnceForTheWholeShot) {
    Fixture f;
    std::string look = WriteText("once.json", R"({"effect": "QF Redureda", "params": {"Gravity": 9}})");
    std::string frames = ts::TempPath("preset-frames");
    std::filesystem::create_directories(frames);
    // Without IN_NONBLOCK the read loop below would wait once the queue is empty, instead of
    // getting an error and ending.
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Added after WriteText and before the run, so the test's own opening of the file is not
    // counted and the program's is.
    ASSERT_GE(inotify_add_watch(watch, look.c_str(), IN_OPEN), 0);
    std::string err;
    EXPECT_EQ(ts::RunCli("render redureda " + f.input + " " + frames + "/out.#.png --frames 0-5 -j 2 --preset " + look,
                         nullptr, &err),
              0)
        << err;
    int opens = 0;
    // Aligned because the events are read in place through inotify_event pointers.
    alignas(inotify_event) char events[4096];
    // One read may return several events, each a header followed by len bytes of name, so the step
    // from one to the next is worked out per event.
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (char* at = events; at < events + n;
             at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
            if (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) ++opens;
    close(watch);
    EXPECT_EQ(opens, 1);
    std::remove(look.c_str());
    std::filesystem::remove_all(frames);
}

// A bad preset is a usage error: exit 2, one line naming the fault, nothing written.
TEST(Preset, BadPresetsAreRefusedWithOneLine) {
    Fixture f;
    // The second field is a fragment of the message, so the wording around it may change. The last
    // text nests 100000 lists where the message allows 64, and must end in the same ordinary
    // refusal as the others.
    struct Case {
        std::string text;
        std::string says;
    } cases[] = {
        {R"({"effect": "QF Whirlix", "params": {}})", "is a preset for \"QF Whirlix\", not \"QF Pinchex\""},
        {R"({"effect": "pinchex", "params": {"Strenght": 3}})", "\"QF Pinchex\" has no parameter \"Strenght\""},
        {R"({"effect": "pinchex", "params": {"1": 3}})", "has no parameter \"1\""},
        {R"({"effect": "pinchex", "params": {"Strength": 5000}})", "\"Strength\" must lie from 0.1 to 1000"},
        {R"({"effect": "pinchex", "params": {"Wrap Around": "maybe"}})", "\"Wrap Around\" is a checkbox"},
        {R"({"effect": "pinchex", "params": {"Blend": [{"frame": 0}]}})", "the keys of \"Blend\" must be a list"},
        {R"({"effect": "pinchex", "params": {"Blend": 5, "blend": 6}})", "\"blend\" is given twice"},
        {R"({"effect": "pinchex", "params": {"Blend": [{"frame": 0, "value": 5, "ease": "bounce"}]}})",
         "the keys of \"Blend\" must be a list"},
        {R"({"effect": "pinchex", "quality": "best"})", "\"quality\" must be \"high\" or \"low\""},
        {R"({"effect": "pinchex", "colour": 1})", "unknown key \"colour\""},
        {R"({"params": {}})", "no \"effect\" named"},
        {R"({"effect": "pinchex", )", "is not a preset"},
        {R"({"effect": "pinchex", "params": {"Blend": )" + std::string(100000, '[') + std::string(100000, ']') +
             R"(, "Strength": 3}})",
         "is not a preset (nested more than 64 deep)"},
    };
    // A refused render creates no output, so one name serves all the cases and is not removed
    // between them.
    std::string out = ts::TempPath("refused.png");
    for (const Case& c : cases) {
        std::string look = WriteText("bad.json", c.text), err;
        EXPECT_EQ(ts::RunCli("render pinchex " + f.input + " " + out + " --preset " + look, nullptr, &err), 2)
            << c.text;
        EXPECT_NE(err.find(look), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.text << "\n" << err;
        // Exactly one newline means the whole message is a single line, with no usage text after
        // it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(Exists(out));
        std::remove(look.c_str());
    }
    std::string err;
    // This path was not written by the test: a missing preset file must give the same exit code 2
    // as a malformed one.
    EXPECT_EQ(
        ts::RunCli("render pinchex " + f.input + " " + out + " --preset " + ts::TempPath("none.json"), nullptr, &err),
        2);
    EXPECT_NE(err.find("cannot read preset"), std::string::npos) << err;
}

}  // namespace
