# Golden case files of the recorded calls live beside the tests.
target_compile_definitions(${TEST_TARGET} PRIVATE ROI_GOLDEN_DIR="${TEST_DIR}/golden")
