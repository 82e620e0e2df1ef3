# The random driver over the library's entry points (not a gtest program),
# and with clang a libFuzzer entry on the same call table.
set(OVRA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(ovra_fuzz_calls STATIC ${OVRA_FUZZ_DIR}/fuzz_core.cpp ${OVRA_FUZZ_DIR}/table_calls.cpp
                                   ${OVRA_FUZZ_DIR}/shaped_calls.cpp)
target_include_directories(ovra_fuzz_calls PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests
                                                  ${CMAKE_SOURCE_DIR}/platform)
target_link_libraries(ovra_fuzz_calls PUBLIC ovra_extra Threads::Threads)

add_executable(fuzz_driver ${OVRA_FUZZ_DIR}/fuzz_driver.cpp)
target_link_libraries(fuzz_driver PRIVATE ovra_fuzz_calls)
# A short fixed run in the normal suite; scripts/fuzz.sh runs longer ones.
add_test(NAME fuzz_driver_short COMMAND fuzz_driver --seed 1 --calls 30000)
set_tests_properties(fuzz_driver_short PROPERTIES TIMEOUT 300)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_libfuzzer ${OVRA_FUZZ_DIR}/fuzz_libfuzzer.cpp)
  target_compile_options(fuzz_libfuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_libfuzzer PRIVATE ovra_fuzz_calls -fsanitize=fuzzer)
endif()
