// Alone in its file so that a program can supply its own clock.
#include "DeviceHandleInternal.h"

DWORD CSPDeviceTickCount() { return GetTickCount(); }
