# The floors below the window that need none of Qt, curl, OpenSSL,
# cpp-httplib or libxlsxwriter, and their tests. With cmake/mingw-w64.cmake
# this is the Windows cross build, whose tests ctest runs under wine.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# nlohmann-json is headers alone: Debian's, seen through a folder that holds
# nothing else (the host's /usr/include must not reach a cross compiler).
set(QUILLFEN_JSON_INCLUDE_DIR /usr/include CACHE PATH "the folder holding nlohmann/json.hpp")
set(QUILLFEN_THIRD_PARTY_VIEW ${CMAKE_BINARY_DIR}/third_party)
file(MAKE_DIRECTORY ${QUILLFEN_THIRD_PARTY_VIEW})
if(NOT EXISTS ${QUILLFEN_THIRD_PARTY_VIEW}/nlohmann)
  file(CREATE_LINK ${QUILLFEN_JSON_INCLUDE_DIR}/nlohmann ${QUILLFEN_THIRD_PARTY_VIEW}/nlohmann SYMBOLIC)
endif()
add_library(quillfen_json_headers INTERFACE)
target_include_directories(quillfen_json_headers SYSTEM INTERFACE ${QUILLFEN_THIRD_PARTY_VIEW})

set(S ${CMAKE_SOURCE_DIR}/src)
quillfen_floor(platform SEES platform LINKS Threads::Threads)
add_subdirectory(${S}/platform ${CMAKE_BINARY_DIR}/src/platform)
quillfen_floor(common SEES platform common LINKS quillfen_platform quillfen_json_headers ZLIB::ZLIB Threads::Threads)
target_sources(quillfen_common PRIVATE ${S}/common/json.cpp ${S}/common/json_stream.cpp ${S}/common/log.cpp ${S}/common/png_writer.cpp
  ${S}/common/text.cpp)
target_compile_definitions(quillfen_common PUBLIC QUILLFEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
quillfen_floor(prompts SEES platform common prompts LINKS quillfen_common)
target_sources(quillfen_prompts PRIVATE ${S}/prompts/rubric_prompt.cpp)
quillfen_floor(services SEES platform common services LINKS quillfen_common)
target_sources(quillfen_services PRIVATE
  ${S}/services/config_manager/config_manager.cpp
  ${S}/services/upload_folder/upload_folder.cpp
  ${S}/services/excel_exporter/workbook_plan.cpp
  ${S}/services/pdf_service/render_pool.cpp)
# The model's reply parser; the key pool needs the curl client and stays out.
quillfen_floor(grader SEES platform common prompts services grader_pipeline LINKS quillfen_prompts quillfen_services)
target_sources(quillfen_grader PRIVATE ${S}/grader_pipeline/grade_reply.cpp)
add_library(quillfen_core INTERFACE)
target_link_libraries(quillfen_core INTERFACE quillfen_grader)

# GoogleTest from Debian's sources, compiled by the same compiler.
if(CMAKE_CROSSCOMPILING)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  set(QUILLFEN_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "the wine prefix the tests run in")
else()
  find_package(GTest REQUIRED)
endif()

add_library(quillfen_portable_testsupport STATIC ${CMAKE_SOURCE_DIR}/tests/support/files.cpp)
target_include_directories(quillfen_portable_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quillfen_portable_testsupport PUBLIC quillfen_core GTest::gtest)

enable_testing()

# quillfen_test(NAME name SOURCES a.cpp ... [LIBS ...] [LABELS ...])
function(quillfen_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${QUILLFEN_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE quillfen_portable_testsupport GTest::gtest GTest::gtest_main ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QUILLFEN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUILLFEN_BUILD_DIR=${CMAKE_BINARY_DIR};QUILLFEN_WINEPREFIX=${QUILLFEN_WINEPREFIX}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

set(T ${CMAKE_SOURCE_DIR}/tests)
include(${T}/platform/tests.cmake)
quillfen_test(NAME json_reader_test SOURCES ${T}/common/json_reader_test.cpp)
quillfen_test(NAME json_stream_test SOURCES ${T}/common/json_stream_test.cpp)
quillfen_test(NAME rubric_prompt_test SOURCES ${T}/prompts/rubric_prompt_test.cpp)
quillfen_test(NAME excel_plan_test SOURCES ${T}/excel_exporter/excel_plan_test.cpp)
quillfen_test(NAME config_manager_test SOURCES ${T}/config_manager/config_manager_test.cpp)
include(${T}/pdf_service/render_pool_tests.cmake)

# The per-user installer's script, built by Debian's NSIS from a stand-in stage.
find_program(QUILLFEN_MAKENSIS makensis)
if(QUILLFEN_MAKENSIS AND WIN32)
  add_test(NAME windows_installer_script_test
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK=${CMAKE_BINARY_DIR}/installer-test
            -DPROGRAM=$<TARGET_FILE:platform_test_child> -DWINE=${CMAKE_CROSSCOMPILING_EMULATOR}
            -DWINEPREFIX=${QUILLFEN_WINEPREFIX} -P ${T}/platform/installer_script_test.cmake)
  set_tests_properties(windows_installer_script_test PROPERTIES
    ENVIRONMENT "QUILLFEN_WINEPREFIX=${QUILLFEN_WINEPREFIX}" RESOURCE_LOCK wine_programs_folder)
endif()
