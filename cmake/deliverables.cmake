# Reads the list of the modules the suite ships (modules/deliverables.txt)
# and the catalogue of the effects (modules/catalogue.txt) into variables
# every directory of the build sees:
#   HAZMORA_DELIVERABLES                   the effect names, in the list's order
#   HAZMORA_DELIVERABLE_<effect>_FILE      its module file, e.g. QF_Rivad.AEX
#   HAZMORA_DELIVERABLE_<effect>_SOURCES   its sources below effects/
#   HAZMORA_DELIVERABLE_<effect>_BRUSHES   RESOURCE=picture entries, empty without brushes
#   HAZMORA_EFFECT_<effect>_GROUP          its group, e.g. distort
#   HAZMORA_EFFECT_<effect>_MOVES          ON when it changes over time by itself
#   HAZMORA_EFFECT_<effect>_SUMMARY        what it does, one line
function(hazmora_read_deliverables TABLE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TABLE})
  file(STRINGS ${TABLE} lines)
  set(effects)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields field_count)
    if(field_count LESS 3 OR field_count GREATER 4)
      message(FATAL_ERROR "${TABLE}: \"${line}\" is not EFFECT FILE SOURCES [BRUSHES]")
    endif()
    list(GET fields 0 effect)
    list(GET fields 1 file)
    list(GET fields 2 sources)
    set(brushes "")
    if(field_count EQUAL 4)
      list(GET fields 3 brushes)
    endif()
    # The names go into file names, generated sources and resource scripts.
    if(NOT effect MATCHES "^[A-Za-z][A-Za-z0-9]*$" OR NOT file MATCHES "^[A-Za-z0-9_]+\\.AEX$"
       OR NOT brushes MATCHES "^([A-Z0-9]+=[a-z0-9_]+(,[A-Z0-9]+=[a-z0-9_]+)*)?$")
      message(FATAL_ERROR "${TABLE}: \"${line}\": an effect is letters and digits, a file NAME.AEX, "
                          "brushes RESOURCE=picture,...")
    endif()
    if(effect IN_LIST effects)
      message(FATAL_ERROR "${TABLE}: ${effect} stands twice")
    endif()
    list(APPEND effects ${effect})
    string(REPLACE "," ";" sources "${sources}")
    string(REPLACE "," ";" brushes "${brushes}")
    set(HAZMORA_DELIVERABLE_${effect}_FILE ${file} PARENT_SCOPE)
    set(HAZMORA_DELIVERABLE_${effect}_SOURCES "${sources}" PARENT_SCOPE)
    set(HAZMORA_DELIVERABLE_${effect}_BRUSHES "${brushes}" PARENT_SCOPE)
  endforeach()
  set(HAZMORA_DELIVERABLES "${effects}" PARENT_SCOPE)
endfunction()

# The catalogue's rows: the same effects in the same order as the list.
function(hazmora_read_catalogue TABLE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TABLE})
  file(STRINGS ${TABLE} lines)
  set(effects)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    # The description goes into C++ strings and XML: no quotes, backslashes or markup.
    if(NOT line MATCHES "^([A-Za-z][A-Za-z0-9]*)[ \t]+([a-z]+)[ \t]+(moves|still)[ \t]+([^\"\\<>&]+)$")
      message(FATAL_ERROR "${TABLE}: \"${line}\" is not EFFECT GROUP moves|still DESCRIPTION")
    endif()
    set(effect ${CMAKE_MATCH_1})
    list(APPEND effects ${effect})
    set(HAZMORA_EFFECT_${effect}_GROUP ${CMAKE_MATCH_2} PARENT_SCOPE)
    if(CMAKE_MATCH_3 STREQUAL "moves")
      set(HAZMORA_EFFECT_${effect}_MOVES ON PARENT_SCOPE)
    else()
      set(HAZMORA_EFFECT_${effect}_MOVES OFF PARENT_SCOPE)
    endif()
    set(HAZMORA_EFFECT_${effect}_SUMMARY "${CMAKE_MATCH_4}" PARENT_SCOPE)
  endforeach()
  if(NOT effects STREQUAL HAZMORA_DELIVERABLES)
    message(FATAL_ERROR "${TABLE} lists ${effects}; deliverables.txt lists ${HAZMORA_DELIVERABLES}: "
                        "one row each, in the same order")
  endif()
endfunction()

hazmora_read_deliverables(${PROJECT_SOURCE_DIR}/modules/deliverables.txt)
hazmora_read_catalogue(${PROJECT_SOURCE_DIR}/modules/catalogue.txt)
