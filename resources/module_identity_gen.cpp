// Writes a module's identity source: its effect name, its module file's name,
// its build stamp and its PiPL, the last placed in the ELF section ".pipl"
// where a host reads it without running the module (the PiPL of a Linux
// module).
//
//     module_identity_gen "QF Pinchex" QF_Pinchex.AEX out.cpp
#include <cstdio>
#include <string>

#include "pipl.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: module_identity_gen EFFECT_NAME MODULE_FILE OUTPUT.cpp\n");
        return 2;
    }
    std::string name = argv[1];
    std::string module_file = argv[2];
    std::vector<uint8_t> pipl = BuildPiPL(name, PiPLTarget::kLinux);
    FILE* out = fopen(argv[3], "w");
    if (!out) {
        perror(argv[3]);
        return 1;
    }
    fprintf(out, "// Made by the build from the module's constants.\n");
    fprintf(out, "extern const char kEffectName[] = \"%s\";\n", name.c_str());
    fprintf(out, "extern const char kModuleFile[] = \"%s\";\n", module_file.c_str());
    fprintf(out, "extern const char kBuildStamp[] = __TIME__ \" \" __DATE__;\n");
    fprintf(out, "__attribute__((section(\".pipl\"), used)) static const unsigned char kPiPL[%zu] = {", pipl.size());
    for (size_t i = 0; i < pipl.size(); ++i)
        fprintf(out, "%s%u", i == 0 ? "\n    " : (i % 16 == 0 ? ",\n    " : ", "), pipl[i]);
    fprintf(out, "\n};\n");
    return fclose(out) == 0 ? 0 : 1;
}
