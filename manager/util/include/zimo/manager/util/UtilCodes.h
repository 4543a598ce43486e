// Results shared by the manager's utility routines.
#pragma once

#include <zimo/winport.h>

#include <cstddef>

namespace zimo::manager::util {

// Paths are held in buffers of this many wide characters with the NUL: a
// path of UTIL_MAX_PATH or more characters is refused, never cut.
constexpr std::size_t UTIL_MAX_PATH = 260;

constexpr HRESULT UTIL_E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT UTIL_E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT UTIL_E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
// ERROR_FILENAME_EXCED_RANGE: a path that does not fit its buffer.
constexpr HRESULT UTIL_E_PATH_TOO_LONG = static_cast<HRESULT>(0x800700CEu);
// ERROR_INSUFFICIENT_BUFFER: a value that does not fit the caller's buffer.
constexpr HRESULT UTIL_E_BUFFER_TOO_SMALL = static_cast<HRESULT>(0x8007007Au);
// ERROR_NOT_SUPPORTED: asked of a system that cannot provide it.
constexpr HRESULT UTIL_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80070032u);
// ERROR_ACCESS_DENIED: refused for safety (the own process, process 0).
constexpr HRESULT UTIL_E_ACCESS_DENIED = static_cast<HRESULT>(0x80070005u);

}  // namespace zimo::manager::util
