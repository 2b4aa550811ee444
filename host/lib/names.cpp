// Effect and parameter names as users write them, and their suggestions.
#include "names.h"
#include "text.h"

#include "times.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace hz {

namespace {

// With no '/' in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the whole text
// counts as the file name.
std::string FileStem(const std::string& path) {
    std::string file = path.substr(path.find_last_of('/') + 1);
    size_t dot = file.find_last_of('.');
    // The last dot alone ends the stem: "QF_Rivad.AEX" gives "QF_Rivad", while "a.b.aex" gives
    // "a.b".
    return dot == std::string::npos ? file : file.substr(0, dot);
}

// The ordinal of `p` among the parameters sharing its name (1-based), and how many share it.
void NameShare(const Module& module, const ParamInfo& p, int* ordinal, int* count) {
    *ordinal = 0;
    *count = 0;
    std::string name = Lower(p.name);
    for (const ParamInfo& q : module.params) {
        if (Lower(q.name) != name) continue;
        ++*count;
        // Counting indexes up to and including p's own makes the ordinal follow index order: the
        // first of three gets 1, the last gets 3.
        if (q.index <= p.index) ++*ordinal;
    }
}

// Whether `words` stands in `name` as whole words ("wind" in "wind amount").
bool HoldsWords(const std::string& name, const std::string& words) {
    // A hit inside a longer word does not end the search, which resumes one character on: "wind"
    // in "rewind wind" fails at 2 and succeeds at 7. Spaces and the ends of the name bound a word;
    // punctuation does not.
    for (size_t at = name.find(words); at != std::string::npos; at = name.find(words, at + 1)) {
        size_t end = at + words.size();
        if ((at == 0 || name[at - 1] == ' ') && (end == name.size() || name[end] == ' ')) return true;
    }
    return false;
}

// The one candidate that holds `wanted` as whole words, or "" (none, or
// several: "Color" names no one of four colours).
std::string OnlyNameWithWords(const std::string& wanted, const std::vector<std::string>& candidates) {
    std::string words = Lower(Trim(wanted)), found;
    // Stopping on blank input also keeps an empty search text out of HoldsWords, where find would
    // match it at every position.
    if (words.empty()) return "";
    for (const std::string& c : candidates) {
        // Parameters may share a name, so a repeat of the one already found is skipped instead of
        // counting as a second, competing candidate.
        if (!HoldsWords(Lower(c), words) || Lower(c) == Lower(found)) continue;
        if (!found.empty()) return "";
        found = c;
    }
    return found;
}

}  // namespace

std::string BareEffectName(const std::string& effect_name) {
    std::string s = Lower(Trim(effect_name));
    // The text is already in lower case here, so two spellings of the prefix suffice. "QF_Rivad"
    // becomes "rivad", and a bare "qf_" becomes empty, which ListingMatches has to rule out.
    if (s.rfind("qf ", 0) == 0 || s.rfind("qf_", 0) == 0) s = s.substr(3);
    return s;
}

// Fills a table in which d[i][j] is the cost of turning the first i characters of a into the first
// j of b. A cell builds on cells above and to the left, so the rows are filled in order and the
// answer ends up in the last corner.
int EditDistance(const std::string& a_in, const std::string& b_in) {
    std::string a = Lower(a_in), b = Lower(b_in);
    size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    // Reaching the empty text from i characters takes i deletions; the row below likewise takes j
    // insertions.
    for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap reaches back two rows and two columns, hence the bounds on i and j. "wnid"
            // against "wind" costs 1 this way, where two substitutions would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

std::string ClosestName(const std::string& wanted, const std::vector<std::string>& candidates) {
    std::string best;
    int best_distance = 0;
    for (const std::string& c : candidates) {
        int distance = EditDistance(wanted, c);
        // The strict comparison keeps the earlier of two equally close candidates, so the order of
        // the list decides ties.
        if (best.empty() || distance < best_distance) {
            best = c;
            best_distance = distance;
        }
    }
    // Close enough to be a slip of the fingers: a third of the word, at least 2.
    int allowed = std::max<int>(2, static_cast<int>(wanted.size()) / 3);
    // The limit stays at 2 for words of up to 8 characters and becomes 3 at 9. Edit distance goes
    // first; whole words are the fallback for names cut short: "wind" is 7 insertions from "wind
    // amount", far over the limit, yet OnlyNameWithWords finds it.
    if (!best.empty() && best_distance <= allowed) return best;
    return OnlyNameWithWords(wanted, candidates);
}

bool ListingMatches(const ModuleListing& listing, const std::string& wanted) {
    if (EffectNameMatches(listing.effect_name, wanted)) return true;
    std::string stem = Lower(FileStem(listing.path));
    std::string w = Lower(Trim(wanted));
    // The file name counts with or without its extension, compared in lower case on both sides.
    if (w == Lower(listing.path.substr(listing.path.find_last_of('/') + 1)) || w == stem) return true;
    // The last try drops the prefix from both sides, so "rivad" finds "QF_Rivad.AEX". Without the
    // check for empty, "qf_" would match a file whose stem also reduces to nothing.
    return BareEffectName(stem) == BareEffectName(w) && !BareEffectName(w).empty();
}

const ModuleListing* FindEffect(const std::vector<ModuleListing>& listings, const std::string& wanted,
                                const std::string& dir, std::string* error) {
    std::vector<std::string> names;
    for (const ModuleListing& m : listings) {
        // Listings that carry an error are neither matched nor offered as suggestions.
        if (!m.error.empty()) continue;
        // The first match in list order wins. The pointer leads into the caller's vector, so it
        // holds only while that vector lives and is not changed.
        if (ListingMatches(m, wanted)) return &m;
        names.push_back(BareEffectName(m.effect_name));
    }
    // Both sides are compared without the prefix, so its presence or absence does not use up the
    // edits allowed for a typo.
    std::string guess = ClosestName(BareEffectName(wanted), names);
    *error = "no effect \"" + wanted + "\" in " + dir + (guess.empty() ? "" : "; did you mean \"" + guess + "\"?") +
             " (hazmora list shows the effects found)";
    return nullptr;
}

std::string UniqueParamName(const Module& module, const ParamInfo& p) {
    int ordinal, count;
    NameShare(module, p, &ordinal, &count);
    return count > 1 ? p.name + "#" + std::to_string(ordinal) : p.name;
}

// Tries the text as an index, then as a name with an optional #k, and last asks ClosestName for a
// suggestion. `error` is written only when the result is 0.
int ResolveParam(const Module& module, const std::string& text, std::string* error) {
    std::string t = Trim(text);
    bool digits = !t.empty() &&
                  std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // Text made up of digits is taken as an index and never falls through to the search by name.
    if (digits) {
        int index = FindParam(module, t);
        if (index == 0)
            *error = "\"" + module.effect_name + "\" has no parameter " + t + " (it has 1 to " +
                     std::to_string(module.params.size()) + ")";
        return index;
    }
    std::string name = t;
    int wanted_ordinal = 0;
    // A '#' splits off an ordinal only when digits alone follow it: "Color#2" becomes "Color" and
    // 2, while "Color#" stays a name in full. An ordinal of 0 means none was given.
    size_t hash = t.rfind('#');
    if (hash != std::string::npos && hash + 1 < t.size() &&
        std::all_of(t.begin() + static_cast<long>(hash) + 1, t.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        name = Trim(t.substr(0, hash));
        wanted_ordinal = std::atoi(t.c_str() + hash + 1);
    }
    std::vector<const ParamInfo*> same;
    for (const ParamInfo& p : module.params)
        if (Lower(p.name) == Lower(name)) same.push_back(&p);
    // A name held by one parameter may be written plain or with #1; a higher ordinal falls through
    // to the error at the end.
    if (same.size() == 1 && wanted_ordinal <= 1) return same[0]->index;
    if (same.size() > 1 && wanted_ordinal == 0) {
        std::string choices;
        for (size_t k = 0; k < same.size(); ++k)
            choices += (k ? " or \"" : "\"") + same[k]->name + "#" + std::to_string(k + 1) + "\" (" +
                       std::to_string(same[k]->index) + ")";
        *error = "\"" + module.effect_name + "\" has " + std::to_string(same.size()) + " parameters named \"" +
                 same[0]->name + "\": say " + choices;
        return 0;
    }
    if (wanted_ordinal >= 1 && wanted_ordinal <= static_cast<int>(same.size())) return same[wanted_ordinal - 1]->index;
    std::vector<std::string> names;
    for (const ParamInfo& p : module.params) names.push_back(p.name);
    std::string guess = ClosestName(name, names);
    *error = "\"" + module.effect_name + "\" has no parameter \"" + t + "\"" +
             (guess.empty() ? "" : "; did you mean \"" + guess + "\"?") + " (hazmora params lists them)";
    return 0;
}

namespace {

// A frame rate as written: 24, 29.97.
std::string FormatFps(double fps) {
    char text[32];
    snprintf(text, sizeof text, "%g", fps);
    return text;
}

}  // namespace

bool ParseKeySpec(const std::string& text, double fps, KeySpec* key, std::string* error) {
    size_t at = text.find('@');
    size_t eq = at == std::string::npos ? std::string::npos : text.find('=', at);
    std::string when = (at != std::string::npos && eq != std::string::npos) ? text.substr(at + 1, eq - at - 1) : "";
    *error = "--key takes NAME@FRAME=VALUE (FRAME a frame number or seconds such as 2.5s), not \"" + text + "\"";
    // `when` is empty if '@' or '=' is missing or nothing stands between them. The general message
    // is already in `error`, so the plain returns below need no text of their own.
    if (when.empty() || at == 0) return false;
    char* end = nullptr;
    if (when.back() == 's') {
        std::string seconds = when.substr(0, when.size() - 1);
        double value = std::strtod(seconds.c_str(), &end);
        // The sign is taken off for the check alone; strtod then reads the text with it.
        size_t sign = !seconds.empty() && seconds[0] == '-' ? 1 : 0;
        if (!DecimalNumber(seconds.substr(sign))) return false;
        value = std::strtod(seconds.c_str(), &end);
        // The key's frame is one the host's times can reach, as a frame number's is.
        if (!(std::fabs(value * fps) <= INT32_MAX)) {
            *error = "--key: " + when + " at " + FormatFps(fps) +
                     " frames a second lies beyond the frames the host's times hold (-2147483648 to 2147483647)";
            // The range test is a negated <=, so a product that is NaN also ends here, as a
            // comparison with NaN is false.
            return false;
        }
        // Seconds may land between frames, and the fraction is kept: 2.5s at 29.97 gives 74.925.
        key->frame = value * fps;
    } else {
        // Decimal digits within 32 bits: strtol alone would take an out-of-range frame.
        int frame;
        std::string why;
        // The parser's own reason in `why` is dropped in favour of the general message set above.
        if (!ParseFrameNumber(when, &frame, &why)) return false;
        key->frame = static_cast<double>(frame);
    }
    key->name = text.substr(0, at);
    key->value = text.substr(eq + 1);
    key->easing = Easing::kLinear;
    // The last colon may start an easing. ":hold" is cut from the value; a suffix with other
    // characters than letters, as in "12:30", stays part of it; a different word of letters is
    // refused as an unknown easing.
    size_t colon = key->value.rfind(':');
    if (colon != std::string::npos) {
        std::string how = Lower(Trim(key->value.substr(colon + 1)));
        if (how == "ease" || how == "linear" || how == "hold") {
            key->easing = how == "ease" ? Easing::kEase : how == "hold" ? Easing::kHold : Easing::kLinear;
            key->value = key->value.substr(0, colon);
        } else if (!how.empty() && std::all_of(how.begin(), how.end(), [](char c) {
                       return std::isalpha(static_cast<unsigned char>(c)) != 0;
                   })) {
            *error = "--key: a key moves on :linear, :ease or :hold, not :" + how + " (in \"" + text + "\")";
            return false;
        }
    }
    // Clears the message that was set in advance, so success leaves no error text behind.
    error->clear();
    return true;
}

}  // namespace hz
