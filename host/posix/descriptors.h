// File-descriptor helpers the rooms that talk to worker processes over pipes
// share (the preview's workers and the shot's workers on POSIX systems).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace hz {

// Writes all `size` bytes, going on after short writes and interrupted calls.
// False when the descriptor refuses (a closed pipe, a full disk).
inline bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace hz
