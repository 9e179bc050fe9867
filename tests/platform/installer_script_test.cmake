# cmake -DSOURCE_DIR=… -DWORK=… -DPROGRAM=<a Windows .exe> -P installer_script_test.cmake
# Builds the per-user installer from a stand-in stage (a Windows program in
# the place of quillfen.exe, and a folder as windeployqt makes them) and
# checks that makensis accepts the script and writes the installer.
file(REMOVE_RECURSE ${WORK})
set(stage ${WORK}/stage)
file(MAKE_DIRECTORY ${stage}/platforms ${stage}/static/js)
file(COPY_FILE ${PROGRAM} ${stage}/quillfen.exe)
file(WRITE ${stage}/platforms/qwindows.dll "stand-in")
file(WRITE ${stage}/static/js/main.js "// stand-in")
execute_process(COMMAND ${CMAKE_COMMAND} -DSTAGE=${stage} -P ${SOURCE_DIR}/packaging/windows/stage_folders.cmake
  RESULT_VARIABLE staged)
if(NOT staged EQUAL 0)
  message(FATAL_ERROR "stage_folders.cmake failed")
endif()
file(READ ${stage}/uninstall_folders.nsh folders)
if(NOT folders MATCHES "RMDir /r \"\\$INSTDIR\\\\platforms\"" OR folders MATCHES "uploads")
  message(FATAL_ERROR "unexpected uninstall list:\n${folders}")
endif()
execute_process(COMMAND makensis -V2 -DSTAGE=${stage} -DVERSION=1.2.3 -DOUTFILE=${WORK}/setup.exe
                        ${SOURCE_DIR}/packaging/windows/quillfen.nsi
  RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT built EQUAL 0 OR NOT EXISTS ${WORK}/setup.exe)
  message(FATAL_ERROR "makensis failed:\n${output}")
endif()

# Installed silently under wine: into the user's own programs folder, with
# its uninstall entry; the uninstaller takes the program's files and leaves
# the teacher's settings and page images.
if(WINE)
  file(GLOB earlier "${WINEPREFIX}/drive_c/users/*/AppData/Local/Programs/Quillfen")
  if(earlier)
    file(REMOVE_RECURSE ${earlier})
  endif()
  execute_process(COMMAND ${WINE} ${WORK}/setup.exe /S RESULT_VARIABLE installed)
  file(GLOB programs "${WINEPREFIX}/drive_c/users/*/AppData/Local/Programs/Quillfen")
  if(NOT installed EQUAL 0 OR NOT EXISTS "${programs}/quillfen.exe" OR NOT EXISTS "${programs}/platforms/qwindows.dll")
    message(FATAL_ERROR "not installed into %LOCALAPPDATA%\\Programs\\Quillfen (${installed}): ${programs}")
  endif()
  execute_process(COMMAND ${WINE} reg query "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillfen"
                          /v InstallLocation
    OUTPUT_VARIABLE entry ERROR_VARIABLE entry)
  if(NOT entry MATCHES "Programs.Quillfen")
    message(FATAL_ERROR "no uninstall entry: ${entry}")
  endif()
  file(WRITE "${programs}/config.json" "{}")
  file(MAKE_DIRECTORY "${programs}/static/uploads")
  file(WRITE "${programs}/static/uploads/student_0123abcd_0.png" "page")
  # The uninstaller copies itself away and returns at once; _?= runs it in place.
  string(REPLACE "/" "\\" windows_folder "Z:${programs}")
  execute_process(COMMAND ${WINE} "${programs}/uninstall.exe" /S "_?=${windows_folder}" RESULT_VARIABLE removed)
  if(NOT removed EQUAL 0 OR EXISTS "${programs}/quillfen.exe" OR EXISTS "${programs}/platforms"
     OR NOT EXISTS "${programs}/config.json" OR NOT EXISTS "${programs}/static/uploads/student_0123abcd_0.png")
    message(FATAL_ERROR "the uninstaller removed the wrong files (${removed})")
  endif()
endif()
