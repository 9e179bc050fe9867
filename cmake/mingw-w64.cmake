# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads), the
# tests run under wine: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLFEN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLFEN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLFEN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLFEN_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLFEN_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Self-contained executables: wine (and a teacher's machine) need no mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# ctest runs every test program through wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
