# The launch-log, failed-launch and golden-case helpers of the BERT tests
# (bert_test_util.h, on top of the fused-norm test sources) serve these tests
# too; golden case files live beside the tests.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernels/fuse_layernorm/norm_test_util.cpp)
target_compile_definitions(${TEST_TARGET} PRIVATE BERT_GOLDEN_DIR="${TEST_DIR}/golden")
