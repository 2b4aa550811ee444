// Shotcut itself, started on a virtual display, lists every filter from its
// installed description: Shotcut reads the filters' meta.qml from the
// share/shotcut/qml/filters folder beside its program and adds those whose
// MLT service MLT can make, which it says in its log. Skipped, with the
// reason, when Shotcut or xvfb-run is not installed (tools/test-frei0r.sh
// installs and requires both).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "frei0r_support.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// What Shotcut logged about filter `name`: the line after its reading.
std::string Verdict(const std::string& log, const std::string& name) {
    size_t at = log.find("reading filter metadata \"" + name + "\"");
    if (at == std::string::npos) return "not read";
    size_t start = log.find('\n', at);
    if (start == std::string::npos) return "";
    size_t end = log.find('\n', start + 1);
    return log.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Whether Shotcut has said its word on every filter of ours.
bool AllRead(const std::string& log) {
    for (const fz::Effect& e : fz::Effects()) {
        std::string verdict = Verdict(log, std::string("hazmora_") + e.filter);
        if (verdict.empty() || verdict == "not read") return false;
    }
    std::string verdict = Verdict(log, "hazmora_missing");
    return !verdict.empty() && verdict != "not read";
}

TEST(Shotcut, ListsEveryFilterFromItsInstalledDescription) {
    if (std::string(HAZMORA_SHOTCUT).empty() || std::string(HAZMORA_XVFB_RUN).empty())
        GTEST_SKIP() << "Shotcut or xvfb-run is not installed (apt-get install shotcut xvfb)";
    std::string prefix = ts::TempPath("shotcut");
    std::string log;
    ASSERT_EQ(fz::Run({HAZMORA_CMAKE, "--install", HAZMORA_BINARY_DIR, "--prefix", prefix, "--component", "frei0r"}, {},
                      &log),
              0)
        << log;
    // Shotcut beside the installed filters: a copy of its program, whose own
    // qml folder it finds from where it runs, holding links to everything of
    // the real one and the installed filters.
    char real[PATH_MAX];
    ASSERT_NE(realpath(HAZMORA_SHOTCUT, real), nullptr);
    std::string program = real, share = program.substr(0, program.rfind('/')) + "/../share/shotcut";
    std::string qml = prefix + "/share/shotcut/qml";
    ASSERT_EQ(fz::Run({"mkdir", "-p", prefix + "/bin", prefix + "/app", prefix + "/home"}, {}, &log), 0) << log;
    ASSERT_EQ(fz::Run({"cp", program, prefix + "/bin/shotcut"}, {}, &log), 0) << log;
    std::string script = "cd '" + share +
                         "/qml' && for entry in *; do [ \"$entry\" = filters ] || ln -s \"$PWD/$entry\" '" + qml +
                         "/'; done && for entry in filters/*; do ln -s \"$PWD/$entry\" '" + qml +
                         "/filters/'; done && [ -d ../translations ] && ln -s \"$PWD/../translations\" '" + prefix +
                         "/share/shotcut/' || true";
    ASSERT_EQ(fz::Run({"sh", "-c", script}, {}, &log), 0) << log;
    // A filter whose service there is not: read, and left out.
    ASSERT_EQ(fz::Run({"mkdir", "-p", qml + "/filters/hazmora_missing"}, {}, &log), 0) << log;
    ASSERT_TRUE(
        Write(qml + "/filters/hazmora_missing/meta.qml",
              "import QtQuick 2.0\nimport org.shotcut.qml 1.0\n\nMetadata {\n    type: Metadata.Filter\n"
              "    name: 'Hazmora Missing'\n    mlt_service: 'frei0r.hazmora_missing'\n    qml: 'ui.qml'\n}\n"));

    std::string shotcut_log = prefix + "/app/shotcut-log.txt";
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // its own process group, ended as one below
        setenv("FREI0R_PATH", (prefix + "/lib/frei0r-1").c_str(), 1);
        unsetenv("HAZMORA_PLUGINS");  // the installed filters find the installed modules
        setenv("HOME", (prefix + "/home").c_str(), 1);
        std::string out = prefix + "/run.log";
        if (!freopen(out.c_str(), "w", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(127);
        std::string bin = prefix + "/bin/shotcut", appdata = prefix + "/app";
        execl(HAZMORA_XVFB_RUN, HAZMORA_XVFB_RUN, "-a", bin.c_str(), "--noupgrade", "--appdata", appdata.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Shotcut runs until it is closed: wait for its word on every filter (or
    // for it to end), with a guard against a program that hangs.
    std::string text;
    bool exited = false;
    for (int tick = 0; tick < 480 && !exited; ++tick) {
        text = ts::FileBytes(shotcut_log);
        if (AllRead(text)) break;
        int status = 0;
        exited = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!exited) {
        kill(-pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    text = ts::FileBytes(shotcut_log);
    for (const fz::Effect& e : fz::Effects()) {
        std::string name = std::string("hazmora_") + e.filter;
        EXPECT_NE(Verdict(text, name).find("added filter \"Hazmora "), std::string::npos)
            << name << ": " << Verdict(text, name);
    }
    EXPECT_EQ(Verdict(text, "hazmora_missing").find("added filter"), std::string::npos)
        << Verdict(text, "hazmora_missing");
    if (HasFailure()) ADD_FAILURE() << ts::FileBytes(prefix + "/run.log") << text;
    EXPECT_EQ(fz::Run({"rm", "-rf", prefix}, {}, &log), 0);
}

}  // namespace
