# Runs the two builds of elementary_bits (PLAIN, FAST) and fails unless both
# print the same hash, and EXPECTED: the bits every build of the library gives.
# A cross build runs them through EMULATOR (a comma-separated command).
string(REPLACE "," ";" EMULATOR "${EMULATOR}")
foreach(build IN ITEMS PLAIN FAST)
  execute_process(COMMAND ${EMULATOR} "${${build}}" OUTPUT_VARIABLE hash_${build} RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${${build}} failed: ${status}")
  endif()
endforeach()
message(STATUS "plain build: ${hash_PLAIN}, -O3 -ffp-contract=fast -march=native build: ${hash_FAST}")
if(NOT hash_PLAIN STREQUAL hash_FAST)
  message(FATAL_ERROR "the caller's flags changed the results")
endif()
if(NOT hash_PLAIN STREQUAL EXPECTED)
  message(FATAL_ERROR "the results differ from the expected bits ${EXPECTED}")
endif()
