; Brivo's per-user installer: no administrator rights, the program in the
; user's own programs folder, a Start-menu entry and an uninstaller.
; makensis -DVERSION=x.y.z -DEXE=path\to\brivo.exe -DOUTFILE=setup.exe
;          [-DFFMPEG_DIR=dir] [-DFONTS_DIR=dir] brivo.nsi
; FFMPEG_DIR: ffmpeg.exe, licences\ and SOURCES.txt (scripts/build-ffmpeg-windows),
; put beside brivo.exe; FONTS_DIR: Noto Sans (Debian's fonts-noto-core), put
; in fonts\ for the text ffmpeg draws.
; brivo.exe is a 64-bit program: so is its installer.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION missing"
!endif
!ifndef EXE
  !error "EXE missing"
!endif
!ifndef OUTFILE
  !define OUTFILE "brivo-setup.exe"
!endif

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brivo"

Name "Brivo ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Brivo"
InstallDirRegKey HKCU "Software\Brivo" "InstallDir"
ShowInstDetails show

!include "MUI2.nsh"
!include "FileFunc.nsh"
!define MUI_FINISHPAGE_RUN "$INSTDIR\brivo.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_FRENCH} "ProductName" "Brivo"
VIAddVersionKey /LANG=${LANG_FRENCH} "FileDescription" "Installation de Brivo"
VIAddVersionKey /LANG=${LANG_FRENCH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_FRENCH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_FRENCH} "LegalCopyright" "Brivo"

Section "Brivo" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; An update is started by the running Brivo, which then stops: wait until
  ; its program can be written (at most 30 s), so it is replaced, not kept.
  StrCpy $R2 0
  wait_brivo:
    IfFileExists "$INSTDIR\brivo.exe" 0 brivo_free
    ClearErrors
    FileOpen $R3 "$INSTDIR\brivo.exe" a
    IfErrors 0 brivo_open
    IntOp $R2 $R2 + 1
    IntCmp $R2 300 brivo_free
    Sleep 100
    Goto wait_brivo
  brivo_open:
    FileClose $R3
  brivo_free:
  File "${EXE}"
!ifdef FFMPEG_DIR
  File "${FFMPEG_DIR}/ffmpeg.exe"
  File "/oname=ffmpeg-SOURCES.txt" "${FFMPEG_DIR}/SOURCES.txt"
  SetOutPath "$INSTDIR\licences"
  File "${FFMPEG_DIR}/licences/*.*"
  SetOutPath "$INSTDIR"
!endif
!ifdef FONTS_DIR
  SetOutPath "$INSTDIR\fonts"
  File "${FONTS_DIR}/NotoSans-Bold.ttf"
  File "${FONTS_DIR}/NotoSans-BoldItalic.ttf"
  SetOutPath "$INSTDIR\licences"
  File "/oname=NotoSans-OFL.txt" "/usr/share/doc/fonts-noto-core/copyright"
  ; The pages' font inside brivo.exe is cut from these and from Noto Sans CJK.
  File "/oname=NotoSansCJK-OFL.txt" "/usr/share/doc/fonts-noto-cjk/copyright"
  SetOutPath "$INSTDIR"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Brivo"
  CreateShortCut "$SMPROGRAMS\Brivo\Brivo.lnk" "$INSTDIR\brivo.exe"
  CreateShortCut "$SMPROGRAMS\Brivo\Désinstaller Brivo.lnk" "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "Software\Brivo" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Brivo"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Brivo"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\brivo.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ; "/relance" (Brivo's own update): the new Brivo starts once installed.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/relance" $R1
  IfErrors +2 0
    Exec '"$INSTDIR\brivo.exe"'
SectionEnd

; The streamer's settings, keys and clips in %LOCALAPPDATA%\Brivo stay: only
; the program is removed.
Section "Uninstall"
  Delete "$INSTDIR\brivo.exe"
  Delete "$INSTDIR\ffmpeg.exe"
  Delete "$INSTDIR\ffmpeg-SOURCES.txt"
  RMDir /r "$INSTDIR\licences"
  RMDir /r "$INSTDIR\fonts"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Brivo\Brivo.lnk"
  Delete "$SMPROGRAMS\Brivo\Désinstaller Brivo.lnk"
  RMDir "$SMPROGRAMS\Brivo"
  DeleteRegKey HKCU "${UNINST_KEY}"
  DeleteRegKey HKCU "Software\Brivo"
SectionEnd
