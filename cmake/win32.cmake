# The Windows side of the build, read by the top-level CMakeLists.txt when
# the build targets Windows, 32-bit (cmake/mingw-i686.cmake) or 64-bit
# (cmake/mingw-x86_64.cmake). The modules and the host are the same sources
# as on Linux; what differs is here: the resource script of each module, its
# export file, and the generators, which run on the build machine.

# The tests drive the Windows binaries under Wine (tests/win32/run.sh), not
# through CTest.
set(BUILD_TESTING OFF CACHE BOOL "The Windows build has no CTest suite")

# glibc's <cmath> declares M_PI and friends for C++ whatever the standard
# flags; MinGW's does so on request.
add_compile_definitions(_USE_MATH_DEFINES)

# Generators are compiled for the build machine with its own compiler and
# the same floating-point flags as the Linux build, so the brush pictures are
# the very bytes the Linux build draws.
find_program(HAZMORA_BUILD_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(HAZMORA_NATIVE_DIR ${CMAKE_BINARY_DIR}/native)
set(HAZMORA_WIN32_DIR ${CMAKE_CURRENT_LIST_DIR})
# The kind of module, as the resource generator names it: its PiPL follows it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(HAZMORA_WINDOWS_KIND win64)
else()
  set(HAZMORA_WINDOWS_KIND win32)
endif()

# hazmora_native_tool(NAME SOURCE...): builds ${HAZMORA_NATIVE_DIR}/NAME from
# the sources (absolute paths) and a target native_NAME standing for it.
function(hazmora_native_tool NAME)
  set(exe ${HAZMORA_NATIVE_DIR}/${NAME})
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HAZMORA_NATIVE_DIR}
    COMMAND ${HAZMORA_BUILD_CXX} -std=c++20 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math
            -I${PROJECT_SOURCE_DIR}/frame -MD -MF ${exe}.d ${ARGN} -o ${exe}
    DEPENDS ${ARGN}
    DEPFILE ${exe}.d
    COMMENT "Building ${NAME} for the build machine")
  add_custom_target(native_${NAME} DEPENDS ${exe})
endfunction()

hazmora_native_tool(module_resources_gen
  ${PROJECT_SOURCE_DIR}/resources/win32/module_resources_gen.cpp
  ${PROJECT_SOURCE_DIR}/frame/pipl.cpp)

# hazmora_win32_module(TARGET EFFECT_NAME MODULE_FILE IDENTITY_SOURCE BRUSHES):
# makes the module's identity source and resource script (PiPL 16000, About
# dialog 102, and with BRUSHES the module's brush pictures as bitmaps), and
# exports `main` alone, undecorated.
function(hazmora_win32_module TARGET EFFECT_NAME MODULE_FILE IDENTITY BRUSHES)
  get_filename_component(file_stem ${MODULE_FILE} NAME_WE)
  string(REGEX REPLACE "_identity\\.cpp$" "" stem ${IDENTITY})
  set(pictures)
  set(picture_args)
  if(BRUSHES)
    get_property(pictures GLOBAL PROPERTY HAZMORA_BRUSHES_${file_stem})
    if(NOT pictures)
      message(FATAL_ERROR "No brush pictures are drawn for ${file_stem}")
    endif()
    # Pictures are named <stem>.<RESOURCE>.dib.
    foreach(picture IN LISTS pictures)
      get_filename_component(resource ${picture} NAME_WLE)
      string(REGEX REPLACE "^.*\\." "" resource ${resource})
      list(APPEND picture_args "${resource}=${picture}")
    endforeach()
  endif()
  add_custom_command(
    OUTPUT ${IDENTITY} ${stem}.rc ${stem}.pipl
    COMMAND ${HAZMORA_NATIVE_DIR}/module_resources_gen ${HAZMORA_WINDOWS_KIND} "${EFFECT_NAME}" ${MODULE_FILE} ${stem}
            ${picture_args}
    DEPENDS native_module_resources_gen ${HAZMORA_NATIVE_DIR}/module_resources_gen
    COMMENT "Module identity and resources of ${EFFECT_NAME}")
  # The script names the PiPL and the pictures as files: windres reads them.
  set_source_files_properties(${stem}.rc PROPERTIES OBJECT_DEPENDS "${stem}.pipl;${pictures}")
  target_sources(${TARGET} PRIVATE ${stem}.rc)
  target_link_options(${TARGET} PRIVATE ${HAZMORA_WIN32_DIR}/module.def)
  set_property(TARGET ${TARGET} APPEND PROPERTY LINK_DEPENDS ${HAZMORA_WIN32_DIR}/module.def)
  if(BRUSHES)
    target_sources(${TARGET} PRIVATE $<TARGET_OBJECTS:brush_loader>)
    add_dependencies(${TARGET} brush_pictures)
  endif()
endfunction()

# The brush pictures are drawn by brush_gen (resources/). Here the program
# that draws them is the same source built for the build machine: the
# cross-built one stands in the build rules, and its "emulator" runs the
# native one in its place.
function(hazmora_win32_native_brushes)
  if(NOT TARGET brush_gen)
    return()
  endif()
  get_target_property(sources brush_gen SOURCES)
  get_target_property(source_dir brush_gen SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${source_dir}/ REGEX "^[^/]")
  hazmora_native_tool(brush_gen ${sources})
  add_dependencies(brush_gen native_brush_gen)
  set_target_properties(brush_gen PROPERTIES
    CROSSCOMPILING_EMULATOR "${HAZMORA_WIN32_DIR}/run-native.sh;${HAZMORA_NATIVE_DIR}/brush_gen")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hazmora_win32_native_brushes)

# The window probe (About box, message box) that tests/win32/run.sh runs under Wine.
function(hazmora_win32_test_programs)
  add_executable(window_probe ${PROJECT_SOURCE_DIR}/tests/win32/window_probe.cpp)
  target_link_libraries(window_probe PRIVATE hazmora_media)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hazmora_win32_test_programs)
