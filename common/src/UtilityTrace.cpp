// The utilities' trace lines and the folding of the last error.
#include "UtilityInternal.h"

using namespace zimo::util;

namespace zimo::util {

void UtilTraceLine(const wchar_t* pszFormat, ...) {
  CLastErrorKeeper keep;
  if (!ZiTraceEnabled(CSP_TRACE_FLAG_LEVEL1)) {
    return;
  }
  wchar_t szText[CSP_TRACE_MAX_LINE_CHARS + 1] = {};
  va_list args;
  va_start(args, pszFormat);
  std::vswprintf(szText, std::size(szText), pszFormat, args);
  va_end(args);
  szText[CSP_TRACE_MAX_LINE_CHARS] = L'\0';
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, t_pszUtilFunction, L"%ws", szText);
}

}  // namespace zimo::util


HRESULT CSPFoldLastError() noexcept { return CSPFoldStatus(static_cast<std::int64_t>(GetLastError())); }
