# The fuzz entry points join the test suite, which replays the committed
# corpus through them (fuzz_replay_test.cpp). With HAZMORA_FUZZ (a clang build
# made by tools/fuzz.sh) each also becomes a libFuzzer program, fuzz_<name>.
target_sources(hazmora_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz_entries.cpp $<TARGET_OBJECTS:brush_loader>)
target_include_directories(hazmora_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})

if(HAZMORA_FUZZ)
  set(fuzz_index 0)
  foreach(name brush values image render)
    add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz_main.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz_entries.cpp
                                $<TARGET_OBJECTS:brush_loader>)
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(fuzz_${name} PRIVATE HAZMORA_FUZZ_TARGET=${fuzz_index}
                                                    HAZMORA_PLUGIN_DIR="${HAZMORA_PLUGIN_DIR}")
    target_link_libraries(fuzz_${name} PRIVATE hazmora_media PkgConfig::OIIO)
    add_dependencies(fuzz_${name} hazmora_oiio)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    get_property(fuzz_modules GLOBAL PROPERTY HAZMORA_MODULES)
    add_dependencies(fuzz_${name} ${fuzz_modules})
    math(EXPR fuzz_index "${fuzz_index} + 1")
  endforeach()
endif()
