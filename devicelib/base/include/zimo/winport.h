// The few Windows types and constants that the portable core uses. On Windows
// they come from the SDK headers; the native build of the portable core (for
// sanitizers and fuzzing) gets equivalent definitions here.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
// TRACEHANDLE and the event-tracing calls.
#include <wmistr.h>
#include <evntrace.h>
#else
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using WCHAR = char16_t;
using CHAR = char;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using HANDLE = void*;
using ULONGLONG = std::uint64_t;
using TRACEHANDLE = std::uint64_t;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define S_OK (static_cast<HRESULT>(0))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000Eu))
#define E_POINTER (static_cast<HRESULT>(0x80004003u))
#define NTE_BAD_LEN (static_cast<HRESULT>(0x80090004u))
#define NTE_BAD_DATA (static_cast<HRESULT>(0x80090005u))
#define NTE_BAD_KEY (static_cast<HRESULT>(0x80090003u))
#define NTE_BAD_ALGID (static_cast<HRESULT>(0x80090008u))
#define NTE_NO_MEMORY (static_cast<HRESULT>(0x8009000Eu))
#define NTE_FAIL (static_cast<HRESULT>(0x80090020u))
#define NTE_BAD_SIGNATURE (static_cast<HRESULT>(0x80090006u))
#define NTE_BAD_PUBLIC_KEY (static_cast<HRESULT>(0x80090015u))
#define NTE_NOT_SUPPORTED (static_cast<HRESULT>(0x80090029u))
#define ERROR_TIMEOUT 1460L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define SCARD_E_TIMEOUT (static_cast<HRESULT>(0x8010000Au))
#define SCARD_W_CANCELLED_BY_USER (static_cast<HRESULT>(0x8010006Eu))
#endif
