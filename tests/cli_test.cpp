// The command line: listing, describing, rendering and its errors.
#include <sys/stat.h>

#include <fstream>

#include "support.h"

namespace {

// Runs the program through ts::RunCli and checks its exit status, what it prints and, where a
// picture is written, the pixels read back with hz::ReadImage. The rendering tests make their own
// input under a temporary path, compare the results with ts::DifferingPixels and remove the files
// afterwards. The tests of failures also look for the output file with Exists, which takes a
// failing stat to mean that there is none. The last test calls hz::LoadModule and hz::ListModules
// directly instead of going through the command line.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(Cli, ListShowsEveryEffectWithGroupFileVersionAndWhatItDoes) {
    std::string out;
    ASSERT_EQ(ts::RunCli("list", &out), 0);
    // The runs of spaces are part of the match: the 11 characters of the name are padded to a
    // column of 18 and a separating space follows, which makes 8 spaces before the group.
    EXPECT_NE(out.find("QF Redureda        particles  QF_Redureda.AEX      1.12  falling snow"), std::string::npos)
        << out;
    // This effect's name and its module's file name differ, so the file column can't be worked out
    // from the name.
    EXPECT_NE(out.find("QF Rired           sprites    QF_Rivad.AEX"), std::string::npos) << out;
    // The count is exact, so a change in how many lines `list` prints, such as an added effect,
    // has to be matched here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 19);
    EXPECT_NE(out.find("QF_Redureda.AEX"), std::string::npos);
    EXPECT_NE(out.find("1.12"), std::string::npos);
}

TEST(Cli, EffectNamesMatchWithoutRegardToCaseOrPrefix) {
    // The single quotes belong to the command line: they keep the name with its space together as
    // one argument.
    for (const char* name : {"redureda", "REDUREDA", "'QF Redureda'", "qf_redureda"}) {
        std::string out;
        EXPECT_EQ(ts::RunCli(std::string("about ") + name, &out), 0) << name;
        // rfind from position 0 can only match at the very start, so a result of 0 means the
        // output begins with this text; what follows "Built: " is left open.
        EXPECT_EQ(out.rfind("QF Redureda (Hazmora) version:1.12 Linux \nBuilt: ", 0), 0u) << out;
    }
}

TEST(Cli, ParamsListsTheDeclaration) {
    std::string out;
    ASSERT_EQ(ts::RunCli("params redureda", &out), 0);
    EXPECT_NE(out.find("1  \"Number of Flakes\"     slider    default 100, valid 0 to 30000, slider 0 to 5000"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"Flake Color\"          colour    default #FFFFFF"), std::string::npos);
    EXPECT_NE(out.find("checkbox  default off, label \"Do Brighten\""), std::string::npos);
}

TEST(Cli, RenderWritesTheSameFileTwiceAndKeysChangeTheDrift) {
    std::string input = ts::TempPicture("in.png", ts::Pattern(80, 60));
    std::string a = ts::TempPath("a.png"), b = ts::TempPath("b.png"), keyed = ts::TempPath("keyed.png");
    ASSERT_EQ(ts::RunCli("render redureda " + input + " " + a + " --frame 40"), 0);
    ASSERT_EQ(ts::RunCli("render redureda " + input + " " + b + " --frame 40"), 0);
    // The second key lies on the rendered frame itself, and its name is in lower case, so this
    // also needs parameter names in --key to match without regard to case.
    ASSERT_EQ(ts::RunCli("render redureda " + input + " " + keyed +
                         " --frame 40 --key 'Wind Amount@0=-20' --key 'wind amount@40=20'"),
              0);
    hz::Image ia, ib, ik, in;
    std::string error;
    ASSERT_TRUE(hz::ReadImage(a, &ia, &error)) << error;
    ASSERT_TRUE(hz::ReadImage(b, &ib, &error));
    ASSERT_TRUE(hz::ReadImage(keyed, &ik, &error));
    ASSERT_TRUE(hz::ReadImage(input, &in, &error));
    EXPECT_EQ(ts::DifferingPixels(ia, ib), 0);
    EXPECT_GT(ts::DifferingPixels(ia, ik), 0);
    // Without this, a render that merely copied its input would still pass the comparison of the
    // two equal runs.
    EXPECT_GT(ts::DifferingPixels(ia, in), 0);
    for (const std::string& p : {input, a, b, keyed}) std::remove(p.c_str());
}

TEST(Cli, StraightAlphaSurvivesTheRoundTrip) {
    hz::Image picture = ts::Pattern(16, 8);
    std::string input = ts::TempPicture("alpha.png", picture);
    std::string out = ts::TempPath("alpha-out.png");
    // With blend at 0 the effect has to leave the picture as it was, so a differing pixel points
    // to a loss on the way in or out.
    ASSERT_EQ(ts::RunCli("render redureda " + input + " " + out + " --set blend=0"), 0);
    hz::Image back;
    std::string error;
    ASSERT_TRUE(hz::ReadImage(out, &back, &error)) << error;
    EXPECT_EQ(ts::DifferingPixels(back, picture), 0);
    std::remove(input.c_str());
    std::remove(out.c_str());
}

TEST(Cli, ParametersAreFoundByIndexToo) {
    std::string input = ts::TempPicture("index.png", ts::Pattern(16, 8));
    std::string by_name = ts::TempPath("by-name.png"), by_index = ts::TempPath("by-index.png");
    ASSERT_EQ(ts::RunCli("render redureda " + input + " " + by_name + " --set 'Opacity=80'"), 0);
    // Parameters count from 1, as the `params` listing shows, and 10 is the place of Opacity.
    ASSERT_EQ(ts::RunCli("render redureda " + input + " " + by_index + " --set 10=80"), 0);
    hz::Image a, b;
    std::string error;
    ASSERT_TRUE(hz::ReadImage(by_name, &a, &error));
    ASSERT_TRUE(hz::ReadImage(by_index, &b, &error));
    EXPECT_EQ(ts::DifferingPixels(a, b), 0);
    for (const std::string& p : {input, by_name, by_index}) std::remove(p.c_str());
}

// Every error is one clear line on stderr, a non-zero exit and no output file.
TEST(Cli, ErrorsSayWhatIsWrongAndWriteNothing) {
    std::string input = ts::TempPicture("err-in.png", ts::Pattern(8, 8));
    std::string text_file = ts::TempPath("not-a-picture.png");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(text_file) << "hello";
    // All cases but the last name this one path, and none may create it, so it needs no removal at
    // the end.
    std::string out = ts::TempPath("err-out.png");
    struct Case {
        std::string arguments;
        std::string says;
    } cases[] = {
        {"render nosuch " + input + " " + out, "no effect \"nosuch\""},
        {"render redureda " + input + " " + out + " --set Colour=1", "has no parameter \"Colour\""},
        {"render redureda " + input + " " + out + " --set Gravity=51", "\"Gravity\" must lie from 0 to 50"},
        {"render redureda " + input + " " + out + " --set 'Flake Color=red'", "is a colour"},
        {"render redureda " + input + " " + out + " --set 'Brighten or Solid=maybe'", "is a checkbox"},
        {"render redureda " + input + " " + out + " --key 'Gravity=3'", "--key takes NAME@FRAME=VALUE"},
        {"render redureda " + input + " " + out + " --key 'Gravity@=3'", "--key takes NAME@FRAME=VALUE"},
        {"render redureda " + ts::TempPath("missing.png") + " " + out, "cannot read"},
        {"render redureda " + text_file + " " + out, "cannot read"},
        {"render redureda " + input + " /nonexistent-dir/out.png", "cannot write"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_NE(ts::RunCli(c.arguments, nullptr, &err), 0) << c.arguments;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.arguments << "\n" << err;
        // One newline means one complete line: a second message or a usage text after the error
        // would fail here.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(Exists(out)) << c.arguments;
    }
    std::remove(input.c_str());
    std::remove(text_file.c_str());
}

TEST(Cli, PicturesTooLargeForTheHostAreRefusedBeforeAnyModuleRuns) {
    // 16384 is one more than the widest picture accepted at the default quality, and a height of 1
    // keeps the file small.
    std::string wide = ts::TempPicture("wide.png", ts::Solid(16384, 1, PF_Pixel{255, 0, 0, 0}));
    std::string out = ts::TempPath("wide-out.png");
    std::string err;
    EXPECT_NE(ts::RunCli("render redureda " + wide + " " + out, nullptr, &err), 0);
    EXPECT_NE(err.find("at most 16383"), std::string::npos) << err;
    EXPECT_FALSE(Exists(out));
    // At low quality the working worlds keep the picture's size.
    EXPECT_EQ(ts::RunCli("render redureda " + wide + " " + out + " --quality low --set 'Number of Flakes=0'"), 0);
    EXPECT_TRUE(Exists(out));
    // The file has to go before the preset's run, or the next check that it exists would be met by
    // this earlier render.
    std::remove(out.c_str());
    // A preset's quality is the shot's: its limits and every effect of the chain.
    std::string low = ts::TempPath("low-look.json");
    std::ofstream(low) << R"({"effect": "QF Redureda", "quality": "low", "params": {"Number of Flakes": 0}})";
    // No --quality is given here, so the low quality that lets this width through can only come
    // from the preset, and it has to hold for the chained effect as well.
    EXPECT_EQ(ts::RunCli("render redureda " + wide + " " + out + " --preset " + low + " --then rimliner"), 0);
    EXPECT_TRUE(Exists(out));
    // A --quality on the command line wins over the preset's, which brings the width limit back.
    // The output of the run before is still there, so only the status and the message are checked.
    EXPECT_NE(ts::RunCli("render redureda " + wide + " " + out + " --preset " + low + " --quality high", nullptr, &err),
              0);
    EXPECT_NE(err.find("at most 16383"), std::string::npos) << err;
    for (const std::string& p : {wide, out, low}) std::remove(p.c_str());
}

TEST(Cli, FilesThatAreNotModulesGiveClearErrors) {
    std::string dir = ts::TempPath("plugins");
    mkdir(dir.c_str(), 0755);
    std::string fake = dir + "/QF_Fake.AEX";
    std::ofstream(fake) << "not a module";
    hz::Module m;
    std::string error = hz::LoadModule(fake, &m);
    EXPECT_NE(error.find(fake), std::string::npos) << error;
    EXPECT_NE(error.find("not a module"), std::string::npos) << error;
    std::vector<hz::ModuleListing> found = hz::ListModules(dir);
    // A file that fails to load stays in the listing as an entry carrying its error, instead of
    // being dropped or ending the listing.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].error.empty());
    // LoadModule returns its error as text, and an empty string means success.
    EXPECT_NE(hz::LoadModule(dir + "/QF_Missing.AEX", &m), "");
    std::remove(fake.c_str());
    // rmdir only removes an empty directory, so the file inside has to be removed first.
    rmdir(dir.c_str());
}

}  // namespace
