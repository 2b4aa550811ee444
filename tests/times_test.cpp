// Times and time values that the host's 32-bit records cannot hold are
// refused, never wrapped, rounded to nothing or read in another base.
#include <sys/stat.h>

#include "support.h"
#include "times.h"

namespace {

// The accepted rows reach both ends of a 32-bit int and the refused rows begin one past each end,
// so a limit that is off by one shows up here. Spaces, a plus sign, a fraction and an exponent are
// refused even where the number itself would fit.
TEST(Times, FrameNumbersAreDecimalAndFitThirtyTwoBits) {
    struct Case {
        const char* text;
        bool ok;
        int frame;
    } cases[] = {
        {"0", true, 0},
        {"40", true, 40},
        {"-5", true, -5},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"", false, 0},
        {"-", false, 0},
        {"0x10", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {" 4", false, 0},
        {"4 ", false, 0},
        {"+4", false, 0},
        {"4.0", false, 0},
        {"1e3", false, 0},
    };
    for (const Case& c : cases) {
        // No row expects -777, so a parser that reported success without storing a frame would
        // fail the comparison below.
        int frame = -777;
        std::string error;
        EXPECT_EQ(hz::ParseFrameNumber(c.text, &frame, &error), c.ok) << '"' << c.text << '"';
        // A refusal has to quote the offending text; for the empty row that means a bare pair of
        // double quotes in the message.
        if (c.ok) EXPECT_EQ(frame, c.frame) << c.text;
        else EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
    }
}

// The limits follow from the time scale, which is the rate itself for 30 and a thousand times the
// rate for 29.97. So 2147483.647 still fits as 2147483647 while 2147483.6475 goes past it, and
// 0.0005 gives 0.5, which can round up to 1, while 0.0004 gives 0.4, which rounds to nothing.
TEST(Times, FrameRatesArePositiveDecimalsWhoseTimeScaleFits) {
    struct Case {
        const char* text;
        bool ok;
        double fps;
    } cases[] = {
        {"30", true, 30},
        {"29.97", true, 29.97},
        {"23.976", true, 23.976},
        {"2.5e1", true, 25},
        {"0.0005", true, 0.0005},
        {"2147483647", true, 2147483647.0},
        {"2147483.647", true, 2147483.647},
        {"nan", false, 0},
        {"inf", false, 0},
        {"1e308", false, 0},
        {"2147483648", false, 0},
        {"4294967296", false, 0},
        {"1e-300", false, 0},
        {"0.0004", false, 0},
        {"0", false, 0},
        {"-30", false, 0},
        {"", false, 0},
        {"0x1e", false, 0},
        {"30 ", false, 0},
        {"2147483.6475", false, 0},
        {".", false, 0},
        {"1e", false, 0},
    };
    for (const Case& c : cases) {
        double fps = -1;
        std::string error;
        EXPECT_EQ(hz::ParseFrameRate(c.text, &fps, &error), c.ok) << '"' << c.text << '"';
        // Exact equality on doubles: the parsed rate must be the very value the compiler gives the
        // same literal.
        if (c.ok) EXPECT_EQ(fps, c.fps) << c.text;
        else EXPECT_FALSE(error.empty());
    }
}

TEST(Times, KeyArgumentsSplitAtTheFirstAtAndTheNextEquals) {
    std::string name, value, error;
    int frame = 0;
    ASSERT_TRUE(hz::ParseKeyArgument("Wind Amount@-40=a=b@c", &name, &frame, &value, &error)) << error;
    EXPECT_EQ(name, "Wind Amount");
    EXPECT_EQ(frame, -40);
    EXPECT_EQ(value, "a=b@c");
    // The frame part follows the rules of a plain frame number: no hex, space, fraction or
    // overflow. A missing or empty frame and a missing equals sign are refused as well, and the
    // message shows the expected form.
    for (const char* bad : {"Gravity=3", "Gravity@=3", "Gravity@3", "Gravity@2147483648=3",
                            "Gravity@99999999999999999999=3", "Gravity@0x10=3", "Gravity@ 3=3", "Gravity@3.5=3"}) {
        EXPECT_FALSE(hz::ParseKeyArgument(bad, &name, &frame, &value, &error)) << bad;
        EXPECT_NE(error.find("NAME@FRAME=VALUE"), std::string::npos) << error;
    }
}

TEST(Times, InDataTimesAreComputedInSixtyFourBitsAndRefusedPastThirtyTwo) {
    hz::FrameTime t;
    std::string error;
    // A frame's end has to fit as well as its start: 2147483646 + 1 is exactly INT32_MAX.
    ASSERT_TRUE(hz::TimeOfFrame(2147483646, 30, &t, &error));
    EXPECT_EQ(t.current_time, 2147483646);
    EXPECT_EQ(t.time_step, 1);
    EXPECT_EQ(t.time_scale, 30u);
    // At 29.97 a frame lasts 1000 units, so this one runs from 2147482000 to 2147483000, inside
    // the limit; frame 2147484 would start at 2147484000, past it.
    ASSERT_TRUE(hz::TimeOfFrame(2147482, 29.97, &t, &error));
    EXPECT_EQ(t.current_time, 2147482000);
    EXPECT_EQ(t.time_step, 1000);
    EXPECT_EQ(t.time_scale, 29970u);
    EXPECT_FALSE(hz::TimeOfFrame(2147483647, 30, &t, &error));  // its end, current time + step, would not fit
    // The total is held at INT32_MAX, where a sum in 32 bits would overflow.
    EXPECT_EQ(hz::TotalTime(INT32_MAX, 1), INT32_MAX);
    EXPECT_EQ(hz::TotalTime(40, 1), 41);
    EXPECT_FALSE(hz::TimeOfFrame(2147484, 29.97, &t, &error));
    EXPECT_NE(error.find("2147484"), std::string::npos) << error;
    EXPECT_FALSE(hz::TimeOfFrame(-2147484, 29.97, &t, &error));
    EXPECT_FALSE(hz::TimeOfFrame(int64_t(1) << 31, 30, &t, &error));
    // 123000 / 29970 x 29.97 is 123 again, and a time scale of 0 gives frame 0 instead of a
    // division by zero.
    EXPECT_EQ(hz::FrameAtTime(123 * 1000, 29970, 29.97), 123.0);
    EXPECT_EQ(hz::FrameAtTime(5, 0, 30), 0.0);
}

TEST(Times, ARenderAtATimeInDataCannotHoldIsRefusedBeforeTheModuleRuns) {
    ts::LoadedModule m("QF_Redureda.AEX");
    hz::RenderRequest request = ts::Request(*m);
    request.frame = 2147484;
    request.fps = 29.97;
    hz::Image output;
    hz::CallReport report = ts::Render(*m, ts::Pattern(8, 8), request, &output);
    EXPECT_NE(report.err, PF_Err_NONE);
    EXPECT_NE(report.return_msg.find("2147484"), std::string::npos) << report.return_msg;
    // The refusal came before the module made a host call or reported progress, so both records
    // stay empty.
    EXPECT_TRUE(report.calls.empty());
    EXPECT_TRUE(report.progress.empty());
}

TEST(Times, TheCommandLineRefusesBadTimeValuesInOneLineAsUsageErrors) {
    std::string input = ts::TempPath("times-in.png"), out = ts::TempPath("times-out.png"), error;
    ASSERT_TRUE(hz::WriteImage(input, ts::Pattern(8, 8), &error)) << error;
    const char* cases[] = {
        "--fps nan",
        "--fps 1e308",
        "--fps 2147483648",
        "--fps 4294967296",
        "--fps 1e-300",
        "--frame ''",
        "--frame 0x10",
        "--frame 2147484 --fps 29.97",
        "--key 'Gravity@2147483648=3'",
        "--key 'Gravity@99999999999999999999=3'",
    };
    // The check that no output exists has a meaning because nothing has written this path yet; the
    // render that succeeds must stay after the loop.
    for (const char* c : cases) {
        std::string err;
        EXPECT_EQ(ts::RunCli("render redureda " + input + " " + out + " " + c, nullptr, &err), 2) << c << "\n" << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << c;
    }
    // Negative frames are valid: -5 at 29.97 is the time -5000.
    EXPECT_EQ(ts::RunCli("render redureda " + input + " " + out + " --frame -5 --fps 29.97"), 0);
    std::string err;
    EXPECT_EQ(ts::RunCli("render redureda " + input + " " + out + " --frame 2147483647", nullptr, &err), 2) << err;
    std::remove(input.c_str());
    std::remove(out.c_str());
}

}  // namespace

namespace {

// At the last frame a whole rate can give, a replay's step count plus its
// particles passes 2^31: counted in 64 bits, reported to the host held to 32.
TEST(Times, ReplaysAtTheLastFrameCountInSixtyFourBits) {
    for (const char* file : {"QF_Redureda.AEX", "QF_Astrovel.AEX", "QF_Zaredo.AEX"}) {
        ts::LoadedModule m(file);
        hz::RenderRequest request = ts::Request(*m);
        request.frame = INT32_MAX - 1;                                // the last frame whose end fits in_data
        // Returning true asks for the stop, which comes back as PF_Interrupt_CANCEL; without it
        // the replay would have some two thousand million steps to run.
        request.on_progress = [](int32_t, int32_t) { return true; };  // stop at the first report
        hz::Image out;
        hz::CallReport r = ts::Render(*m, ts::Pattern(8, 6), request, &out);
        EXPECT_EQ(r.err, PF_Interrupt_CANCEL) << file;
        ASSERT_FALSE(r.progress.empty()) << file;
        EXPECT_EQ(r.progress.first.current, 0) << file;
        EXPECT_EQ(r.progress.first.total, INT32_MAX) << file;
    }
}

}  // namespace
