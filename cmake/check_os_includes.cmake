# cmake -DSOURCE_DIR=… -DFILES=a;b;… -DSTAMP=… -P check_os_includes.cmake
# Fails naming every file and line that includes a header of the operating
# system itself; on success touches STAMP.
set(forbidden "^[ \t]*#[ \t]*include[ \t]*<(unistd\\.h|fcntl\\.h|sys/[^>]*|poll\\.h|spawn\\.h|sched\\.h|signal\\.h|dirent\\.h|windows\\.h|io\\.h|dlfcn\\.h|malloc\\.h)>")
set(found "")
foreach(file ${FILES})
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "#[ \t]*include")
  foreach(line ${lines})
    string(REGEX MATCH "${forbidden}" hit "${line}")
    if(hit)
      string(APPEND found "  ${file}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "System headers above src/platform/ (call the platform floor instead):\n${found}")
endif()
file(TOUCH ${STAMP})
