// Native builds of the portable core have no USB transport: tests put a
// transport of their own into the device record instead.
#include <zimo/IZimoComm.h>
#include <zimo/ZiTrace.h>

ZI_TRACE_SOURCE("ZIMODriverNative.cpp");

IZimoComm* CZimoDriverManager::Create(DWORD nDriverType) {
  ZI_TRACE_FAIL(L"CZimoDriverManager::Create", L"CHECK enumDrvType", L"TRUE", ZI_ERR_INVALID_DEVICE);
  return nullptr;
}
