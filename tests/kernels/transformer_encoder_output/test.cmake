# The whole by-value pointer record of a launch is read with the RoI tests'
# launch spy.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernels/roialign/launch_spy.cpp)
