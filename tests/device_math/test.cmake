# A host that opens the runtime itself, late and from a pinned thread: a
# program of its own, linked to no platform library.
add_executable(vusk_late_loader ${TEST_DIR}/late_loader/late_loader.cpp)
target_link_libraries(vusk_late_loader PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(${TEST_TARGET} vusk_late_loader)
target_compile_definitions(${TEST_TARGET} PRIVATE VUSK_LATE_LOADER="$<TARGET_FILE:vusk_late_loader>"
                                                  VUSK_LIBRARY="$<TARGET_FILE:vusk>")
