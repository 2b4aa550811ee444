# Cross build of the 32-bit Windows modules and hazmora.exe with Debian's
# MinGW-w64 compiler for i686:
#
#     cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The effects round to single and double precision where they say so; the
# x87 unit would keep extended precision, so all floating point goes through
# SSE2. The C and C++ runtimes are linked statically: a module needs no DLL
# beyond the system's.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HAZMORA_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
