# Golden case files live beside the tests.
target_compile_definitions(${TEST_TARGET} PRIVATE OVRA_GEN_CASE_GOLDEN_DIR="${TEST_DIR}/golden")
