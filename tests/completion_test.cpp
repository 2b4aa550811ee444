// The man page and the shell completion know every command and option the
// help shows, and the completion offers the effects' and parameters' names.
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "support.h"

namespace {

// Takes the commands and options from the program's own help and looks for each in the installed
// man page and in the bash and zsh completion files, so no second list is kept here. HelpCommands
// and HelpOptions parse the help, while Complete runs the bash completion in a real shell and
// returns what it offers, one word to a line. BuildDir finds the files by cutting the last two
// parts off the program's path: build/bin/hazmora gives build.
std::string BuildDir() {
    std::string cli = HAZMORA_CLI;
    cli = cli.substr(0, cli.rfind('/'));
    return cli.substr(0, cli.rfind('/'));
}

// A file that can't be opened reads as an empty string, so the searches in it fail. Whitespace and
// the last newline are kept, which the exact comparisons of completions rely on.
std::string Text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The commands under "Subcommands:" in the main help.
std::vector<std::string> HelpCommands() {
    std::string help;
    EXPECT_EQ(ts::RunCli("--help", &help), 0);
    std::vector<std::string> commands;
    // If the heading is missing, find gives npos and substr throws.
    std::istringstream lines(help.substr(help.find("Subcommands:")));
    std::string line;
    // Skips the heading itself, which isn't indented and would end the loop at once.
    std::getline(lines, line);
    // The list ends at the first line without two leading spaces. The name runs from column 2 to
    // the next space, so "  render  ..." gives "render".
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0)
        commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    return commands;
}

// The long options a command's help shows.
std::vector<std::string> HelpOptions(const std::string& command) {
    std::string help;
    EXPECT_EQ(ts::RunCli(command + " --help", &help), 0);
    std::vector<std::string> options;
    // Anchored to the start of the line, so options mentioned within a description aren't taken. A
    // short form is skipped: "  -h,--help" gives "--help".
    const std::regex option(R"(^  (?:-\w,)?(--[a-z][a-z-]*))");
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, option)) options.push_back(m[1]);
    }
    return options;
}

TEST(Completion, TheManPageAndBothShellsKnowEveryCommandAndOption) {
    std::string man = Text(BuildDir() + "/share/man/man1/hazmora.1");
    std::string bash = Text(BuildDir() + "/share/bash-completion/completions/hazmora");
    std::string zsh = Text(BuildDir() + "/share/zsh/site-functions/_hazmora");
    std::vector<std::string> commands = HelpCommands();
    // Guards the loop below, which would pass without checking anything if no commands were
    // parsed.
    ASSERT_GE(commands.size(), 7u);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        std::string title = command;
        for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(man.find(".SH \"HAZMORA " + title + "\""), std::string::npos);
        EXPECT_NE(bash.find("        " + command + ") valued="), std::string::npos);
        EXPECT_NE(zsh.find("        '" + command + ":"), std::string::npos);
        std::vector<std::string> options = HelpOptions(command);
        EXPECT_FALSE(options.empty());
        for (const std::string& o : options) {
            SCOPED_TRACE(o);
            EXPECT_NE(man.find(o), std::string::npos);
            // The spaces on both sides keep a longer option from standing in for a shorter one
            // that it contains.
            EXPECT_NE(bash.find(" " + o + " "), std::string::npos);
            // An option with a short form is written in braces in zsh, so its name is followed by
            // }'[ instead of [ alone.
            EXPECT_TRUE(zsh.find(o + "[") != std::string::npos || zsh.find(o + "}'[") != std::string::npos);
        }
    }
    // With -n bash only parses the script, which catches syntax errors without running it.
    EXPECT_EQ(std::system(("bash -n '" + BuildDir() + "/share/bash-completion/completions/hazmora'").c_str()), 0);
}

// Words completed in bash, through the real program on the PATH.
std::string Complete(const std::string& words) {
    std::string script = ts::TempPath("complete.sh"), out = ts::TempPath("complete.out");
    // Sets what bash itself would set before calling the function, with the cursor on the last
    // word: "hazmora en" makes two words and COMP_CWORD 1.
    std::ofstream(script) << "source '" << BuildDir() << "/share/bash-completion/completions/hazmora'\n"
                          << "COMP_WORDS=(" << words << "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _hazmora\n"
                          << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The build's bin comes first on the PATH so that the completion asks this program for names.
    // Error output joins the reply, so a complaint from the shell breaks the comparison too.
    std::string run = "PATH='" + BuildDir() + "/bin':\"$PATH\" HAZMORA_PLUGINS='" HAZMORA_PLUGIN_DIR "' bash '" +
                      script + "' >'" + out + "' 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0);
    std::string reply = Text(out);
    std::remove(script.c_str());
    std::remove(out.c_str());
    return reply;
}

TEST(Completion, BashOffersCommandsOptionsEffectsAndParameters) {
    struct Case {
        std::string words, offers;
    } cases[] = {
        {"hazmora en", "encode\n"},
        {"hazmora sheet in.png out.png --ti", "--tile-width\n"},
        {"hazmora render --progress ''", "bar\njson\nnone\n"},
        {"hazmora render pinch", "pinchex\n"},
        {"hazmora render redureda in.png out.png --set Wi", "Wind Amount=\n"},
        {"hazmora render --frame 3 glowrift in.png out.png --key 'Bloom T'", "Bloom Threshold@\n"},
        {"hazmora sheet in.png out.png --effects ri", "rimliner\nrired\n"},
    };
    // The whole reply is compared, so order and extra words count. In the --frame 3 case the
    // completion has to pass over the option's value to find the effect, and names end in = for
    // --set but in @ for --key.
    for (const Case& c : cases) EXPECT_EQ(Complete(c.words), c.offers) << c.words;
}

}  // namespace
