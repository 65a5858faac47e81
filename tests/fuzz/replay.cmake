# Runs a fuzzer once over each committed input (-runs=0: no new search), so that an input that
# once crashed it keeps passing. A target has its corpus once it has been fuzzed; with neither
# seeds nor corpus the fuzzer still runs the empty input.
set(dirs)
foreach(dir ${SEEDS} ${CORPUS})
  if(IS_DIRECTORY ${dir})
    list(APPEND dirs ${dir})
  endif()
endforeach()
execute_process(COMMAND ${FUZZER} -runs=0 ${dirs} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed on a committed input (exit ${result})")
endif()
