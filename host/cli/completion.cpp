// Completion scripts from the command line's definitions: each command's
// options (with the choices their checks allow) and positional arguments.
#include "completion.h"

#include <vector>

namespace hz::cli {

namespace {

// What an option's value or a positional argument is, for completing it.
enum class Value { kNone, kText, kChoice, kFolder, kFile, kEffect, kEffects, kParamSet, kParamKey };

// Holds one option as both scripts need it. ShapeOf fills it from CLI11's definition, and the bash
// and zsh writers below work from it alone.
struct OptionShape {
    std::vector<std::string> names;  // "--frames", "-j"
    Value value = Value::kNone;
    std::vector<std::string> choices;
    bool repeated = false;  // may be given again (--set, --key)
    std::string help;       // the description's first line
};

// The order of positionals is the order on the command line: the bash script indexes it by the
// count of arguments already typed, and zsh numbers it from 1.
struct CommandShape {
    std::string name, help;  // name "" for the options before a command
    std::vector<OptionShape> options;
    std::vector<Value> positionals;
};

// Without a newline find gives npos, and substr then takes the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The choices a check such as IsMember shows in the type ("TEXT:{high,low}").
std::vector<std::string> Choices(const std::string& type) {
    std::vector<std::string> choices;
    // In "TEXT:{high,low}" open is 4 and close is 14, so the list is the 8 characters from 6 on,
    // "high,low". A type without such braces gives an empty result, and ValueOf goes on to its
    // other tests.
    size_t open = type.find(":{"), close = type.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return choices;
    std::string list = type.substr(open + 2, close - open - 2);
    // start may equal the size, so the item behind the last comma is taken too. "high,low" gives
    // "high" with the comma at 4, then start is 5, no comma is left and the end at 8 closes "low";
    // start 9 ends the loop.
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        choices.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return choices;
}

// The order matters: a flag takes nothing, a list of choices is known from the check whatever the
// option is called, and after that the name decides. A new option that takes a file, folder or
// effect has to be added here, else it completes as plain text.
Value ValueOf(const CLI::Option& o, const std::string& name) {
    if (o.get_expected_max() == 0) return Value::kNone;  // a flag
    if (!Choices(o.get_type_name()).empty()) return Value::kChoice;
    if (name == "--plugins") return Value::kFolder;
    if (name == "--preset" || name == "--preset-out") return Value::kFile;
    if (name == "--set" || name == "--vary") return Value::kParamSet;
    if (name == "--key") return Value::kParamKey;
    if (name == "--effects") return Value::kEffects;
    return Value::kText;
}

// An argument not called EFFECT completes as a file, so the name given to add_option settles this.
Value PositionalOf(const std::string& name) { return name == "EFFECT" ? Value::kEffect : Value::kFile; }

CommandShape ShapeOf(const CLI::App& command, const std::string& name) {
    CommandShape shape{name, FirstLine(command.get_description()), {}, {}};
    for (const CLI::Option* o : command.get_options()) {
        if (o->get_positional()) {
            // get_name(true) asks CLI11 for the positional name, such as EFFECT, which carries no
            // dashes.
            shape.positionals.push_back(PositionalOf(o->get_name(true)));
            continue;
        }
        OptionShape option;
        // CLI11 keeps the names without their dashes, so they are put back here. Long names go
        // last because ValueOf is given names.back() and compares it with names such as "--set".
        for (const std::string& s : o->get_snames()) option.names.push_back("-" + s);
        for (const std::string& l : o->get_lnames()) option.names.push_back("--" + l);
        if (option.names.empty()) continue;
        option.value = ValueOf(*o, option.names.back());
        option.choices = Choices(o->get_type_name());
        // An option bound to a vector may take many values, and CLI11 then reports a maximum above
        // 1.
        option.repeated = o->get_expected_max() > 1;
        option.help = FirstLine(o->get_description());
        shape.options.push_back(option);
    }
    return shape;
}

// The options before any command, then each command people are shown.
std::vector<CommandShape> Shapes(CLI::App& app) {
    // The program's own options stay at index 0 under the empty name. BashWords and both script
    // builders rely on this: they read shapes[0] and start their command loops at 1.
    std::vector<CommandShape> shapes = {ShapeOf(app, "")};
    // With a filter get_subcommands walks the defined commands; without one it gives those found
    // while parsing. An empty group hides a command from the help, and here it keeps it out of the
    // scripts as well.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
        if (!command->get_group().empty()) shapes.push_back(ShapeOf(*command, command->get_name()));
    return shapes;
}

// The separator goes in once there is text, so a single word or an empty list comes out without
// one.
std::string Joined(const std::vector<std::string>& words, const std::string& between) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

// with_value leaves the flags out. The bash script needs that shorter list to know which words are
// followed by a value it must step over.
std::vector<std::string> AllNames(const std::vector<OptionShape>& options, bool with_value) {
    std::vector<std::string> names;
    for (const OptionShape& o : options)
        if (!with_value || o.value != Value::kNone) names.insert(names.end(), o.names.begin(), o.names.end());
    return names;
}

// This text opens _hazmora() and declares its locals, and kBashTail closes it, so the generated
// parts must stand between the two. Bash lets a called function see its caller's locals, which is
// how the helpers here can read plugins.
const char* const kBashHead = R"script(# bash completion for hazmora, written by `hazmora completion bash` from the
# command line's own definitions.
_hazmora_params() {  # the parameter names of effect $1, NAME followed by $2
    local name
    hazmora ${plugins:+--plugins "$plugins"} params "$1" --json 2>/dev/null |
        sed -n 's/^ *"unique_name": "\(.*\)",\{0,1\}$/\1/p' |
        while IFS= read -r name; do printf '%s%s\n' "$name" "$2"; done
}
_hazmora_effects() { hazmora ${plugins:+--plugins "$plugins"} list --names 2>/dev/null; }
_hazmora() {
    local cur prev words cword
    _init_completion 2>/dev/null || { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; cword=$COMP_CWORD; words=("${COMP_WORDS[@]}"); }
    local command="" plugins="" effect="" positional=0 valued options kinds i
)script";


// One command's facts for the script: the options that take a value, every
// option, and what its positional arguments are.
std::string BashCommandFacts(const CommandShape& c) {
    std::vector<std::string> kinds;
    for (Value v : c.positionals) kinds.push_back(v == Value::kEffect ? "effect" : "file");
    // The blanks inside valued's quotes let the script look for " --set " as a whole word, so that
    // a part such as " --se " does not match. For render, kinds becomes (effect file file).
    return "        " + c.name + ") valued=\" " + Joined(AllNames(c.options, true), " ") + " \"; options=\"" +
           Joined(AllNames(c.options, false), " ") + "\"; kinds=(" + Joined(kinds, " ") + ") ;;\n";
}

// The names form one case label, as in "-j|--jobs) ", and the rest of the line fills COMPREPLY for
// that kind of value. A free value gets an empty COMPREPLY, so no file names are offered for it.
std::string BashValueCase(const OptionShape& o) {
    std::string labels = Joined(o.names, "|") + ") ";
    switch (o.value) {
    case Value::kChoice: return labels + "COMPREPLY=($(compgen -W \"" + Joined(o.choices, " ") + "\" -- \"$cur\")) ;;";
    case Value::kFolder: return labels + "COMPREPLY=($(compgen -d -- \"$cur\")) ;;";
    case Value::kFile: return labels + "COMPREPLY=($(compgen -f -- \"$cur\")) ;;";
    case Value::kEffects: return labels + "COMPREPLY=($(compgen -W \"$(_hazmora_effects)\" -- \"$cur\")) ;;";
    case Value::kParamSet:
    case Value::kParamKey: {
        // "=" leads on to a value and "@" to a keyframe's frame, so nospace keeps the cursor right
        // behind the sign. The candidates are split at newlines alone, which keeps a name with a
        // space in one piece.
        std::string after = o.value == Value::kParamSet ? "=" : "@";
        return labels + "local IFS=$'\\n'; COMPREPLY=($(compgen -W \"$(_hazmora_params \"$effect\" " + after +
               ")\" -- \"$cur\")); compopt -o nospace 2>/dev/null || true ;;";
    }
    default: return labels + "COMPREPLY=() ;;";
    }
}

// The command, then the effect and the count of positional arguments
// before the word being completed.
std::string BashWords(const std::vector<CommandShape>& shapes) {
    std::vector<std::string> commands;
    for (size_t i = 1; i < shapes.size(); ++i) commands.push_back(shapes[i].name);
    // Both loops share i: the first breaks at the command, the second goes on behind it. In
    // "hazmora render --jobs 4 redureda" with the cursor on the next word, i stops at 1, "--jobs"
    // takes "4" with it, and redureda becomes the effect with positional 1, so kinds[1], a file,
    // comes next.
    std::string text = "    for ((i = 1; i < cword; i++)); do\n"
                       "        case ${words[i]} in\n"
                       "            --plugins) plugins=${words[i+1]}; ((i++)) ;;\n"
                       "            " + Joined(commands, "|") + ") command=${words[i]}; break ;;\n"
                       "        esac\n"
                       "    done\n"
                       "    case $command in\n";
    for (const CommandShape& c : shapes)
        if (!c.name.empty()) text += BashCommandFacts(c);
    // Until a command is typed, $command is empty and this last branch supplies the program's own
    // options.
    text += "        *) valued=\" " + Joined(AllNames(shapes[0].options, true), " ") + " \"; options=\"" +
            Joined(AllNames(shapes[0].options, false), " ") + "\"; kinds=() ;;\n"
            "    esac\n"
            "    for ((i = i + 1; i < cword; i++)); do\n"
            "        case $valued in *\" ${words[i]} \"*) ((i++)); continue ;; esac\n"
            "        [[ ${words[i]} == -* ]] && continue\n"
            "        ((positional == 0)) && effect=${words[i]}\n"
            "        ((positional++))\n"
            "    done\n";
    return text;
}

// The value of the option before the word, as that command takes it.
std::string BashValues(const std::vector<CommandShape>& shapes) {
    // In the script this must follow BashWords, which sets the $command and $effect read here.
    std::string text = "    case $command in\n";
    for (const CommandShape& c : shapes) {
        // The empty command is written as a quoted empty pattern, since a case label cannot be
        // blank.
        text += "        " + (c.name.empty() ? std::string("\"\"") : c.name) + ")\n            case $prev in\n";
        for (const OptionShape& o : c.options)
            if (o.value != Value::kNone) text += "                " + BashValueCase(o) + "\n";
        // When the previous word takes no value the inner case ends in false, so "&& return" is
        // not taken and the script goes on to kBashTail.
        text += "                *) false ;;\n            esac && return ;;\n";
    }
    return text + "    esac\n";
}

// The tests go from the command to options, then to positional arguments. positional counts the
// arguments before the cursor, so it is also the index of the one being typed; beyond the end of
// kinds the entry is empty and files are offered.
const char* const kBashTail = R"script(    if [[ -z $command && $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ ${kinds[positional]} == effect ]]; then
        COMPREPLY=($(compgen -W "$(_hazmora_effects)" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _hazmora hazmora
)script";

// zsh: one _arguments entry for an option or positional argument.
std::string ZshQuoted(const std::string& text) {
    // The result goes inside single quotes, so a quote closes them, adds an escaped quote and
    // opens them again: "input's" becomes "input'\''s". Brackets and colons divide the parts of an
    // _arguments entry and need a backslash to be plain text.
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else if (c == '[' || c == ']' || c == ':') out += std::string("\\") + c;
        else out += c;
    }
    return out;
}

std::string ZshAction(Value value, const std::vector<std::string>& choices) {
    switch (value) {
    case Value::kChoice: return "(" + Joined(choices, " ") + ")";
    case Value::kFolder: return "_files -/";
    case Value::kFile: return "_files";
    case Value::kEffect:
    case Value::kEffects: return "_hazmora_effects";
    case Value::kParamSet: return "_hazmora_params =";
    case Value::kParamKey: return "_hazmora_params @";
    // To _arguments a single space means that a value is expected but nothing can be offered for
    // it.
    default: return " ";
    }
}

std::string ZshSpecs(const CommandShape& c, const std::string& indent) {
    std::string text;
    for (const OptionShape& o : c.options) {
        // Several names exclude one another and share a description: "-j" and "--jobs" give '(-j
        // --jobs)'{-j,--jobs}'[...]'. The braces stand outside the quotes so that zsh expands
        // them. In both forms a quote is left open here and closed at the end of the loop.
        std::string names = o.names.size() > 1 ? "'(" + Joined(o.names, " ") + ")'{" + Joined(o.names, ",") + "}'"
                                               : "'" + o.names[0];
        // A leading * lets zsh offer the option again: "'--set" loses its opening quote to
        // substr(1) and becomes "'*--set".
        if (o.repeated) names = "'*" + names.substr(1);
        text += " \\\n" + indent + names + "[" + ZshQuoted(o.help) + "]";
        if (o.value != Value::kNone) text += ":value:" + ZshAction(o.value, o.choices);
        text += "'";
    }
    // zsh counts arguments from 1, hence i + 1; render's first entry is
    // '1:effect:_hazmora_effects'.
    for (size_t i = 0; i < c.positionals.size(); ++i)
        text += " \\\n" + indent + "'" + std::to_string(i + 1) + ":" +
                (c.positionals[i] == Value::kEffect ? "effect" : "file") + ":" +
                ZshAction(c.positionals[i], {}) + "'";
    return text;
}

// The text stops inside the commands=( list; ZshCompletion adds the entries and closes both the
// list and the function.
const char* const kZshHead = R"script(#compdef hazmora
# zsh completion for hazmora, written by `hazmora completion zsh` from the
# command line's own definitions.
_hazmora_effects() {
    local -a effects
    effects=(${(f)"$(hazmora list --names 2>/dev/null)"})
    _describe 'effect' effects
}

# The parameter names of the effect on the line, each followed by $1.
_hazmora_params() {
    local effect word
    for word in ${words[2,-1]}; do [[ $word != -* ]] && { effect=$word; break; }; done
    local -a names
    names=(${(f)"$(hazmora params $effect --json 2>/dev/null | sed -n 's/^ *"unique_name": "\(.*\)",\{0,1\}$/\1/p')"})
    compadd -S "$1" -a names
}

_hazmora() {
    local -a commands
    commands=(
)script";

}  // namespace

std::string CommandNames(CLI::App& app) {
    std::string text;
    for (const CommandShape& c : Shapes(app))
        if (!c.name.empty()) text += c.name + "\n";
    return text;
}

std::string BashCompletion(CLI::App& app) {
    std::vector<CommandShape> shapes = Shapes(app);
    std::vector<std::string> commands;
    for (size_t i = 1; i < shapes.size(); ++i) commands.push_back(shapes[i].name);
    // The order is fixed by the script's variables: BashWords sets what BashValues reads, and
    // commands has to be declared before kBashTail uses it.
    return kBashHead + BashWords(shapes) + BashValues(shapes) + "    local commands=\"" + Joined(commands, " ") +
           " " + Joined(AllNames(shapes[0].options, false), " ") + "\"\n" + kBashTail;
}

std::string ZshCompletion(CLI::App& app) {
    std::vector<CommandShape> shapes = Shapes(app);
    std::string text = kZshHead;
    for (size_t i = 1; i < shapes.size(); ++i)
        text += "        '" + shapes[i].name + ":" + ZshQuoted(shapes[i].help) + "'\n";
    // '*::argument' makes zsh narrow words to what follows the program's name, so $words[1] is the
    // command, and the argument numbers written by ZshSpecs count from behind it.
    text += "    )\n    _arguments -C" + ZshSpecs(shapes[0], "        ") +
            " \\\n        '1:command:->command' \\\n        '*::argument:->argument'\n"
            "    case $state in\n"
            "        command) _describe 'command' commands ;;\n"
            "        argument)\n"
            "            case $words[1] in\n";
    for (size_t i = 1; i < shapes.size(); ++i)
        text += "                " + shapes[i].name + ") _arguments" + ZshSpecs(shapes[i], "                    ") +
                " ;;\n";
    return text + "            esac\n            ;;\n    esac\n}\n\n_hazmora \"$@\"\n";
}

}  // namespace hz::cli
