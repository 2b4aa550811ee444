# Cross build of the 64-bit Windows modules and hazmora.exe with Debian's
# MinGW-w64 compiler for x86_64:
#
#     cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
#
# Floating point goes through SSE2 on x86_64 without asking, as on Linux. The
# C and C++ runtimes are linked statically: a module needs no DLL beyond the
# system's.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HAZMORA_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
