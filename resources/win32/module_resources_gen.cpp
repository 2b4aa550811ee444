// Writes a Windows module's identity source and resource script from the
// module's constants: the PiPL (built by BuildPiPL, written beside the script
// as a binary file), the About dialog template 102 and, for a module that
// draws with brushes, one bitmap resource per stored brush picture.
//
//     module_resources_gen win32|win64 "QF Pinchex" QF_Pinchex.AEX OUT_DIR/Pinchex [BRUSH1=picture.dib ...]
//
// writes OUT_DIR/Pinchex_identity.cpp, OUT_DIR/Pinchex.pipl and OUT_DIR/Pinchex.rc;
// the first argument names the kind of module, which its PiPL describes.
#include <cstdio>
#include <string>
#include <vector>

#include "pipl.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) {
        perror(path.c_str());
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    return fclose(out) == 0 && ok;
}

// A path inside a resource script's double quotes: forward slashes, quotes doubled.
std::string Quoted(const std::string& path) {
    std::string q = "\"";
    for (char c : path) {
        if (c == '\\') q += '/';
        else if (c == '"') q += "\"\"";
        else q += c;
    }
    return q + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    PiPLTarget target;
    if (argc < 5 || !PiPLTargetFromName(argv[1], &target) || target == PiPLTarget::kLinux) {
        fprintf(
            stderr,
            "usage: module_resources_gen win32|win64 EFFECT_NAME MODULE_FILE OUTPUT_STEM [RESOURCE=PICTURE.dib]...\n");
        return 2;
    }
    std::string name = argv[2];
    std::string module_file = argv[3];
    std::string stem = argv[4];

    std::string identity =
        "// Made by the build from the module's constants.\n"
        "extern const char kEffectName[] = \"" +
        name +
        "\";\n"
        "extern const char kModuleFile[] = \"" +
        module_file +
        "\";\n"
        "extern const char kBuildStamp[] = __TIME__ \" \" __DATE__;\n";
    if (!WriteFile(stem + "_identity.cpp", identity)) return 1;

    std::vector<uint8_t> pipl = BuildPiPL(name, target);
    if (!WriteFile(stem + ".pipl", std::string(pipl.begin(), pipl.end()))) return 1;

    std::string rc =
        "// Made by the build from the module's constants.\n"
        "#include <windows.h>\n"
        "\n"
        "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US\n"
        "\n"
        "16000 PIPL " +
        Quoted(stem + ".pipl") +
        "\n"
        "\n"
        "102 DIALOGEX 0, 0, 255, 101\n"
        "STYLE DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU\n"
        "CAPTION \"Vantorix Plugin\"\n"
        "FONT 8, \"MS Shell Dlg\", 0, 0, 1\n"
        "BEGIN\n"
        "    DEFPUSHBUTTON \"OK\", 1, 198, 80, 50, 14\n"
        "    LTEXT \"\", 11, 7, 18, 241, 13, SS_NOPREFIX | WS_BORDER | NOT WS_GROUP\n"
        "    LTEXT \"\", 12, 7, 31, 241, 13, SS_NOPREFIX | WS_BORDER | NOT WS_GROUP\n"
        "END\n";
    // The stored pictures are bitmaps without a file header, exactly what a
    // bitmap resource holds, so they go in as raw data of type 2 (RT_BITMAP).
    for (int i = 5; i < argc; ++i) {
        std::string entry = argv[i];
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) {
            fprintf(stderr, "module_resources_gen: %s is not RESOURCE=PICTURE\n", entry.c_str());
            return 2;
        }
        if (i == 5) rc += "\n";
        rc += entry.substr(0, eq) + " 2 " + Quoted(entry.substr(eq + 1)) + "\n";
    }
    return WriteFile(stem + ".rc", rc) ? 0 : 1;
}
