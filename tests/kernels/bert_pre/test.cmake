# The device tensors, fixture and error measures of the fused-norm tests serve
# the BERT tests too; golden case files live beside the tests.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernels/fuse_layernorm/norm_test_util.cpp)
target_compile_definitions(${TEST_TARGET} PRIVATE BERT_GOLDEN_DIR="${TEST_DIR}/golden")
