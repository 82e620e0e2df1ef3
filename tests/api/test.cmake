# The stand-in profiler: a shared object that the profiler scenarios load
# into their process (RTLD_GLOBAL) so that its init function can be found by
# name. It is never linked into the test program itself.
add_library(api_fake_profiler SHARED ${TEST_DIR}/fake_profiler/fake_profiler.cpp)
target_include_directories(api_fake_profiler PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_dependencies(${TEST_TARGET} api_fake_profiler)
target_compile_definitions(${TEST_TARGET} PRIVATE OVRA_FAKE_PROFILER_PATH="$<TARGET_FILE:api_fake_profiler>")
