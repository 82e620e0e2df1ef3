# The operators' own call builders (tensors, descriptors, every argument)
# serve this test too.
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/kernels/transformer_attn_proj/attn_proj_test_util.cpp
  ${CMAKE_SOURCE_DIR}/tests/kernels/transformer_attention/attention_test_util.cpp
  ${CMAKE_SOURCE_DIR}/tests/kernels/transformer_feed_forward/ff_test_util.cpp
  ${CMAKE_SOURCE_DIR}/tests/kernels/transformer_ffn/ffn_test_util.cpp)
