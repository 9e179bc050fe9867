# Nothing above the platform floor includes the operating system's own
# headers: every build fails on one, before it compiles anything else.
# Files named here are let through (none now: the local server's sockets are
# its network library's).
set(QUILLFEN_OS_INCLUDE_EXCEPTIONS "")

file(GLOB_RECURSE QUILLFEN_CHECKED_SOURCES CONFIGURE_DEPENDS
  RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER QUILLFEN_CHECKED_SOURCES EXCLUDE REGEX "^src/platform/")
if(QUILLFEN_OS_INCLUDE_EXCEPTIONS)
  list(REMOVE_ITEM QUILLFEN_CHECKED_SOURCES ${QUILLFEN_OS_INCLUDE_EXCEPTIONS})
endif()
list(TRANSFORM QUILLFEN_CHECKED_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE QUILLFEN_CHECKED_FILES)

set(QUILLFEN_OS_INCLUDE_STAMP ${CMAKE_BINARY_DIR}/os_include_check.stamp)
add_custom_command(OUTPUT ${QUILLFEN_OS_INCLUDE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} "-DFILES=${QUILLFEN_CHECKED_SOURCES}"
          -DSTAMP=${QUILLFEN_OS_INCLUDE_STAMP} -P ${CMAKE_SOURCE_DIR}/cmake/check_os_includes.cmake
  DEPENDS ${QUILLFEN_CHECKED_FILES} ${CMAKE_SOURCE_DIR}/cmake/check_os_includes.cmake
  COMMENT "Checking that only src/platform/ includes the system's headers"
  VERBATIM)
add_custom_target(quillfen_os_include_check ALL DEPENDS ${QUILLFEN_OS_INCLUDE_STAMP})
