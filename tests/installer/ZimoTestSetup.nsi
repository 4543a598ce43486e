; The installer the plug-in's tests drive (a test fixture, not a product):
; it stages the build's manager, CSP and shell beside the live files as the
; plug-in expects them, registers the provider and calls the plug-in's
; exports through the host's string stack. Run silently (/S) with options:
;   /ACTION=install|uninstall|check|vista|xp   what to call
;   /RESULT=<file>      where the answer goes: the popped string, a line
;                       break, then "empty" when the stack held nothing more
;   /PRODUCTID= /CSP= /MANAGER= /NOTIFY= /RUN= /PROVIDER=   the arguments
;   /NOSTAGE            call Install without staging anything
;   /NOSHELL            stage no shell: place it after Install succeeded
;   /INTERACTIVE        not silent, whatever the command line says (the
;                       plug-in asks before a retry only then)
; makensis defines: TARGET (x86-unicode or amd64-unicode, the plug-in's
; width), OUT_FILE, PLUGIN_DIR, MANAGER_FILE, CSP_FILE, SHELL_FILE.
; A 32-bit host on 64-bit Windows stages and registers the CSP in both
; system folders and registry views, as the plug-in serves both there.
Unicode true
Target ${TARGET}
!addplugindir /${TARGET} "${PLUGIN_DIR}"
!include "FileFunc.nsh"
!include "x64.nsh"

Name "Vemo"
OutFile "${OUT_FILE}"
RequestExecutionLevel admin
SilentInstall silent
AutoCloseWindow true
ShowInstDetails nevershow
Page instfiles

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/INTERACTIVE" $R1
  IfErrors +2
  SetSilent normal
  ClearErrors
FunctionEnd

Var Action
Var ResultFile
Var ProductId
Var CspName
Var ManagerPath
Var NotifyExit
Var RunManager
Var Provider
Var Answer

!macro Option NAME VAR
  ${GetOptions} $R0 "/${NAME}=" ${VAR}
!macroend

!macro RegisterProvider
  WriteRegStr HKLM "Software\Microsoft\Cryptography\Defaults\Provider\$Provider" "Image Path" "$SYSDIR\$CspName.S.dll"
  WriteRegDWORD HKLM "Software\Microsoft\Cryptography\Defaults\Provider\$Provider" "Type" 1
  WriteRegDWORD HKLM "Software\Microsoft\Cryptography\Defaults\Provider\$Provider" "SigInFile" 0
!macroend

!macro StageInSystemFolder
  SetOutPath $SYSDIR
  File "/oname=$SYSDIR\$CspName.dll.ready" "${CSP_FILE}"
  ClearErrors
  ${GetOptions} $R0 "/NOSHELL" $R1
  ${If} ${Errors}
    File "/oname=$SYSDIR\$CspName.S.dll.ready" "${SHELL_FILE}"
  ${EndIf}
!macroend

; What a script that stages no shell does once Install succeeded.
!macro PlaceShell
  SetOutPath $SYSDIR
  File "/oname=$SYSDIR\$CspName.S.dll" "${SHELL_FILE}"
!macroend

Section
  ${GetParameters} $R0
  !insertmacro Option ACTION $Action
  !insertmacro Option RESULT $ResultFile
  !insertmacro Option PRODUCTID $ProductId
  !insertmacro Option CSP $CspName
  !insertmacro Option MANAGER $ManagerPath
  !insertmacro Option NOTIFY $NotifyExit
  !insertmacro Option RUN $RunManager
  !insertmacro Option PROVIDER $Provider
  ClearErrors

  StrCmp $Action "install" install
  StrCmp $Action "uninstall" uninstall
  StrCmp $Action "check" check
  StrCmp $Action "vista" vista
  StrCmp $Action "xp" xp
  StrCpy $Answer "unknown action"
  Goto answered

install:
  ${GetOptions} $R0 "/NOSTAGE" $R1
  IfErrors 0 staged
  ${GetParent} $ManagerPath $R2
  CreateDirectory $R2
  SetOutPath $R2
  File "/oname=$ManagerPath.ready" "${MANAGER_FILE}"
  !insertmacro StageInSystemFolder
  !insertmacro RegisterProvider
!if ${NSIS_PTR_SIZE} == 4
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    !insertmacro StageInSystemFolder
    ${EnableX64FSRedirection}
    SetRegView 64
    !insertmacro RegisterProvider
    SetRegView lastused
  ${EndIf}
!endif
staged:
  ClearErrors
  ZimoInstaller::Install "$ProductId" "Vemo" "$CspName" "$ManagerPath" "$NotifyExit" "$RunManager"
  Pop $Answer
  StrCmp $Answer "0" 0 answered
  ClearErrors
  ${GetOptions} $R0 "/NOSHELL" $R1
  IfErrors answered
  !insertmacro PlaceShell
!if ${NSIS_PTR_SIZE} == 4
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    !insertmacro PlaceShell
    ${EnableX64FSRedirection}
  ${EndIf}
!endif
  Goto answered

uninstall:
  ZimoInstaller::Uninstall "$ProductId" "Vemo" "$CspName" "$ManagerPath"
  Pop $Answer
  StrCmp $Answer "0" 0 answered
  DeleteRegKey HKLM "Software\Microsoft\Cryptography\Defaults\Provider\$Provider"
!if ${NSIS_PTR_SIZE} == 4
  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "Software\Microsoft\Cryptography\Defaults\Provider\$Provider"
    SetRegView lastused
  ${EndIf}
!endif
  Goto answered

check:
  ZimoInstaller::CheckIsCSPWorking "$Provider"
  Pop $Answer
  Goto answered

vista:
  ZimoInstaller::VistaSP1Above
  Pop $Answer
  Goto answered

xp:
  ZimoInstaller::XPSP3KB2836198
  Pop $Answer

answered:
  ; Exactly one answer: nothing more may be on the stack.
  ClearErrors
  Pop $R9
  StrCpy $R8 "empty"
  IfErrors +2
  StrCpy $R8 "more: $R9"
  FileOpen $R7 $ResultFile w
  FileWrite $R7 "$Answer$\r$\n$R8"
  FileClose $R7
SectionEnd
