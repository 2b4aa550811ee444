# Installing Hazmora under a prefix: the command line in bin/, the effect
# modules in lib/hazmora/plugins (where hazmora looks beside itself), and the
# man page and shell completion, which the program writes from its own
# command-line definitions.
if(NOT WIN32)
  include(GNUInstallDirs)
  install(TARGETS hazmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Opened by hazmora from ../lib/hazmora when a picture or video needs them.
  install(TARGETS hazmora_oiio hazmora_video LIBRARY DESTINATION lib/hazmora)
  get_property(installed_modules GLOBAL PROPERTY HAZMORA_MODULES)
  install(TARGETS ${installed_modules} LIBRARY DESTINATION lib/hazmora/plugins)

  set(man_page ${CMAKE_BINARY_DIR}/share/man/man1/hazmora.1)
  add_custom_command(
    OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -DHAZMORA=$<TARGET_FILE:hazmora> -DOUTPUT=${man_page}
            -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS hazmora ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Man page from hazmora's help")
  set(bash_completion ${CMAKE_BINARY_DIR}/share/bash-completion/completions/hazmora)
  set(zsh_completion ${CMAKE_BINARY_DIR}/share/zsh/site-functions/_hazmora)
  foreach(shell bash zsh)
    add_custom_command(
      OUTPUT ${${shell}_completion}
      COMMAND ${CMAKE_COMMAND} -DHAZMORA=$<TARGET_FILE:hazmora> -DSHELL=${shell} -DOUTPUT=${${shell}_completion}
              -P ${PROJECT_SOURCE_DIR}/cmake/completion.cmake
      DEPENDS hazmora ${PROJECT_SOURCE_DIR}/cmake/completion.cmake
      COMMENT "${shell} completion from hazmora's definitions")
  endforeach()
  add_custom_target(hazmora_man_page ALL DEPENDS ${man_page} ${bash_completion} ${zsh_completion})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${bash_completion} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
  install(FILES ${zsh_completion} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)
endif()
