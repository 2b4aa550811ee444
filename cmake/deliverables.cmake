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
# and the table of the effects' parameters (modules/parameters.txt):
#   HAZMORA_EFFECT_<effect>_PARAM_COUNT    how many parameters it declares
#   HAZMORA_PARAM_<effect>_<index>_NAME    the parameter's name as declared
#   HAZMORA_PARAM_<effect>_<index>_UNIT    e.g. pixels, or none
#   HAZMORA_PARAM_<effect>_<index>_DESCRIPTION  what it does, one line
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

# The parameters' rows: for each effect of the list, its parameters numbered
# from 1 without a gap, in the effects' order. Whether the names and the
# count are the modules' own is a test's to check, once they are built.
function(hazmora_read_parameters TABLE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TABLE})
  file(STRINGS ${TABLE} lines)
  set(effects)
  set(units degrees pixels pixels/frame percent levels frames none)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    # Names and descriptions go into C++ strings, JSON and the page: no
    # quotes, backslashes, markup or list separators.
    if(NOT line MATCHES "^([A-Za-z][A-Za-z0-9]*)[ \t]+([1-9][0-9]*)[ \t]+\"([^\"\\<>&]+)\"[ \t]+([a-z/]+)[ \t]+([^\"\\<>&]+)$")
      message(FATAL_ERROR "${TABLE}: \"${line}\" is not EFFECT INDEX \"NAME\" UNIT DESCRIPTION")
    endif()
    set(effect ${CMAKE_MATCH_1})
    set(index ${CMAKE_MATCH_2})
    set(name "${CMAKE_MATCH_3}")
    set(unit ${CMAKE_MATCH_4})
    set(description "${CMAKE_MATCH_5}")
    if(NOT effect IN_LIST HAZMORA_DELIVERABLES)
      message(FATAL_ERROR "${TABLE}: ${effect} is no effect of deliverables.txt")
    endif()
    if(NOT unit IN_LIST units)
      message(FATAL_ERROR "${TABLE}: \"${line}\": the unit is one of ${units}")
    endif()
    if(NOT effect IN_LIST effects)
      list(APPEND effects ${effect})
      set(count_${effect} 0)
    endif()
    math(EXPR expected "${count_${effect}} + 1")
    if(NOT index EQUAL expected)
      message(FATAL_ERROR "${TABLE}: ${effect}'s parameter ${index} stands where ${expected} belongs: "
                          "each effect's rows run 1, 2, 3 and so on, together and in order")
    endif()
    set(count_${effect} ${index})
    set(HAZMORA_PARAM_${effect}_${index}_NAME "${name}" PARENT_SCOPE)
    set(HAZMORA_PARAM_${effect}_${index}_UNIT ${unit} PARENT_SCOPE)
    set(HAZMORA_PARAM_${effect}_${index}_DESCRIPTION "${description}" PARENT_SCOPE)
  endforeach()
  if(NOT effects STREQUAL HAZMORA_DELIVERABLES)
    message(FATAL_ERROR "${TABLE} describes ${effects}; deliverables.txt lists ${HAZMORA_DELIVERABLES}: "
                        "every effect's parameters, in the same order")
  endif()
  foreach(effect IN LISTS effects)
    set(HAZMORA_EFFECT_${effect}_PARAM_COUNT ${count_${effect}} PARENT_SCOPE)
  endforeach()
endfunction()

hazmora_read_deliverables(${PROJECT_SOURCE_DIR}/modules/deliverables.txt)
hazmora_read_catalogue(${PROJECT_SOURCE_DIR}/modules/catalogue.txt)
hazmora_read_parameters(${PROJECT_SOURCE_DIR}/modules/parameters.txt)
