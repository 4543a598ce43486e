// PNG images loaded from memory or a resource.
#include "UtilityInternal.h"

using namespace zimo::util;

namespace {

// The stream an image was decoded from. A base class listed before the image,
// so that it is built before the image reads it and released after the image
// is disposed of (GDI+ may read the stream for as long as the image lives).
class CStreamOwner {
 protected:
  explicit CStreamOwner(IStream* pStream) noexcept : m_pStream(pStream) {}
  ~CStreamOwner() {
    if (m_pStream != nullptr) {
      m_pStream->Release();
    }
  }
  CStreamOwner(const CStreamOwner&) = delete;
  CStreamOwner& operator=(const CStreamOwner&) = delete;

 private:
  IStream* m_pStream;
};

// An image that owns its stream (which owns its memory block): deleting the
// image releases all three.
class CStreamImage final : private CStreamOwner, public Gdiplus::Image {
 public:
  // Takes over the caller's reference to pStream.
  explicit CStreamImage(IStream* pStream) : CStreamOwner(pStream), Gdiplus::Image(pStream, FALSE) {}
};

}  // namespace


HRESULT LoadImageFromData(const BYTE* pbyData, DWORD dwSize, Gdiplus::Image** ppImage) {
  CUtilTraceScope scope(L"LoadImageFromData");
  if (pbyData == nullptr || dwSize == 0 || ppImage == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"Image data size: %lu", static_cast<unsigned long>(dwSize));
  // Streams over global memory need a movable block.
  HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE, dwSize);
  if (hBlock == nullptr) {
    return zimo::Fail(UtilFunction(), L"GlobalAlloc", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"GlobalAlloc");
  void* pvBlock = GlobalLock(hBlock);
  if (pvBlock == nullptr) {
    const HRESULT hr = CSPFoldLastError();
    GlobalFree(hBlock);
    return zimo::Fail(UtilFunction(), L"GlobalLock", hr);
  }
  zimo::Pass(UtilFunction(), L"GlobalLock");
  std::memcpy(pvBlock, pbyData, dwSize);
  GlobalUnlock(hBlock);
  // The stream owns the block from here on.
  IStream* pStream = nullptr;
  const HRESULT hrStream = CreateStreamOnHGlobal(hBlock, TRUE, &pStream);
  if (FAILED(hrStream) || pStream == nullptr) {
    GlobalFree(hBlock);
    return zimo::Fail(UtilFunction(), L"CreateStreamOnHGlobal", FAILED(hrStream) ? hrStream : E_POINTER);
  }
  zimo::Pass(UtilFunction(), L"CreateStreamOnHGlobal");
  // The image takes the stream's reference and releases it with itself.
  auto* pImage = new CStreamImage(pStream);
  if (pImage == nullptr) {
    pStream->Release();
    return zimo::Fail(UtilFunction(), L"FromStream", E_OUTOFMEMORY);
  }
  if (pImage->GetLastStatus() != Gdiplus::Ok) {
    delete static_cast<Gdiplus::Image*>(pImage);
    return zimo::Fail(UtilFunction(), L"FromStream", E_POINTER);
  }
  zimo::Pass(UtilFunction(), L"FromStream");
  *ppImage = pImage;
  return S_OK;
}

HRESULT LoadImageFromResource(HMODULE hModule, UINT nResourceId, LPCWSTR pwszType, Gdiplus::Image** ppImage) {
  CUtilTraceScope scope(L"LoadImageFromResource");
  if (pwszType == nullptr || ppImage == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  HRSRC hResource = FindResourceW(hModule, MAKEINTRESOURCEW(nResourceId), pwszType);
  if (hResource == nullptr) {
    return zimo::Fail(UtilFunction(), L"FindResource", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"FindResource");
  const DWORD dwSize = SizeofResource(hModule, hResource);
  if (dwSize == 0) {
    return zimo::Fail(UtilFunction(), L"SizeofResource", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"SizeofResource");
  HGLOBAL hData = LoadResource(hModule, hResource);
  if (hData == nullptr) {
    return zimo::Fail(UtilFunction(), L"LoadResource", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"LoadResource");
  const void* pvData = LockResource(hData);
  if (pvData == nullptr) {
    const HRESULT hr = CSPFoldLastError();
    FreeResource(hData);
    return zimo::Fail(UtilFunction(), L"LockResource", hr);
  }
  // The image keeps its own copy: the resource is not referred to afterwards.
  const HRESULT hr = LoadImageFromData(static_cast<const BYTE*>(pvData), dwSize, ppImage);
  FreeResource(hData);
  if (FAILED(hr)) {
    return zimo::Fail(UtilFunction(), L"LoadImageFromData", hr);
  }
  zimo::Pass(UtilFunction(), L"LoadImageFromData");
  return S_OK;
}
