# Export the test program's symbols, so that the runtime can compare each
# registered kernel name with its host stub's symbol.
target_link_options(${TEST_TARGET} PRIVATE -rdynamic)
