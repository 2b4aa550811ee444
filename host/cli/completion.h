// Shell completion for hazmora, written from the command line's own
// definitions, so that it knows every command, option and choice they do.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace hz::cli {

// The commands people are shown (not the hidden ones), one a line.
std::string CommandNames(CLI::App& app);
// A bash completion script, and one for zsh. Effect names come from
// `hazmora list --names`, parameter names from `hazmora params EFFECT --json`.
std::string BashCompletion(CLI::App& app);
std::string ZshCompletion(CLI::App& app);

}  // namespace hz::cli
