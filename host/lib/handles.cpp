// Memory handles for a module.
#include <cstdlib>
#include <cstring>

#include "callbacks_internal.h"

namespace hz::callbacks {

// --- Memory handles ---
//
// A handle points at the block's pointer; the block's size is kept in front
// of that pointer. None of Hazmora's effects use handles; the suite is here
// because a module of this API may call it.

struct HandleBlock {
    void* data;
    HandleSize size;
};

PF_Handle HostNewHandle(HandleSize size) {
    HandleBlock* block = static_cast<HandleBlock*>(calloc(1, sizeof(HandleBlock)));
    if (!block) return nullptr;
    block->data = calloc(1, size > HandleSize(0) ? static_cast<size_t>(size) : 1);
    if (!block->data) {
        free(block);
        return nullptr;
    }
    block->size = size;
    return &block->data;
}

HandleBlock* BlockOf(PF_Handle handle) { return reinterpret_cast<HandleBlock*>(handle); }

void* HostLockHandle(PF_Handle handle) { return handle ? *handle : nullptr; }
void HostUnlockHandle(PF_Handle) {}

void HostDisposeHandle(PF_Handle handle) {
    if (!handle) return;
    free(BlockOf(handle)->data);
    free(BlockOf(handle));
}

HandleSize HostGetHandleSize(PF_Handle handle) { return handle ? BlockOf(handle)->size : 0; }

PF_Err HostResizeHandle(HandleSize size, PF_Handle* handle) {
    if (!handle || !*handle) return PF_Err_BAD_CALLBACK_PARAM;
    HandleBlock* block = BlockOf(*handle);
    void* grown = realloc(block->data, size > HandleSize(0) ? static_cast<size_t>(size) : 1);
    if (!grown) return PF_Err_OUT_OF_MEMORY;
    if (size > block->size) memset(static_cast<char*>(grown) + block->size, 0, static_cast<size_t>(size - block->size));
    block->data = grown;
    block->size = size;
    return PF_Err_NONE;
}

}  // namespace hz::callbacks
