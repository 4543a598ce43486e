// VemoManager.exe
#include <zimo/manager/app/ManagerApp.h>

// Process entry point; RunManagerProcess does the work and supplies the exit code.
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) { return RunManagerProcess(hInstance); }
