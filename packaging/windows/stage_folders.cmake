# cmake -DSTAGE=<folder> -P stage_folders.cmake
# Writes STAGE/uninstall_folders.nsh: an RMDir /r for every folder that
# windeployqt put in the stage, so the uninstaller removes exactly those
# (and the static tree the program copies out, but not static\uploads).
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${STAGE} ${STAGE}/*)
set(lines "")
foreach(entry ${entries})
  if(IS_DIRECTORY ${STAGE}/${entry} AND NOT entry STREQUAL "static")
    string(APPEND lines "  RMDir /r \"$INSTDIR\\${entry}\"\n")
  endif()
endforeach()
foreach(folder css js images)
  string(APPEND lines "  RMDir /r \"$INSTDIR\\static\\${folder}\"\n")
endforeach()
string(APPEND lines "  RMDir \"$INSTDIR\\static\"\n")
file(WRITE ${STAGE}/uninstall_folders.nsh "${lines}")
