# Fuzz tests: the libFuzzer targets of fuzz/ are a separate project built with clang (with
# AddressSanitizer and UndefinedBehaviorSanitizer) into ${CMAKE_BINARY_DIR}/fuzz. One CTest
# entry builds them, then each target runs for a bounded time and fails on any crash or
# sanitizer report. Longer runs: scripts/fuzz SECONDS (see bench/README.md).
if(NOT NERIN_BUILD_TESTS)
  return()
endif()
set(NERIN_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in the test suite")
find_program(NERIN_FUZZ_CXX NAMES clang++-16)
if(NOT NERIN_FUZZ_CXX)
  message(STATUS "fuzz: clang++-16 not found (Debian: clang-16 libclang-rt-16-dev); fuzz tests not registered")
  return()
endif()

set(_fuzz_env "NERIN_BUILD_DIR=${CMAKE_BINARY_DIR}" "NERIN_FUZZ_CXX=${NERIN_FUZZ_CXX}")
add_test(NAME fuzz_build COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz --build-only)
set_tests_properties(fuzz_build PROPERTIES TIMEOUT 1200 FIXTURES_SETUP nerin_fuzz ENVIRONMENT "${_fuzz_env}")
foreach(target fuzz_xlsx fuzz_envelope fuzz_json_scan fuzz_control fuzz_beat_answer)
  add_test(NAME ${target} COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz --no-build ${NERIN_FUZZ_SECONDS} ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED nerin_fuzz
                       ENVIRONMENT "${_fuzz_env}")
endforeach()
