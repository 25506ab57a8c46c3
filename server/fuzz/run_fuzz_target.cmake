# Runs one fuzz target for SECONDS seconds on a fresh copy of SEED_CORPUS in WORK_DIR; findings
# are written there too. Fails when the fuzzer reports anything.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/corpus ${WORK_DIR}/findings)
file(GLOB seeds ${SEED_CORPUS}/*)
if(NOT seeds)
  message(FATAL_ERROR "no seed corpus in ${SEED_CORPUS}")
endif()
file(COPY ${seeds} DESTINATION ${WORK_DIR}/corpus)
execute_process(
  COMMAND ${FUZZ_TARGET} -max_total_time=${SECONDS} -max_len=4096 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK_DIR}/findings/ ${WORK_DIR}/corpus
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZ_TARGET} failed (${status}); see ${WORK_DIR}/findings")
endif()
