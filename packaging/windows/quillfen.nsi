; The per-user installer: no administrator rights, into
; %LOCALAPPDATA%\Programs\Quillfen, where the folder beside the executable
; stays writable for config.json, temp_autosave.json and static\uploads.
;   makensis -DSTAGE=<folder windeployqt filled> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe> quillfen.nsi
; A 64-bit installer for a 64-bit program (and for wine64, which runs no 32-bit code).
Target amd64-unicode
!ifndef STAGE
  !error "STAGE must name the folder holding quillfen.exe and what windeployqt put beside it"
!endif
!ifndef VERSION
  !define VERSION "0.0.0"
!endif
!ifndef OUTFILE
  !define OUTFILE "Quillfen-${VERSION}-setup.exe"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillfen"

Name "Quillfen"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Quillfen"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
Icon "${__FILEDIR__}\quillfen.ico"
UninstallIcon "${__FILEDIR__}\quillfen.ico"

!include "MUI2.nsh"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Korean"

Section "Quillfen"
  SetOutPath "$INSTDIR"
  File /r /x uninstall_folders.nsh "${STAGE}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Quillfen.lnk" "$INSTDIR\quillfen.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quillfen"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quillfen"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillfen.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The program's files go; the teacher's settings (with her keys), her
; autosaved work and the page images stay, for a reinstall to find.
Section "Uninstall"
  Delete "$SMPROGRAMS\Quillfen.lnk"
  Delete "$INSTDIR\*.exe"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\*.pak"
  Delete "$INSTDIR\*.dat"
  Delete "$INSTDIR\*.bin"
  !include "${STAGE}\uninstall_folders.nsh"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
