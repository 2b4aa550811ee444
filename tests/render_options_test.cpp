// Options of a render: margins (--pad), keys with easing or in seconds, and
// chains of effects (--then).
#include <sys/stat.h>

#include "names.h"
#include "edges.h"
#include "support.h"

namespace {

// --pad N renders the picture grown by N pixels each side (edge pixels
// repeated, or transparent) and crops back: the same as doing it by hand.
TEST(Pad, RendersWithAMarginAndCropsItOff) {
    ts::LoadedModule impastique("QF_Impastique.AEX");
    hz::Image picture = ts::Pattern(64, 48);
    std::string error, input = ts::TempPath("pad-in.png");
    ASSERT_TRUE(hz::WriteImage(input, picture, &error)) << error;
    for (const char* how : {"6", "6:transparent"}) {
        // Adds the margin's text to the failure messages below, so a failed check tells which of
        // the two modes broke.
        SCOPED_TRACE(how);
        hz::Padding padding;
        ASSERT_TRUE(hz::ParsePadding(how, &padding, &error)) << error;
        hz::Image layer = hz::PadImage(picture, padding), rendered;
        // 64 + 2 * 6 = 76: the margin goes on both sides.
        EXPECT_EQ(layer.width, 76);
        EXPECT_EQ(layer.at(0, 0), padding.transparent ? ts::kClear : picture.at(0, 0));
        // Layer pixel (75, 8) is (69, 2) in picture coordinates. Column 69 lies past the last one,
        // 63, so repeating the edge gives (63, 2).
        EXPECT_EQ(layer.at(75, 8), padding.transparent ? ts::kClear : picture.at(63, 2));
        hz::RenderRequest request = hz::DefaultRequest(*impastique);
        ASSERT_EQ(ts::Render(*impastique, layer, request, &rendered).err, PF_Err_NONE);
        // The crop starts at (6, 6) because that is where the picture's own (0, 0) sits in the
        // padded layer.
        hz::Image expected = hz::CropImage(rendered, 6, 6, 64, 48);
        std::string out = ts::TempPath("pad-out.png");
        ASSERT_EQ(ts::RunCli("render impastique " + input + " " + out + " --pad " + how), 0);
        hz::Image back;
        ASSERT_TRUE(hz::ReadImage(out, &back, &error)) << error;
        EXPECT_EQ(ts::DifferingPixels(back, expected), 0);
        // Without the margin the border differs: Impastique leaves a transparent frame.
        hz::Image plain;
        // This render has to differ from the expected one: if they matched, a command line that
        // ignored --pad would pass the comparison above.
        ASSERT_EQ(ts::Render(*impastique, picture, request, &plain).err, PF_Err_NONE);
        EXPECT_GT(ts::DifferingPixels(plain, expected), 0);
        EXPECT_EQ(plain.at(0, 0).alpha, 0);
        // The same corner now has some alpha, since the transparent frame fell in the margin and
        // was cropped away.
        EXPECT_GT(expected.at(0, 0).alpha, 0);
        std::remove(out.c_str());
    }
    std::string err;
    EXPECT_EQ(
        ts::RunCli("render impastique " + input + " " + ts::TempPath("pad-bad.png") + " --pad 3:mirror", nullptr, &err),
        2);
    EXPECT_NE(err.find("--pad takes N or N:transparent"), std::string::npos) << err;
    std::remove(input.c_str());
}

// Two keys, 0 at frame 0 and 10 at frame 10, are read back between them. Only the first key's
// suffix changes, because a key's easing governs the stretch that follows it.
TEST(Keys, EasingShapesTheWayToTheNextKey) {
    ts::LoadedModule redureda("QF_Redureda.AEX");
    const hz::Module& m = *redureda;
    int gravity = hz::FindParam(m, "Gravity");
    // Guards the lookup below, where gravity - 1 indexes params: an index of 0 or less would read
    // before its start.
    ASSERT_GT(gravity, 0);
    hz::Image layer = ts::Solid(4, 4, PF_Pixel{255, 0, 0, 0});
    struct Case {
        std::string first;
        // Expected values at frames 2 and 5. Linear gives 10 * 0.2 = 2. Ease matches 3t² - 2t³,
        // which at t = 0.2 is 0.12 - 0.016 = 0.104. At t = 0.5 both curves give 5, so frame 2 is
        // what tells them apart. Hold keeps 0 until the next key.
        double at2, at5;
    } cases[] = {
        {"Gravity@0=0", 2, 5},
        {"Gravity@0=0:linear", 2, 5},
        {"Gravity@0=0:ease", 10 * 0.104, 5},
        {"Gravity@0=0:hold", 0, 0},
    };
    for (const Case& c : cases) {
        hz::RenderRequest request = hz::DefaultRequest(m);
        hz::KeySpec key;
        std::string error;
        for (const std::string& text : {c.first, std::string("Gravity@10=10")}) {
            ASSERT_TRUE(hz::ParseKeySpec(text, 30, &key, &error)) << error;
            PF_ParamDef value;
            ASSERT_TRUE(hz::ParseParamValue(m.params[gravity - 1], key.value, 4, 4, &value, &error)) << error;
            hz::SetKey(&request, gravity, key.frame, value, key.easing);
        }
        // The value is 16.16 fixed point, so dividing by 65536 gives the plain number. The
        // tolerance covers about six of its smallest steps.
        EXPECT_NEAR(hz::ValueAt(m, request, gravity, 2, 4, 4).u.fd.value / 65536.0, c.at2, 1e-4) << c.first;
        EXPECT_NEAR(hz::ValueAt(m, request, gravity, 5, 4, 4).u.fd.value / 65536.0, c.at5, 1e-4) << c.first;
        // On the key itself the value is exact whatever the easing; even hold has jumped to 10 by
        // then.
        EXPECT_EQ(hz::ValueAt(m, request, gravity, 10, 4, 4).u.fd.value, 10 * 65536) << c.first;
    }
}

TEST(Keys, SecondsCountInFramesAtTheFps) {
    hz::KeySpec key;
    std::string error;
    ASSERT_TRUE(hz::ParseKeySpec("Wind Amount@2.5s=3", 24, &key, &error)) << error;
    EXPECT_EQ(key.name, "Wind Amount");
    // 2.5 seconds * 24 frames a second = 60.
    EXPECT_EQ(key.frame, 60);
    EXPECT_EQ(key.value, "3");
    // Refused in turn: a unit without a number, an empty time, a time that is no number, an empty
    // name, a missing value, a number beyond a double's range, and a space before the time.
    for (const char* bad : {"Wind@s=3", "Wind@=3", "Wind@x=3", "@3=1", "Wind@3", "Wind@1e999s=3", "Wind@ 3=1"})
        EXPECT_FALSE(hz::ParseKeySpec(bad, 30, &key, &error)) << bad;
    // The same render, keyed at one second or at frame 30 of 30 a second.
    std::string input = ts::TempPath("keys-in.png");
    ASSERT_TRUE(hz::WriteImage(input, ts::Pattern(32, 24), &error)) << error;
    std::string a = ts::TempPath("keys-a.png"), b = ts::TempPath("keys-b.png");
    // Frame 20 lies between the keys, so a second key put at the wrong frame would change the wind
    // and show in the picture. The quotes keep the name's space inside one argument.
    ASSERT_EQ(ts::RunCli("render redureda " + input + " " + a +
                         " --frame 20 --key 'Wind Amount@0=-20' --key 'Wind Amount@1s=20'"),
              0);
    ASSERT_EQ(ts::RunCli("render redureda " + input + " " + b +
                         " --frame 20 --key 'Wind Amount@0=-20' --key 'Wind Amount@30=20'"),
              0);
    hz::Image ia, ib;
    ASSERT_TRUE(hz::ReadImage(a, &ia, &error));
    ASSERT_TRUE(hz::ReadImage(b, &ib, &error));
    EXPECT_EQ(ts::DifferingPixels(ia, ib), 0);
    for (const std::string& p : {input, a, b}) std::remove(p.c_str());
}

// A chain renders as the separate renders do through an 8-bit PNG between them.
TEST(Chains, EqualTheSeparateRendersThroughAnEightBitPicture) {
    std::string error, input = ts::TempPath("chain-in.png");
    ASSERT_TRUE(hz::WriteImage(input, ts::Pattern(40, 30), &error)) << error;
    std::string first = ts::TempPath("chain-1.png"), second = ts::TempPath("chain-2.png");
    std::string separate = ts::TempPath("chain-3.png"), chained = ts::TempPath("chain-all.png");
    // Every separate step renders the same frame; the chained command gives it once for all its
    // effects.
    const std::string frame = " --frame 12";
    // Frame 12 falls between the two keys, so the chain must carry the animation, not just a fixed
    // setting.
    ASSERT_EQ(ts::RunCli("render whirlix " + input + " " + first + frame + " --key Strength@0=10 --key Strength@20=90"),
              0);
    ASSERT_EQ(ts::RunCli("render rimliner " + first + " " + second + frame + " --set Blend=60"), 0);
    ASSERT_EQ(ts::RunCli("render redureda " + second + " " + separate + frame), 0);
    std::string err;
    // Options belong to the effect named last before them: the keys go to whirlix, Blend to
    // rimliner, and redureda keeps its defaults.
    ASSERT_EQ(ts::RunCli("render whirlix " + input + " " + chained + frame +
                             " --key Strength@0=10 --key Strength@20=90 --then rimliner --set Blend=60 --then redureda",
                         nullptr, &err),
              0)
        << err;
    hz::Image a, b;
    ASSERT_TRUE(hz::ReadImage(separate, &a, &error)) << error;
    ASSERT_TRUE(hz::ReadImage(chained, &b, &error)) << error;
    EXPECT_EQ(ts::DifferingPixels(a, b), 0);
    // Each effect of the chain is checked before any renders.
    EXPECT_EQ(ts::RunCli("render whirlix " + input + " " + chained + " --then rimliner --set Blnd=3", nullptr, &err),
              2);
    // The misspelt name belongs to the second effect, so the message shows that settings after
    // --then are checked against that effect's own parameters.
    EXPECT_NE(err.find("did you mean \"Blend\"?"), std::string::npos) << err;
    // The list subcommand takes no chain, so --then is refused there with the same code.
    EXPECT_EQ(ts::RunCli("list --then whirlix", nullptr, &err), 2);
    for (const std::string& p : {input, first, second, separate, chained}) std::remove(p.c_str());
}

}  // namespace
