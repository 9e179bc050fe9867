# Shared by the native and the Windows cross build, each with its own quillfen_test.
add_executable(fake_render_worker ${CMAKE_CURRENT_LIST_DIR}/fake_render_worker.cpp)
target_compile_options(fake_render_worker PRIVATE ${QUILLFEN_WARNINGS})
target_include_directories(fake_render_worker PRIVATE ${CMAKE_BINARY_DIR}/floors/services)
target_link_libraries(fake_render_worker PRIVATE quillfen_platform quillfen_platform_child)
quillfen_test(NAME render_pool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_pool_test.cpp)
add_dependencies(render_pool_test fake_render_worker)
