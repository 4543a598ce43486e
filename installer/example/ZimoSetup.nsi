; Installs and removes the Zimo token middleware with the ZimoInstaller
; plug-in. Build (makensis 3):
;   makensis -DTARGET=amd64-unicode -DFILES_DIR=<folder> [-DPLUGIN_DIR=<folder>] [-DOUT_FILE=<exe>] ZimoSetup.nsi
; TARGET      amd64-unicode with the 64-bit build's files and plug-in,
;             x86-unicode with the 32-bit build's (the default NSIS target)
; FILES_DIR   the build's VemoManager.exe, VemoCSP.TALMEK.dll,
;             VemoCSP.TALMEK.S.dll, VemoPKCS11.dll and VemoAPI.dll
; FILES_DIR_X64  the 64-bit build's files, for an x86-unicode installer
;             that is to install on 64-bit Windows too (the plug-in then
;             replaces the CSP in both system folders)
; PLUGIN_DIR  the folder holding ZimoInstaller.dll of the TARGET's width
;             (without it, makensis's own Plugins\<TARGET> folder)
; Run: ZimoSetup.exe [/S]. Exit status 0, or the plug-in's answer (an
; HRESULT) when it refused or rolled back. Remove: Uninstall.exe [/S] in
; the installation folder.
Unicode true
!ifndef TARGET
  !define TARGET x86-unicode
!endif
Target ${TARGET}
!ifdef PLUGIN_DIR
  !addplugindir /${TARGET} "${PLUGIN_DIR}"
!endif
!ifndef FILES_DIR
  !define FILES_DIR "files"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "ZimoSetup.exe"
!endif
!include "LogicLib.nsh"
!include "x64.nsh"

; The plug-in's product ID: the instance identifier the manager, the
; provider and the device lock are named with. Any other value is refused.
!define PRODUCT_ID "C13EE2625535"
!define PRODUCT_NAME "Vemo"
!define CSP_NAME "VemoCSP.TALMEK"
!define PROVIDER "Vemo CSP v6.0 (TALMEK)"
!define PROVIDER_KEY "SOFTWARE\Microsoft\Cryptography\Defaults\Provider\${PROVIDER}"
!define RUN_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\Run"

Name "${PRODUCT_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES\Vemo"
RequestExecutionLevel admin
AutoCloseWindow true
Page instfiles
UninstPage instfiles

; The new CSP and shell, staged beside the live ones in the system folder
; of the current view.
!macro StageSystemFiles FROM
  SetOutPath "$SYSDIR"
  File "/oname=$SYSDIR\${CSP_NAME}.dll.ready" "${FROM}\${CSP_NAME}.dll"
  File "/oname=$SYSDIR\${CSP_NAME}.S.dll.ready" "${FROM}\${CSP_NAME}.S.dll"
!macroend

; The provider's registration, in the current registry view.
!macro RegisterProvider
  WriteRegStr HKLM "${PROVIDER_KEY}" "Image Path" "$SYSDIR\${CSP_NAME}.S.dll"
  WriteRegDWORD HKLM "${PROVIDER_KEY}" "Type" 1
  WriteRegDWORD HKLM "${PROVIDER_KEY}" "SigInFile" 0
!macroend

; The folder of the libraries of the installer's own width, by its real
; name: what a restart is told to replace or delete is not redirected, so
; for a 32-bit installer on 64-bit Windows $SYSDIR (System32) would name
; the 64-bit folder then.
Var LibDir
!macro SetLibraryFolder
  StrCpy $LibDir "$SYSDIR"
  !if "${TARGET}" == "x86-unicode"
  ${If} ${RunningX64}
    StrCpy $LibDir "$WINDIR\SysWOW64"
  ${EndIf}
  !endif
!macroend

; A library the plug-in does not handle: put beside a loaded old one, and
; over it at the next restart when it stays loaded.
!macro PlaceLibrary FROM DIR NAME
  SetOutPath "${DIR}"
  File "/oname=${DIR}\${NAME}.new" "${FROM}\${NAME}"
  Delete "${DIR}\${NAME}"
  Rename /REBOOTOK "${DIR}\${NAME}.new" "${DIR}\${NAME}"
!macroend

Section
  ; The plug-in of a 32-bit installer on 64-bit Windows replaces the CSP in
  ; both system folders and needs both staged: without the 64-bit files it
  ; would refuse after the manager was stopped.
  !if "${TARGET}" == "x86-unicode"
  !ifndef FILES_DIR_X64
  ${If} ${RunningX64}
    MessageBox MB_ICONSTOP "This installer carries no 64-bit files and cannot install on 64-bit Windows." /SD IDOK
    SetErrorLevel 0x800700C1
    Abort
  ${EndIf}
  !endif
  !endif

  ; 1. Stage: "<file>.ready" beside each live file.
  CreateDirectory "$INSTDIR"
  SetOutPath "$INSTDIR"
  File "/oname=$INSTDIR\VemoManager.exe.ready" "${FILES_DIR}\VemoManager.exe"
  !insertmacro StageSystemFiles "${FILES_DIR}"
  !if "${TARGET}" == "x86-unicode"
  !ifdef FILES_DIR_X64
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    !insertmacro StageSystemFiles "${FILES_DIR_X64}"
    ${EnableX64FSRedirection}
  ${EndIf}
  !endif
  !endif

  ; 2. Back up, stop the manager (through its exit event: "1"), replace,
  ;    start it again ("1"); on failure the old files are back.
  ZimoInstaller::Install "${PRODUCT_ID}" "${PRODUCT_NAME}" "${CSP_NAME}" "$INSTDIR\VemoManager.exe" "1" "1"
  Pop $0
  ${If} $0 != "0"
    DetailPrint "ZimoInstaller::Install answered $0"
    SetErrorLevel $0
    Abort
  ${EndIf}

  ; 3. The script's part: the provider's registration, the other
  ;    libraries, the manager at every logon, the uninstaller.
  !if "${TARGET}" == "amd64-unicode"
    SetRegView 64
  !endif
  !insertmacro RegisterProvider
  !if "${TARGET}" == "x86-unicode"
  !ifdef FILES_DIR_X64
  ${If} ${RunningX64}
    SetRegView 64
    !insertmacro RegisterProvider
    SetRegView 32
  ${EndIf}
  !endif
  !endif
  !insertmacro SetLibraryFolder
  !insertmacro PlaceLibrary "${FILES_DIR}" "$LibDir" "VemoPKCS11.dll"
  !insertmacro PlaceLibrary "${FILES_DIR}" "$LibDir" "VemoAPI.dll"
  !if "${TARGET}" == "x86-unicode"
  !ifdef FILES_DIR_X64
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    !insertmacro PlaceLibrary "${FILES_DIR_X64}" "$SYSDIR" "VemoPKCS11.dll"
    !insertmacro PlaceLibrary "${FILES_DIR_X64}" "$SYSDIR" "VemoAPI.dll"
    ${EnableX64FSRedirection}
  ${EndIf}
  !endif
  !endif
  WriteRegStr HKLM "${RUN_KEY}" "VemoManager" '"$INSTDIR\VemoManager.exe" /autorun'
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; 4. Whether the provider loads: "0" (registered, loaded, answering;
  ;    whether a token is inserted is not asked), or the platform's or
  ;    the provider's own answer in hexadecimal.
  ZimoInstaller::CheckIsCSPWorking "${PROVIDER}"
  Pop $1
  DetailPrint "ZimoInstaller::CheckIsCSPWorking answered $1"
SectionEnd

Section "Uninstall"
  ; Stop the manager, delete it, the CSP and the shell; on failure they
  ; are back and the product stays installed.
  ZimoInstaller::Uninstall "${PRODUCT_ID}" "${PRODUCT_NAME}" "${CSP_NAME}" "$INSTDIR\VemoManager.exe"
  Pop $0
  ${If} $0 != "0"
    DetailPrint "ZimoInstaller::Uninstall answered $0"
    SetErrorLevel $0
    Abort
  ${EndIf}
  !if "${TARGET}" == "amd64-unicode"
    SetRegView 64
  !endif
  DeleteRegKey HKLM "${PROVIDER_KEY}"
  !if "${TARGET}" == "x86-unicode"
  !ifdef FILES_DIR_X64
  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "${PROVIDER_KEY}"
    SetRegView 32
  ${EndIf}
  !endif
  !endif
  DeleteRegValue HKLM "${RUN_KEY}" "VemoManager"
  !insertmacro SetLibraryFolder
  Delete /REBOOTOK "$LibDir\VemoPKCS11.dll"
  Delete /REBOOTOK "$LibDir\VemoAPI.dll"
  !if "${TARGET}" == "x86-unicode"
  !ifdef FILES_DIR_X64
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    Delete /REBOOTOK "$SYSDIR\VemoPKCS11.dll"
    Delete /REBOOTOK "$SYSDIR\VemoAPI.dll"
    ${EnableX64FSRedirection}
  ${EndIf}
  !endif
  !endif
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
