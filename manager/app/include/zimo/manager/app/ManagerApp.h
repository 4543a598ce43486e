// The manager process from start to end: configuration, the single-instance
// rule, the delegation server, the tokens and their certificates, the main
// window's loop, and the shutdown in an order that never lets a request
// reach a token being unloaded. Windows only.
#pragma once

#include <windows.h>

// The body of wWinMain: the process exit code (the loop's quit code, or 0
// when start-up ended early, a second manager included).
int RunManagerProcess(HINSTANCE hInstance);
