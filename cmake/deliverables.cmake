# Reads the list of the modules the suite ships (modules/deliverables.txt)
# into variables every directory of the build sees:
#   HAZMORA_DELIVERABLES                   the effect names, in the list's order
#   HAZMORA_DELIVERABLE_<effect>_FILE      its module file, e.g. QF_Rivad.AEX
#   HAZMORA_DELIVERABLE_<effect>_SOURCES   its sources below effects/
#   HAZMORA_DELIVERABLE_<effect>_BRUSHES   RESOURCE=picture entries, empty without brushes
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

hazmora_read_deliverables(${PROJECT_SOURCE_DIR}/modules/deliverables.txt)
