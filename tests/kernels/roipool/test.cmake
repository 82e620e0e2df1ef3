# The RoI tests' shared helpers and launch spy live with the RoI-align tests;
# golden case files live beside these tests.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernels/roialign/roi_test_util.cpp
                                      ${CMAKE_SOURCE_DIR}/tests/kernels/roialign/launch_spy.cpp)
target_compile_definitions(${TEST_TARGET} PRIVATE ROI_GOLDEN_DIR="${TEST_DIR}/golden")
