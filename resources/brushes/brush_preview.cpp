// Writes every stored brush picture of a folder as a PNG, read by the same
// code the brush loader uses.
//
//     brush_preview BRUSH_DIR PNG_DIR
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brush_loader_internal.h"
#include "host.h"
#include "picture_io.h"

// One host session serves the whole folder. A picture that cannot be read or written is counted
// and the loop goes on, so the exit status is 1 after any failure, and 2 for a wrong argument
// count.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: brush_preview BRUSH_DIR PNG_DIR\n");
        return 2;
    }
    std::string from = argv[1], to = argv[2];
    DIR* dir = opendir(from.c_str());
    if (!dir) {
        perror(from.c_str());
        return 1;
    }
    int failures = 0;
    hz::Session* session = hz::OpenSession(hz::HostFaults());
    PF_InData in_data = hz::SessionInData(session);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The length test comes first because size() - 4 would wrap around for shorter names. It
        // also drops a bare ".dib" (4 characters), while "a.dib" (5) passes.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".dib") != 0) continue;
        std::ifstream file(from + "/" + name, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        PF_EffectWorld* brush = BrushFromStoredPicture(&in_data, bytes.data(), bytes.size());
        if (!brush) {
            fprintf(stderr, "%s: not a picture the loader takes\n", name.c_str());
            ++failures;
            continue;
        }
        hz::Image image = hz::WorldToImage(*brush);
        for (PF_Pixel& p : image.pixels) p.alpha = 255;  // the brush's alpha is 0; show it opaque
        std::string error;
        // "star.dib" loses its last four characters and becomes "star.png".
        if (!hz::WriteImage(to + "/" + name.substr(0, name.size() - 4) + ".png", image, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            ++failures;
        }
        // Reached after a failed write too. The world is disposed of before the struct that
        // describes it is freed.
        in_data.utils->dispose_world(in_data.effect_ref, brush);
        free(brush);
    }
    closedir(dir);
    hz::CloseSession(session);
    return failures == 0 ? 0 : 1;
}
