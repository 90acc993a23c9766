# Writes the target's seeds, then fuzzes for SECONDS from a fixed seed, so that a CI run meets the
# same inputs each time; fuzz longer by hand to look further. A finding leaves its input in WORK and
# fails the test; the corpus grown here is thrown away with the next run. The target's scratch
# files go under WORK/tmp, so a run that stops early leaves nothing in the system's folder.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/seeds ${WORK}/corpus ${WORK}/tmp)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK}/tmp VESK_FUZZ_SEEDS=${WORK}/seeds ${FUZZER}
                RESULT_VARIABLE seeded)
if(NOT seeded EQUAL 0)
  message(FATAL_ERROR "${FUZZER} could not write its seeds (${seeded})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK}/tmp
                        ${FUZZER} -seed=1 -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
                        -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix=${WORK}/
                        ${WORK}/corpus ${WORK}/seeds ${HOSTILE}
                RESULT_VARIABLE fuzzed)
if(NOT fuzzed EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault; its input is in ${WORK}")
endif()
file(GLOB left LIST_DIRECTORIES true ${WORK}/tmp/*)
if(left)
  message(FATAL_ERROR "${FUZZER} left files behind in its temporary folder: ${left}")
endif()
