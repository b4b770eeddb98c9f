# Runs one fuzz target for a fixed number of inputs from its seed corpus. New inputs and any
# crash go to a scratch folder, never into the corpus in the tree; a fixed seed makes a run
# repeatable.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/found)
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -dict=${DICT} -artifact_prefix=${WORK}/
          -print_final_stats=1 ${WORK}/found ${CORPUS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB crashes ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  message(FATAL_ERROR "${FUZZER} failed (${result}); inputs kept: ${crashes}")
endif()
