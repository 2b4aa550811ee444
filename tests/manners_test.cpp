// How the command line explains itself: one line and its exit code for each
// bad command line, suggestions for typos, machine-readable listings,
// parameters that share a name, warnings, module file names, the version,
// and an installed prefix that works on its own.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "exit_codes.h"
#include "support.h"

namespace {

// Runs the hazmora command line on small pictures and judges it from outside: by exit code, by the
// text on stdout and stderr, and by the files that exist afterwards. Most checks go through
// ts::RunCli, while the install test starts the freshly installed binary through std::system. The
// tests share no variables, but they do share the temporary folder, so each one uses file names of
// its own and removes its inputs at the end. Exists reports a path as absent whenever stat fails,
// for whatever reason.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes an 8 by 8 test picture and returns its path; the caller removes the file. Names must
// differ between tests, or one test would overwrite or delete another's input.
std::string Picture(const std::string& name) { return ts::TempPicture(name, ts::Pattern(8, 8)); }

TEST(Manners, EveryBadCommandLineGivesOneLineAndItsExitCode) {
    std::string in = Picture("manners-in.png");
    std::string out = ts::TempPath("manners-out.png");
    std::string text = ts::TempPath("manners-text.png");
    std::ofstream(text) << "hello";
    // One row per bad command line: the arguments, the exit code, and a fragment that stderr must
    // contain. A fragment is matched anywhere in the text, so one message can have several rows:
    // "lst" appears twice, once for its suggestion and once for naming the unknown subcommand, and
    // both fragments must stand in the same single line.
    struct Case {
        std::string arguments;
        int code;
        std::string says;
    } cases[] = {
        {"lst", hz::kExitUsage, "did you mean list?"},
        {"", hz::kExitUsage, "A subcommand is required"},
        {"rendr pinchex " + in + " " + out, hz::kExitUsage, "did you mean render?"},
        {"render pinchex " + in + " " + out + " --fram 3", hz::kExitUsage, "did you mean --frame?"},
        {"render pinchex " + in, hz::kExitUsage, "OUTPUT is required"},
        {"render pinchex " + in + " " + out + " --quality best", hz::kExitUsage, "--quality"},
        {"render pinchex " + in + " " + out + " -d int12", hz::kExitUsage, "--depth"},
        {"render pinchx " + in + " " + out, hz::kExitModule, "did you mean \"pinchex\"?"},
        {"render '' " + in + " " + out + " --set Nope=1", hz::kExitModule, "no effect \"\" in "},
        // What was taken silently, or refused as something else.
        {"lst", hz::kExitUsage, "no subcommand \"lst\""},
        {"render pinchex " + in + " " + out + " --set Strength=0x10", hz::kExitUsage, "takes a number, not \"0x10\""},
        {"render pinchex " + in + " " + out + " --key Strength@1e10s=5", hz::kExitUsage, "beyond the frames"},
        {"render pinchex " + in + " " + out + " --key Strength@0=5:eese", hz::kExitUsage, "not :eese"},
        {"render pinchex " + in + " " + out + " --timeout nan", hz::kExitUsage, "positive number, not \"nan\""},
        {"render pinchex " + in + " " + out + " --timeout 0", hz::kExitUsage, "--timeout: takes a positive number"},
        {"render pinchex " + in + " " + out + " --format bogus", hz::kExitUsage, "--format names the format of -"},
        {"render pinchex " + in + " " + out + " --colorspace bogus", hz::kExitUsage, "unknown colour space \"bogus\""},
        {"render pinchex " + in + " " + out + " --out-colorspace bogus", hz::kExitUsage,
         "unknown colour space \"bogus\""},
        {"render pinchex " + in + " " + ts::TempPath("out.mp4") + " --frames 0 --crf 60", hz::kExitUsage,
         "not in range 0 to 51"},
        {"render undulor " + in + " " + out + " --set Phase=32768", hz::kExitUsage, "from -32768 to 32767.9999"},
        {"render rired " + in + " " + out + " --set 'Start Point=1e9,2'", hz::kExitUsage,
         "from -32768 to 32767.9999 pixels"},
        {"render redureda " + in + " " + out + " --set Wind=3", hz::kExitUsage, "did you mean \"Wind Amount\"?"},
        {"render glowrift " + in + " " + out + " --set Threshold=3", hz::kExitUsage,
         "did you mean \"Bloom Threshold\"?"},
        {"sheet " + in + " " + out + " --effects pinchex --vary Strenght=1,2", hz::kExitUsage,
         "did you mean \"Strength\"?"},
        {"params glowrfit", hz::kExitModule, "did you mean \"glowrift\"?"},
        {"render pinchex " + in + " " + out + " --set Strenght=3", hz::kExitUsage, "did you mean \"Strength\"?"},
        {"render isolinea " + in + " " + out + " --set 'Countour 2 Color=#FF0000'", hz::kExitUsage,
         "say \"Countour 2 Color#1\" (8) or \"Countour 2 Color#2\" (10)"},
        {"render pinchex " + in + " " + out + " --set 99=1", hz::kExitUsage, "has no parameter 99"},
        {"render redureda " + ts::TempPath("missing.png") + " " + out, hz::kExitInput, "cannot read"},
        {"render redureda " + in + " /nonexistent-dir/out.png", hz::kExitOutput, "cannot write"},
        {"render redureda " + in + " " + ts::TempPath("out.exr") + " -d uint8", hz::kExitUsage, "holds half, float"},
        {"render redureda " + in + " " + out + " --flatten purple", hz::kExitUsage, "is a colour"},
        {"render redureda - " + out, hz::kExitUsage, "needs its format"},
    };
    for (const Case& c : cases) {
        std::string err;
        // EXPECT rather than ASSERT, so a failing row does not hide the rows after it; the
        // arguments are printed because the rows have no names.
        EXPECT_EQ(ts::RunCli(c.arguments, nullptr, &err), c.code) << c.arguments << "\n" << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.arguments << "\n" << err;
        // Exactly one newline: a second line of help text fails, and so does a message without its
        // final line end.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.arguments << "\n" << err;
        // rfind with position 0 can match only at the start, so this is a prefix test and the
        // result is 0 or npos.
        EXPECT_EQ(err.rfind("hazmora: ", 0), 0u) << err;
        // The rows that name this output share one path, so a file left behind by one row would
        // fail the later rows too.
        EXPECT_FALSE(Exists(out)) << c.arguments;
    }
    // The output is not in this list because the loop has just required that it does not exist.
    for (const std::string& p : {in, text}) std::remove(p.c_str());
}

TEST(Manners, ListAndParamsSpeakJson) {
    std::string out;
    ASSERT_EQ(ts::RunCli("list --json", &out), 0);
    EXPECT_EQ(out.front(), '[');
    // The match includes line breaks and indentation, so it fixes the order of the keys and the
    // layout as well as the values.
    EXPECT_NE(out.find("\"name\": \"QF Rired\",\n    \"short_name\": \"rired\",\n    \"group\": \"sprites\",\n"
                       "    \"description\": \"a beam of brush stamps between two points\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"file\": \"QF_Rivad.AEX\""), std::string::npos);
    // Braces are counted over the whole text, so adding or removing an entry, or nesting an object
    // inside one, changes this figure.
    EXPECT_EQ(std::count(out.begin(), out.end(), '{'), 19);
    ASSERT_EQ(ts::RunCli("params isolinea --json", &out), 0);
    // The plain name stays as it is and the suffix appears only in unique_name, next to the index
    // that reaches the same parameter.
    EXPECT_NE(
        out.find(
            "\"index\": 10,\n      \"name\": \"Countour 2 Color\",\n      \"unique_name\": \"Countour 2 Color#2\","),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("\"valid_max\": 255.0"), std::string::npos);
    // Numbers as the text shows them, not their 16.16 neighbours.
    ASSERT_EQ(ts::RunCli("params staticor --json", &out), 0);
    // In 16.16 fixed point 0.1 is 6553.6 / 65536, so the nearest stored value is 6554 / 65536 =
    // 0.100006; the listing must print 0.1.
    EXPECT_NE(out.find("\"default\": 50.0,\n      \"valid_min\": 0.1,"), std::string::npos) << out;
    ASSERT_EQ(ts::RunCli("list --names", &out), 0);
    // 17 characters are the first two lines with their line ends (9 + 8), so the second name must
    // end there too.
    EXPECT_EQ(out.substr(0, 17), "astrovel\nbrumora\n");
}

// The second of Isolinea's two "Countour 2 Color" is reached as NAME#2, as
// by its index; the name alone is refused (the error table).
TEST(Manners, SharedParameterNamesAreReachedAsNameHashK) {
    std::string in = Picture("shared-in.png");
    std::string by_name = ts::TempPath("shared-name.png"), by_index = ts::TempPath("shared-index.png"),
                first = ts::TempPath("shared-first.png");
    // The name is in lower case here, so this also covers matching without regard to case. The
    // argument holds two # signs: the one before = picks the parameter, the one after it begins
    // the colour.
    ASSERT_EQ(ts::RunCli("render isolinea " + in + " " + by_name + " --set 'countour 2 color#2=#FF00FF'"), 0);
    ASSERT_EQ(ts::RunCli("render isolinea " + in + " " + by_index + " --set '10=#FF00FF'"), 0);
    ASSERT_EQ(ts::RunCli("render isolinea " + in + " " + first + " --set 'Countour 2 Color#1=#FF00FF'"), 0);
    hz::Image a, b, c;
    std::string error;
    ASSERT_TRUE(hz::ReadImage(by_name, &a, &error));
    ASSERT_TRUE(hz::ReadImage(by_index, &b, &error));
    ASSERT_TRUE(hz::ReadImage(first, &c, &error));
    // Equal pictures show that the suffix #2 and the index 10 set the same parameter.
    EXPECT_EQ(ts::DifferingPixels(a, b), 0);
    std::string out;
    ASSERT_EQ(ts::RunCli("params isolinea", &out), 0);
    EXPECT_NE(out.find(" 10  \"Countour 2 Color\"     colour    default #0000C8, set as \"Countour 2 Color#2\""),
              std::string::npos)
        << out;
    for (const std::string& p : {in, by_name, by_index, first}) std::remove(p.c_str());
}

TEST(Manners, OverlappingSetsAndKeysAreWarnedAbout) {
    std::string in = Picture("warn-in.png"), out = ts::TempPath("warn-out.png");
    std::string err;
    // Of the three keys only the two at frame 10 collide; the one at frame 0 adds no warning. The
    // exit code stays 0, since these are warnings and the render goes ahead.
    ASSERT_EQ(ts::RunCli("render redureda " + in + " " + out +
                             " --set Gravity=3 --key Gravity@0=4 --key Gravity@10=5 --key Gravity@10=6",
                         nullptr, &err),
              0);
    EXPECT_NE(err.find("warning: \"Gravity\" has both --set and --key"), std::string::npos) << err;
    EXPECT_NE(err.find("warning: \"Gravity\" has two keys at frame 10"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    ASSERT_EQ(
        ts::RunCli("render redureda " + in + " " + out + " --set Gravity=3 --key 'Wind Amount@0=4'", nullptr, &err), 0);
    // A --set and a --key on different parameters do not overlap. The string still held the two
    // warnings of the first run, so this also relies on RunCli replacing its contents.
    EXPECT_EQ(err, "");
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(Manners, ModuleFileNamesAreEffectNamesAndAboutNamesThePlatform) {
    // The same module as its file name, in lower case without the extension, and without the
    // prefix as well.
    for (const char* name : {"QF_Rivad.AEX", "qf_rivad", "rivad"}) {
        std::string out;
        EXPECT_EQ(ts::RunCli(std::string("about ") + name, &out), 0) << name;
        // The module calls itself QF Rired although its file is QF_Rivad, so the file name cannot
        // be derived from the reported name.
        EXPECT_EQ(out.rfind("QF Rired (Hazmora) version:1.12 Linux \n", 0), 0u) << name << ": " << out;
    }
    std::string out;
    ASSERT_EQ(ts::RunCli("--version", &out), 0);
    // The comparison stops where the build text begins, so that part may vary.
    EXPECT_EQ(out.rfind("hazmora 1.12 (build ", 0), 0u) << out;
}

// cmake --install into a fresh prefix: the program finds its modules beside
// itself, with no --plugins and no HAZMORA_PLUGINS.
TEST(Manners, AnInstalledPrefixRendersOnItsOwn) {
    std::string build = HAZMORA_CLI;
    // Each step cuts the last path component: /b/src/hazmora becomes /b/src, then /b. The program
    // must therefore sit exactly one folder below the build folder, or cmake --install is given
    // the wrong one.
    build = build.substr(0, build.rfind('/'));
    build = build.substr(0, build.rfind('/'));
    std::string prefix = ts::TempPath("prefix");
    std::string log = ts::TempPath("install.log");
    ASSERT_EQ(std::system(("cmake --install '" + build + "' --prefix '" + prefix + "' >'" + log + "' 2>&1").c_str()),
              0);
    for (const char* file : {"/bin/hazmora", "/lib/hazmora/plugins/QF_Pinchex.AEX",
                             "/lib/hazmora/plugins/QF_Zaredo.AEX", "/share/man/man1/hazmora.1",
                             "/share/bash-completion/completions/hazmora", "/share/zsh/site-functions/_hazmora"})
        EXPECT_TRUE(Exists(prefix + file)) << file;
    // bash -n parses the script without running it, so this catches syntax errors only.
    EXPECT_EQ(std::system(("bash -n '" + prefix + "/share/bash-completion/completions/hazmora'").c_str()), 0);
    std::ifstream man(prefix + "/share/man/man1/hazmora.1");
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    std::string page((std::istreambuf_iterator<char>(man)), std::istreambuf_iterator<char>());
    EXPECT_NE(page.find(".TH HAZMORA 1"), std::string::npos);
    EXPECT_NE(page.find("--out-colorspace"), std::string::npos);  // from render's own help
    std::string in = Picture("installed-in.png"), out = ts::TempPath("installed-out.png");
    // env -u drops the variable for this run, so a value set in the test's own environment cannot
    // supply the modules in place of the installed ones.
    std::string run = "env -u HAZMORA_PLUGINS '" + prefix + "/bin/hazmora' render pinchex " + in + " " + out;
    ASSERT_EQ(std::system(run.c_str()), 0);
    EXPECT_TRUE(Exists(out));
    std::string names = ts::TempPath("names");
    ASSERT_EQ(std::system(("env -u HAZMORA_PLUGINS '" + prefix + "/bin/hazmora' list --names >" + names).c_str()), 0);
    std::ifstream listed(names);
    std::string first;
    std::getline(listed, first);
    EXPECT_EQ(first, "astrovel");
    // The prefix is a folder tree, which std::remove cannot delete while it has contents.
    std::system(("rm -rf '" + prefix + "' '" + log + "' '" + names + "'").c_str());
    std::remove(in.c_str());
    std::remove(out.c_str());
}

}  // namespace
