# Writes hazmora's shell completion, which the program writes from its own
# command-line definitions:
#   cmake -DHAZMORA=path -DSHELL=bash|zsh -DOUTPUT=file -P completion.cmake
execute_process(COMMAND ${HAZMORA} completion ${SHELL} OUTPUT_VARIABLE script RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HAZMORA} completion ${SHELL} failed")
endif()
file(WRITE ${OUTPUT} "${script}")
