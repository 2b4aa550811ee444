# What the two MinGW-w64 toolchain files (mingw-i686.cmake, mingw-x86_64.cmake)
# share; each sets CMAKE_SYSTEM_PROCESSOR and HAZMORA_MINGW_PREFIX first.
set(CMAKE_SYSTEM_NAME Windows)

# The posix flavour carries std::thread and friends; the runtime is static either way.
find_program(CMAKE_C_COMPILER NAMES ${HAZMORA_MINGW_PREFIX}-gcc-posix ${HAZMORA_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${HAZMORA_MINGW_PREFIX}-g++-posix ${HAZMORA_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${HAZMORA_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${HAZMORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Symbols and the runtime libraries' debug information are left out of the files.
set(hazmora_static_runtime "-static -static-libgcc -static-libstdc++ -s")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${hazmora_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${hazmora_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${hazmora_static_runtime}")
