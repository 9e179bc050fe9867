# Shared by the native and the Windows cross build, each with its own quillfen_test.
add_executable(platform_test_child ${CMAKE_CURRENT_LIST_DIR}/test_child.cpp)
target_compile_options(platform_test_child PRIVATE ${QUILLFEN_WARNINGS})
target_link_libraries(platform_test_child PRIVATE quillfen_platform quillfen_platform_child)

foreach(concern durable_file path_text child_process)
  quillfen_test(NAME platform_${concern}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${concern}_test.cpp)
endforeach()
add_dependencies(platform_child_process_test platform_test_child)
set_tests_properties(platform_child_process_test PROPERTIES LABELS concurrency)
