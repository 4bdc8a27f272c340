; The TORVAK Agent installer: per user, without an administrator, in Czech.
; Built by installer/package.py (./dev package), which passes:
;   VERSION   the program's version (src/common/app_info.h)
;   PROGRAM   the torvak-agent.exe to install
;   OUTFILE   the installer to write
;   SIGN_COMMAND (optional) a command that signs the file named after it in place
;
; Command line: /S installs silently and starts the agent; /KEY=tv_... adds that API key as
; "torvak-agent.exe --add KEY --quiet" does. Exit codes: 0 installed; 2 nothing changed (a
; running agent did not end, or its program stayed in use); 3 installed, but the key was not
; added.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION | PROGRAM | OUTFILE
  !error "makensis -DVERSION=X.Y.Z -DPROGRAM=torvak-agent.exe -DOUTFILE=setup.exe torvak-agent.nsi"
!endif

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include WordFunc.nsh

!define APP_NAME "TORVAK Agent"
!define PUBLISHER "TORVAK"
!define EXE "torvak-agent.exe"
!define UNINSTALLER "uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${APP_NAME}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TORVAKAgent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "TORVAKAgent"
; The agent waits on this event of the user's session and ends as after its tray's Quit; it
; holds the event until its process has ended.
!define QUIT_EVENT "Local\TORVAKAgentQuit"
!define GUARD_MUTEX "Global\TORVAKAgentMutex"
!define EVENT_MODIFY_STATE 0x0002
!define ERROR_ACCESS_DENIED 5
!define SYNCHRONIZE 0x00100000
; The agent closes its connections and ends within a second or two; a loaded machine gets
; more. TORVAK_TIMINGS=quitWait=<ms> shortens it for tests.
!define QUIT_WAIT_MS 30000
; Windows refuses to delete a program that still runs; a process that has just ended may hold
; its file for a moment longer.
!define DELETE_WAIT_MS 5000
!define EXIT_UNCHANGED 2
!define EXIT_KEY_NOT_ADDED 3

!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND} "%1"'
!endif

Name "${APP_NAME}"
OutFile "${OUTFILE}"
BrandingText "${APP_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var Key               ; from /KEY=, or empty
Var AgentWasRunning   ; 1 when an agent was asked to end
Var AgentTimedOut     ; 1 when it did not end in time
Var AgentStarted      ; 1 when the install started the agent itself
Var QuitWait          ; milliseconds

!define MUI_ICON "../src/app/torvak-agent.ico"
!define MUI_UNICON "../src/app/torvak-agent.ico"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Spustit ${APP_NAME}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAgent
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowFinishPage
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Czech"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_CZECH} "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=${LANG_CZECH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_CZECH} "FileDescription" "${APP_NAME} – instalace"
VIAddVersionKey /LANG=${LANG_CZECH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_CZECH} "ProductVersion" "${VERSION}"

!define MSG_NOT_ENDED "${APP_NAME} se nepodařilo ukončit, proto se nic nezměnilo.$\n$\n\
Ukončete ho (ikona u hodin vpravo dole → Ukončit) a spusťte"
!define MSG_IN_USE "Program $INSTDIR\${EXE} je stále spuštěn, proto se nic nezměnilo.$\n$\n\
Ukončete ${APP_NAME} (ikona u hodin vpravo dole → Ukončit) a spusťte"

; The folder the agent itself takes from the environment, so that both mean the same one.
!macro FOLDER_FROM_ENVIRONMENT RESULT NAME FALLBACK
  ReadEnvStr ${RESULT} ${NAME}
  ${If} ${RESULT} == ""
    StrCpy ${RESULT} "${FALLBACK}"
  ${EndIf}
!macroend

; The functions below are needed by both the installer and the uninstaller, whose functions
; must carry the "un." prefix.
!macro SHARED_FUNCTIONS UN

; $QuitWait: QUIT_WAIT_MS, or quitWait=<ms> from TORVAK_TIMINGS (1 ms to 24 h).
Function ${UN}ReadQuitWait
  StrCpy $QuitWait ${QUIT_WAIT_MS}
  ReadEnvStr $R0 TORVAK_TIMINGS
  ClearErrors
  ${WordFind} ",$R0" ",quitWait=" "E+1}" $R0
  ${If} ${Errors}
    Return
  ${EndIf}
  ${WordFind} "$R0" "," "+1" $R0
  IntOp $R1 $R0 + 0
  ${If} "$R1" == "$R0"
  ${AndIf} $R1 > 0
  ${AndIf} $R1 <= 86400000
    StrCpy $QuitWait $R1
  ${EndIf}
FunctionEnd

; Asks this session's agent to end and waits until its process has: $AgentWasRunning is 1 when
; one ran, $AgentTimedOut 1 when it was still there after $QuitWait.
Function ${UN}EndAgent
  StrCpy $AgentWasRunning 0
  StrCpy $AgentTimedOut 0
  System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${QUIT_EVENT}") p .r0'
  ${If} $0 P= 0
    Return
  ${EndIf}
  StrCpy $AgentWasRunning 1
  DetailPrint "Ukončuji ${APP_NAME}..."
  System::Call 'kernel32::SetEvent(p r0)'
  System::Call 'kernel32::CloseHandle(p r0)'
  Call ${UN}ReadQuitWait
  StrCpy $1 $QuitWait
  ${Do}
    System::Call 'kernel32::OpenEventW(i ${SYNCHRONIZE}, i 0, w "${QUIT_EVENT}") p .r0'
    ${If} $0 P= 0
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $1 <= 0
      StrCpy $AgentTimedOut 1
      Return
    ${EndIf}
    Sleep 100
    IntOp $1 $1 - 100
  ${Loop}
FunctionEnd

; Deletes the installed program, waiting DELETE_WAIT_MS for a process that still holds it;
; the program is still there when that did not help.
Function ${UN}DeleteProgram
  StrCpy $1 ${DELETE_WAIT_MS}
  ${Do}
    Delete "$INSTDIR\${EXE}"
    ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    ${OrIf} $1 <= 0
      Return
    ${EndIf}
    Sleep 100
    IntOp $1 $1 - 100
  ${Loop}
FunctionEnd

!macroend

!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; Leaves everything as it was: shows why (unless silent) and ends with EXIT_UNCHANGED.
!macro GIVE_UP TEXT
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel ${EXIT_UNCHANGED}
  Abort "${TEXT}"
!macroend

Function .onInit
  SetShellVarContext current
  ; An upgrade goes where the first install went; /D= chooses another place.
  ${If} $INSTDIR == ""
    ReadRegStr $INSTDIR HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $INSTDIR == ""
    !insertmacro FOLDER_FROM_ENVIRONMENT $0 LOCALAPPDATA $LOCALAPPDATA
    StrCpy $INSTDIR "$0\Programs\${APP_NAME}"
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/KEY=" $Key
  ${If} ${Errors}
    StrCpy $Key ""
  ${EndIf}
FunctionEnd

Function StartAgent
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${EXE}"'
  StrCpy $AgentStarted 1
FunctionEnd

; Starts the agent unless another one holds the single-instance guard (one that could not be
; asked to end: an older version, or another user's on this machine), since a second one would
; only say so in a box.
Function StartAgentUnlessRunning
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${GUARD_MUTEX}") p .r0 ?e'
  Pop $1
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  ${If} $0 P<> 0
  ${OrIf} $1 == ${ERROR_ACCESS_DENIED}
    DetailPrint "${APP_NAME} už běží, nový se nespouští."
    Return
  ${EndIf}
  Call StartAgent
FunctionEnd

; The agent already runs again after an upgrade: no second start to offer.
Function ShowFinishPage
  ${If} $AgentStarted == 1
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

; The new program is written beside the old one, which is deleted only once no process holds
; it; only then does the new one take its name. So a failure leaves the old program whole.
Function ReplaceProgram
  SetOutPath "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    File "/oname=${EXE}" "${PROGRAM}"
    Return
  ${EndIf}
  File "/oname=${EXE}.new" "${PROGRAM}"
  Call DeleteProgram
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    Delete "$INSTDIR\${EXE}.new"
    !insertmacro GIVE_UP "${MSG_IN_USE} instalaci znovu."
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\${EXE}.new" "$INSTDIR\${EXE}"
  ${If} ${Errors}
    Abort "Program $INSTDIR\${EXE} se nepodařilo zapsat."
  ${EndIf}
FunctionEnd

Function WriteUninstallEntry
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
FunctionEnd

; /KEY= as "--add KEY --quiet": no box, the outcome in the exit code. The command line is not
; printed in the details, since it holds the key.
Function AddKey
  ${If} $Key == ""
    Return
  ${EndIf}
  DetailPrint "Přidávám API klíč..."
  nsExec::Exec /TIMEOUT=60000 '"$INSTDIR\${EXE}" --add "$Key" --quiet'
  Pop $0
  ${If} $0 == 0
    ; As the first key entered in the agent does, so that a deployed agent starts at log-on.
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
    Return
  ${EndIf}
  SetErrorLevel ${EXIT_KEY_NOT_ADDED}
  DetailPrint "API klíč se nepodařilo přidat."
  MessageBox MB_OK|MB_ICONEXCLAMATION "API klíč z parametru /KEY= se nepodařilo přidat: není \
platný (musí začínat tv_), nebo nelze uložit nastavení.$\n$\nPřidejte ho po spuštění agenta \
přes ikonu u hodin vpravo dole." /SD IDOK
FunctionEnd

Section "${APP_NAME}"
  Call EndAgent
  ${If} $AgentTimedOut == 1
    !insertmacro GIVE_UP "${MSG_NOT_ENDED} instalaci znovu."
  ${EndIf}
  Call ReplaceProgram
  Call WriteUninstallEntry
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  ; A registration that names another copy (or a program since moved) now names this one.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
  ${EndIf}
  Call AddKey
  ${If} ${Silent}
  ${OrIf} $AgentWasRunning == 1
    Call StartAgentUnlessRunning
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Settings and API keys (roaming), and what the agent recorded on this machine (journals, logs).
Function un.RemoveSettings
  !insertmacro FOLDER_FROM_ENVIRONMENT $0 APPDATA $APPDATA
  ${If} $0 != ""
    RMDir /r "$0\TORVAK"
  ${EndIf}
  !insertmacro FOLDER_FROM_ENVIRONMENT $0 LOCALAPPDATA $LOCALAPPDATA
  ${If} $0 != ""
    RMDir /r "$0\TORVAK"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.EndAgent
  ${If} $AgentTimedOut == 1
    !insertmacro GIVE_UP "${MSG_NOT_ENDED} odinstalaci znovu."
  ${EndIf}
  Call un.DeleteProgram
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    !insertmacro GIVE_UP "${MSG_IN_USE} odinstalaci znovu."
  ${EndIf}
  Delete "$INSTDIR\${EXE}.new"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  MessageBox MB_YESNO|MB_ICONQUESTION "Ponechat nastavení ${APP_NAME} včetně API klíčů?$\n$\n\
Ponechte je, pokud budete agenta instalovat znovu." /SD IDYES IDYES keepSettings
  Call un.RemoveSettings
  keepSettings:
SectionEnd
