# Cross build of the 32-bit Windows modules and hazmora.exe with Debian's
# MinGW-w64 compiler for i686:
#
#     cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The effects round to single and double precision where they say so; the
# x87 unit would keep extended precision, so all floating point goes through
# SSE2. The C and C++ runtimes are linked statically: a module needs no DLL
# beyond the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(HAZMORA_MINGW_PREFIX i686-w64-mingw32)
# The posix flavour carries std::thread and friends; the runtime is static either way.
find_program(CMAKE_C_COMPILER NAMES ${HAZMORA_MINGW_PREFIX}-gcc-posix ${HAZMORA_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${HAZMORA_MINGW_PREFIX}-g++-posix ${HAZMORA_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${HAZMORA_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${HAZMORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# Symbols and the runtime libraries' debug information are left out of the files.
set(hazmora_static_runtime "-static -static-libgcc -static-libstdc++ -s")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${hazmora_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${hazmora_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${hazmora_static_runtime}")
