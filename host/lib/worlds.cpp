// Worlds: the pixel blocks the host makes for itself and for a module, what
// a module disposes of, what it left behind, and the threads the host's own
// work on them may use.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "callbacks_internal.h"
#include "deep_worlds.h"
#include "host_platform.h"

namespace hz {

namespace {

std::atomic<int> g_host_thread_limit{0};  // 0: none

}  // namespace

namespace callbacks {

PF_Err NewWorld(PF_ProgPtr ref, int32_t width, int32_t height, int32_t flags, PF_EffectWorld* world) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    // Asked before anything is allocated or counted, so a refused call leaves the context's list
    // and report as this function found them.
    if (RefuseCall(ctx, kOpNewWorld, &code)) return code;
    if (!world) return PF_Err_BAD_CALLBACK_PARAM;
    if (!AllocateWorldPixels(width, height, ctx->faults.row_padding_bytes, (flags & PF_NewWorldFlag_CLEAR_PIXELS) != 0,
                             world))
        return PF_Err_OUT_OF_MEMORY;
    // Worlds are tracked by pixel address. DisposeWorld accepts only addresses in this set, and
    // ReleaseLeftoverWorlds frees those still in it.
    ctx->live_worlds.insert(world->data);
    ctx->report.worlds_created += 1;
    ctx->report.new_world_sizes.emplace_back(width, height);
    return PF_Err_NONE;
}

PF_Err DisposeWorld(PF_ProgPtr ref, PF_EffectWorld* world) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpDisposeWorld, &code)) return code;
    // The erase is both the check and the removal. A world whose pixels are not in the set, such
    // as one already disposed of, is refused before anything is freed.
    if (!world || ctx->live_worlds.erase(world->data) == 0) return PF_Err_BAD_CALLBACK_PARAM;
    FreeWorldPixels(world);
    return PF_Err_NONE;
}

}  // namespace callbacks

void ClearPixels(PF_Pixel* pixels, int rows, size_t row_pixels) {
    callbacks::ForRowBands(rows, static_cast<size_t>(rows) * row_pixels / callbacks::kPlainPixelsPerUnit,
                           [&](int band_begin, int band_end) {
                               // A band runs from band_begin up to but not including band_end. The
                               // counts are widened to size_t before multiplying, so large worlds
                               // do not overflow int.
                               memset(pixels + static_cast<size_t>(band_begin) * row_pixels, 0,
                                      static_cast<size_t>(band_end - band_begin) * row_pixels * sizeof(PF_Pixel));
                           });
}

bool AllocateWorldPixels(int width, int height, int row_padding_bytes, bool clear, PF_EffectWorld* world) {
    // Zeroed before the checks, so after a failure the caller holds a world with null data and no
    // size.
    memset(world, 0, sizeof *world);
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return false;
    size_t rowbytes = static_cast<size_t>(width) * sizeof(PF_Pixel) + static_cast<size_t>(row_padding_bytes);
    size_t bytes = rowbytes * static_cast<size_t>(height);
    // The limit on each side does not ensure this: 32767 by 32767 pixels at 4 bytes come to
    // 4294705156 bytes, above the 2147483648 allowed.
    if (bytes > (size_t(1) << 31)) return false;  // more than a host world may hold
    void* data = clear ? calloc(1, bytes) : malloc(bytes);
    if (!data) return false;
    if (!clear) memset(data, 0xA5, bytes);  // not cleared: show it
    world->data = static_cast<PF_PixelPtr>(data);
    world->rowbytes = static_cast<int32_t>(rowbytes);
    world->width = width;
    world->height = height;
    world->extent_hint = MakeRect(0, 0, width, height);
    return true;
}

void FreeWorldPixels(PF_EffectWorld* world) {
    // Must come before the free: once released, the address can be handed out again for another
    // world.
    callbacks::ForgetWorldFormat(world->data);
    free(world->data);
    world->data = nullptr;
}

void ReleaseLeftoverWorlds(PF_HostContext* ctx) {
    ctx->report.worlds_leaked = static_cast<int>(ctx->live_worlds.size());
    // The set holds bare addresses, not the module's world structs, so the memory is freed
    // directly and any struct the module kept still points at it.
    for (void* data : ctx->live_worlds) {
        callbacks::ForgetWorldFormat(data);
        free(data);
    }
    ctx->live_worlds.clear();
}

void LimitHostThreads(int threads) { g_host_thread_limit = threads > 0 ? threads : 0; }

int HostThreads() {
    // The limit is read once, so the test and the result agree even if another thread changes it
    // meanwhile. With 16 cores, a limit of 4 gives 4 and a limit of 32 gives 16.
    int cores = UsableCores(), limit = g_host_thread_limit;
    return limit > 0 && limit < cores ? limit : cores;
}

}  // namespace hz
