// The command line opens OpenImageIO and FFmpeg only when a file needs them,
// through the host's own libraries beside it (lib/hazmora); without them it
// says so in one line. PNG is written by the host itself: every zlib level
// gives the same pixels, and the header chunks survive a pass-through.
#include <OpenImageIO/imageio.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "exit_codes.h"
#include "picture_io.h"
#include "support.h"

namespace {

// Runs `program` (the command line or a copy of it) with the test modules;
// `environment` is put before it, e.g. "LD_DEBUG=files".
int RunProgram(const std::string& environment, const std::string& program, const std::string& arguments,
               std::string* err = nullptr) {
    std::string err_path = ts::TempPath("lazy.err");
    // The string goes through the shell. Single quotes keep a path with spaces in one piece, while
    // the environment stays unquoted so that the shell reads it as assignments for this one
    // command. Input comes from /dev/null, so a run cannot wait on the terminal.
    std::string command = environment + " '" + program + "' --plugins '" + HAZMORA_PLUGIN_DIR + "' " + arguments +
                          " >/dev/null 2>'" + err_path + "' </dev/null";
    int status = std::system(command.c_str());
    if (err) *err = ts::FileBytes(err_path);
    std::remove(err_path.c_str());
    // -1 stands for a run that did not end by exiting. An exit status lies between 0 and 255, so
    // -1 matches no expected code and the caller's check fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shared objects every process of a run opened (the parent and its
// workers), from the dynamic loader's own trace.
std::string OpenedLibraries(const std::string& arguments, int* code) {
    std::string dir = ts::TempPath("ld-trace");
    // The directory must exist before the run. The loader adds the process id to the given name,
    // so the parent and each worker write their own trace file here.
    mkdir(dir.c_str(), 0700);
    *code = RunProgram("LD_DEBUG=files LD_DEBUG_OUTPUT='" + dir + "/trace'", HAZMORA_CLI, arguments);
    std::string all;
    // The traces are joined in whatever order the directory lists them, which is enough because
    // callers only search the text for library names. Each file is deleted once read, since rmdir
    // below removes only an empty directory.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            all += ts::FileBytes(dir + "/" + name);
            std::remove((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
    return all;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(LazyLibraries, RunsOnPicturesOpenNeitherOpenImageIONorFfmpeg) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build loads the image and video libraries at start";
#endif
    std::string input = ts::TempPicture("lazy-in.png", ts::Pattern(24, 16));
    std::string output = ts::TempPath("lazy-out.png");
    struct Case {
        std::string arguments;
        bool image_library;
    } cases[] = {
        {"--help", false},
        {"list", false},
        {"params rimliner", false},
        {"render rimliner '" + input + "' '" + output + "'", false},
        {"render rimliner '" + input + "' '" + output + ".tif'", true},
    };
    for (const Case& c : cases) {
        int code = -1;
        std::string trace = OpenedLibraries(c.arguments, &code);
        EXPECT_EQ(code, 0) << c.arguments;
        // Guards the checks below: an empty trace would satisfy every "not opened" expectation.
        // The C++ runtime is expected in the trace of every run, so its absence means that nothing
        // was traced.
        ASSERT_TRUE(Has(trace, "libstdc++")) << "no loader trace for " << c.arguments;
        // OpenImageIO itself links FFmpeg for its movie reader.
        if (!c.image_library) {
            EXPECT_FALSE(Has(trace, "libavformat")) << c.arguments;
        }
        EXPECT_FALSE(Has(trace, "libhazmora_video")) << c.arguments;
        // Equality checks both directions: the TIFF case must open the library and the other four
        // must not. The same holds for the host's own wrapper on the next line.
        EXPECT_EQ(Has(trace, "libOpenImageIO"), c.image_library) << c.arguments;
        EXPECT_EQ(Has(trace, "libhazmora_oiio.so"), c.image_library) << c.arguments;
    }
    std::remove(input.c_str());
    std::remove(output.c_str());
    std::remove((output + ".tif").c_str());
}

TEST(LazyLibraries, OtherFormatsGoThroughTheImageLibrary) {
    hz::Image source = ts::Pattern(20, 12);
    for (PF_Pixel& p : source.pixels) p.alpha = 255;  // JPEG holds no alpha
    std::string input = ts::TempPicture("formats-in.png", source);
    // Each format takes two runs. The first reads PNG and writes the format, the second reads the
    // format and writes PNG, so a failure shows whether writing or reading broke. Blend=0 makes
    // both renders plain copies.
    for (const std::string extension : {"tif", "exr", "jpg"}) {
        std::string written = ts::TempPath("formats-out." + extension);
        std::string back = ts::TempPath("formats-back-" + extension + ".png");
        std::string err;
        int code = RunProgram("", HAZMORA_CLI, "render rimliner '" + input + "' '" + written + "' --set Blend=0", &err);
        ASSERT_EQ(code, 0) << extension << ": " << err;
        code = RunProgram("", HAZMORA_CLI, "render rimliner '" + written + "' '" + back + "' --set Blend=0", &err);
        ASSERT_EQ(code, 0) << extension << ": " << err;
        hz::Image again = ts::ReadPicture(back);
        ASSERT_EQ(again.width, source.width);
        ASSERT_EQ(again.height, source.height);
        // Only TIFF has to return the exact pixels. JPEG is lossy, so for jpg, as for exr, only
        // the size is compared.
        if (extension == "tif") {
            EXPECT_EQ(ts::DifferingPixels(again, source), 0);
        }
        std::remove(written.c_str());
        std::remove(back.c_str());
    }
    std::remove(input.c_str());
}

TEST(LazyLibraries, AMissingLibraryIsOneLineAndItsExitCode) {
    // A copy of the command line with no lib/hazmora beside it.
    std::string root = ts::TempPath("lonely");
    // The copy sits in a bin directory of its own under a fresh root, and nothing else is created
    // there, so a search relative to the program finds no libraries. The root is made first
    // because mkdir creates one level at a time.
    std::string bin = root + "/bin";
    mkdir(root.c_str(), 0700);
    mkdir(bin.c_str(), 0700);
    std::string program = bin + "/hazmora";
    {
        // The braces close both streams before the copy is run. Until then the last bytes may
        // still be buffered, and Linux refuses to execute a file that is open for writing.
        std::ifstream from(HAZMORA_CLI, std::ios::binary);
        std::ofstream to(program, std::ios::binary);
        to << from.rdbuf();
    }
    // A file created through a stream has no execute permission.
    chmod(program.c_str(), 0755);
    std::string png = ts::TempPicture("lonely-in.png", ts::Pattern(16, 8));
    std::string tif = ts::TempPath("lonely-in.tif");
    // The TIFF input has to come from the full command line, because the copy is expected to fail
    // at writing one.
    ASSERT_EQ(RunProgram("", HAZMORA_CLI, "render rimliner '" + png + "' '" + tif + "'"), 0);
    std::string out = ts::TempPath("lonely-out");
    // PNG to PNG proves that the copy itself works, so the other failures come from the library
    // alone. The exit code tells the side: a TIFF that cannot be read gives the input code, a TIFF
    // or video that cannot be written gives the output code.
    struct Case {
        std::string input, output, options;
        int code;
        std::string library;  // named in the message; "" when the run succeeds
    } cases[] = {
        {png, out + ".png", "", 0, ""},
        {png, out + ".tif", "", hz::kExitOutput, "libhazmora_oiio.so"},
        {tif, out + "-from-tif.png", "", hz::kExitInput, "libhazmora_oiio.so"},
        {png, out + ".mkv", "--frames 0-1", hz::kExitOutput, "libhazmora_video.so"},
    };
    for (const Case& c : cases) {
        std::string err;
        // Progress is turned off because the error output is checked as a whole below: empty on
        // success, exactly one line on failure.
        int code = RunProgram(
            "", program, "render rimliner '" + c.input + "' '" + c.output + "' --progress none " + c.options, &err);
        EXPECT_EQ(code, c.code) << c.output << ": " << err;
        if (c.library.empty()) {
            EXPECT_EQ(err, "") << c.output;
            continue;
        }
        EXPECT_TRUE(Has(err, c.library) && Has(err, "cannot be loaded")) << err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(err.rfind("hazmora: ", 0), 0u) << err;
        // The first newline must be the last character, which means exactly one complete line. An
        // empty text would pass too, as both sides become npos, but the checks above already
        // demand content.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        struct stat st;
        EXPECT_NE(stat(c.output.c_str(), &st), 0) << c.output << " was left behind";
    }
    // Of the outputs only the PNG is listed, since the failing cases must leave none. The program
    // has to go before its directory, and bin before the root.
    for (const std::string& p : {program, png, tif, out + ".png"}) std::remove(p.c_str());
    rmdir(bin.c_str());
    rmdir(root.c_str());
}

TEST(PngWrite, EveryLevelGivesThePixelsAndTheSameBytesEachRun) {
    hz::Image source = ts::Pattern(61, 37);
    std::string input = ts::TempPicture("levels-in.png", source);
    struct Case {
        std::string option;
        std::string name;
    } cases[] = {{"", "default"},
                 {"--png-compression 0", "0"},
                 {"--png-compression 1", "1"},
                 {"--png-compression 6", "6"},
                 {"--png-compression 9", "9"}};
    // Holds the latest file contents per case name. The second run is compared with what the first
    // stored, and the sizes of different levels are compared after the loop.
    std::map<std::string, std::string> bytes;
    for (const Case& c : cases) {
        std::string output = ts::TempPath("levels-" + c.name + ".png");
        std::string err;
        for (int run = 0; run < 2; ++run) {
            int code = RunProgram("", HAZMORA_CLI,
                                  "render rimliner '" + input + "' '" + output + "' --set Blend=0 " + c.option, &err);
            ASSERT_EQ(code, 0) << c.name << ": " << err;
            std::string now = ts::FileBytes(output);
            if (run == 1) {
                EXPECT_EQ(now, bytes[c.name]) << "level " << c.name << " differs from run to run";
            }
            bytes[c.name] = now;
        }
        EXPECT_EQ(ts::DifferingPixels(ts::ReadPicture(output), source), 0) << c.name;
        std::remove(output.c_str());
    }
    // Leaving the option out must equal level 6 byte for byte. Level 0 stores without compressing,
    // so it must be strictly larger than level 1, while levels 1 and 9 may tie on so small a
    // picture.
    EXPECT_EQ(bytes["default"], bytes["6"]);
    EXPECT_GT(bytes["0"].size(), bytes["1"].size());
    EXPECT_GE(bytes["1"].size(), bytes["9"].size());
    std::remove(input.c_str());
}

TEST(PngWrite, LevelsOutsideZeroToNineAreRefused) {
    std::string input = ts::TempPicture("refused-in.png", ts::Pattern(8, 8));
    std::string output = ts::TempPath("refused-out.png");
    // One value below the range, one above, one that is no number, one fraction, and a quoted
    // empty string, which the shell passes on as an empty argument instead of dropping it.
    for (const std::string level : {"-1", "10", "x", "3.5", "''"}) {
        std::string err;
        int code = RunProgram("", HAZMORA_CLI,
                              "render rimliner '" + input + "' '" + output + "' --png-compression " + level, &err);
        EXPECT_EQ(code, hz::kExitUsage) << level;
        EXPECT_TRUE(Has(err, "--png-compression")) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        struct stat st;
        EXPECT_NE(stat(output.c_str(), &st), 0);
    }
    std::remove(input.c_str());
}

// A PNG's chunks but its pixels (IDAT), each as type and contents.
std::vector<std::string> HeaderChunks(const std::string& path) {
    std::string d = ts::FileBytes(path);
    std::vector<std::string> chunks;
    // Chunks start after the 8-byte signature. Each has 4 bytes of length, 4 of type, the contents
    // and a 4-byte checksum, hence 12 + length: an IHDR of 13 bytes at 8 puts the next chunk at
    // 33. The bound keeps the length and type readable.
    for (size_t at = 8; at + 12 <= d.size();) {
        // The length is big-endian. Each char goes through uint8_t first, because a signed char of
        // 0x80 or more would otherwise extend its sign into the higher bytes.
        uint32_t length = (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
                          (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
        std::string type = d.substr(at + 4, 4);
        if (type != "IDAT") chunks.push_back(type + ":" + d.substr(at + 8, length));
        at += 12 + length;
    }
    return chunks;
}

// The header is the one the image library writes for the input's
// attributes and the two the render sets: Software, and the line it adds to
// ImageHistory.
TEST(PngWrite, APassThroughKeepsTheHeaderTheImageLibraryWrote) {
    std::string version;
    ASSERT_EQ(ts::RunCli("--version", &version), 0);
    // Keeps the text before the first " (", which is what the render is expected to write as
    // Software and at the start of its history line.
    version = version.substr(0, version.find(" ("));
    struct Case {
        std::string name;
        bool resolution, aspect_only, texts;
        int channels;
    } cases[] = {
        {"plain", false, false, false, 4},
        {"resolution", true, false, true, 4},
        {"aspect", false, true, false, 3},
        {"texts", false, false, true, 3},
    };
    for (const Case& c : cases) {
        std::string input = ts::TempPath("header-" + c.name + ".png");
        std::string output = ts::TempPath("header-" + c.name + "-out.png");
        const int width = 9, height = 5;
        OIIO::ImageSpec spec(width, height, c.channels, OIIO::TypeDesc::UINT8);
        if (c.resolution) {
            spec.attribute("XResolution", 300.0f);
            spec.attribute("YResolution", 150.0f);
            spec.attribute("ResolutionUnit", "inch");
        }
        if (c.aspect_only) spec.attribute("PixelAspectRatio", 2.0f);
        if (c.texts) {
            spec.attribute("Artist", "Ada Quill");
            spec.attribute("ImageDescription", "a plate");
            spec.attribute("Comment", "take 3");
            spec.attribute("DateTime", "2021:03:04 05:06:07");
        }
        spec.attribute("oiio:ColorSpace", "sRGB");
        // Marks the colours as not multiplied by alpha, so the library writes the bytes as given.
        if (c.channels == 4) spec.attribute("oiio:UnassociatedAlpha", 1);
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * c.channels);
        // The values wrap modulo 256: 11, 48, 85 and so on. As 37 is odd they repeat only after
        // 256 steps, so the 180 bytes at most used here all differ and a misplaced byte shows.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
        // A failed ASSERT leaves only this lambda, not the test. Closing is part of the check
        // because a writer may finish the file only then.
        auto write = [&](const std::string& path, const OIIO::ImageSpec& with) {
            auto out = OIIO::ImageOutput::create(path);
            ASSERT_TRUE(out && out->open(path, with) && out->write_image(OIIO::TypeDesc::UINT8, pixels.data()) &&
                        out->close());
        };
        write(input, spec);
        OIIO::ImageSpec rendered = spec;
        rendered.attribute("Software", version);
        // This text must match the options of the render below; the input and output paths do not
        // appear in it.
        rendered.attribute("ImageHistory", version + " render rimliner --set Blend=0");
        std::string expected = ts::TempPath("header-" + c.name + "-expected.png");
        write(expected, rendered);
        std::string err;
        int code = RunProgram("", HAZMORA_CLI, "render rimliner '" + input + "' '" + output + "' --set Blend=0", &err);
        ASSERT_EQ(code, 0) << c.name << ": " << err;
        // Comparing the lists checks the order of the chunks as well as their types and contents.
        EXPECT_EQ(HeaderChunks(output), HeaderChunks(expected)) << c.name;
        std::remove(expected.c_str());
        EXPECT_EQ(ts::DifferingPixels(ts::ReadPicture(output), ts::ReadPicture(input)), 0) << c.name;
        std::remove(input.c_str());
        std::remove(output.c_str());
    }
}

}  // namespace
