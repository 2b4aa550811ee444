// The committed fuzz corpus, replayed through the fuzz entry points by the
// ordinary build: every input that ever found a fault stays a test.
#include <dirent.h>

#include <fstream>
#include <iterator>

#include "fuzz_entries.h"
#include "support.h"

namespace {

// Dot entries, "." and ".." among them, are skipped. A folder that cannot be opened gives an empty
// list.
std::vector<std::string> CorpusFiles(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting makes every replay run alike.
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzCorpus : public ::testing::TestWithParam<fz::Target> {};

TEST_P(FuzzCorpus, EveryInputRunsCleanly) {
    std::vector<std::string> files =
        CorpusFiles(std::string(HAZMORA_SOURCE_DIR) + "/tests/fuzz/corpus/" + GetParam().name);
    // Without this a missing folder would pass with nothing replayed.
    ASSERT_FALSE(files.empty()) << "no corpus for " << GetParam().name;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(GetParam().entry(bytes.data(), bytes.size()), 0);
    }
}

// The target's name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(fz::kTargets),
                         [](const ::testing::TestParamInfo<fz::Target>& info) { return std::string(info.param.name); });

}  // namespace
