// One open token: its transport, device record, command objects and the
// named mutex that serialises all work on the token across processes.
#pragma once

#include <zimo/CAPDUChip.h>
#include <zimo/CAPDUContainer.h>
#include <zimo/CAPDUCrypto.h>
#include <zimo/CAPDUFile.h>
#include <zimo/CAPDUKey.h>
#include <zimo/CAPDUPin.h>
#include <zimo/CDeviceInfo.h>

#include <memory>

constexpr DWORD ZI_DEVICE_NAME_LEN = 260;
// "Global\" and the name must fit this many characters with the NUL.
constexpr DWORD ZI_MUTEX_NAME_LEN = 128;
// How long an operation waits for another thread or process to finish with
// the token before it gives up.
constexpr DWORD ZI_DEVICE_MUTEX_WAIT_MS = 60000;
// Every enumeration offers the transports this many bytes of names.
constexpr DWORD ZI_ENUM_BUFFER_LEN = 4160;

class CDeviceMutex;

class CDeviceContext {
 public:
  CDeviceContext();
  virtual ~CDeviceContext();
  CDeviceContext(const CDeviceContext&) = delete;
  CDeviceContext& operator=(const CDeviceContext&) = delete;

  // Creates the device record and the command objects.
  virtual HRESULT Initialize();

  static HRESULT Enum(DWORD nDriverType, WORD wPID, char* pszNames, DWORD* pnSize);
  HRESULT Open(const char* pszDevicePath, DWORD nDriverType);
  HRESULT Close();

  HRESULT SetDeviceName(const char* pszName, DWORD nLen);
  const char* GetDeviceName() const { return m_szDeviceName; }

  HRESULT CreateDevMutex();
  // Waits for the token's mutex; re-entrant for the owning thread. A wait
  // that times out fails: the caller must not touch the token then.
  HRESULT WaitDevMutex();
  HRESULT ReleaseDevMutex();

  // Establishes (or, unless bForce, confirms) the secure channel's key.
  HRESULT SetSessionKey(BOOL bForce);

  static void TraceInfo(const wchar_t* pszFormat, ...);

  CDeviceInfo* GetDeviceHandle() const { return m_pDevieHandle; }
  CAPDUChip* GetAPDUChip() const { return m_pApduChip; }
  CAPDUContainer* GetAPDUContainer() const { return m_pApduContainer; }
  CAPDUCrypto* GetAPDUCrypto() const { return m_pApduCrypto; }
  CAPDUFile* GetAPDUFile() const { return m_pApduFile; }
  CAPDUKey* GetAPDUKey() const { return m_pApduKey; }
  CAPDUPin* GetAPDUPin() const { return m_pApduPin; }

 protected:
  std::unique_ptr<CDeviceMutex> m_hMutexHandle;
  // Holds this context took and has not released yet; a context destroyed
  // while it holds the mutex gives back exactly these, and no hold another
  // context of the same token may have in this thread.
  unsigned m_nMutexHolds = 0;
  char m_szDeviceName[ZI_DEVICE_NAME_LEN];
  CDeviceInfo* m_pDevieHandle = nullptr;
  CAPDUChip* m_pApduChip = nullptr;
  CAPDUContainer* m_pApduContainer = nullptr;
  CAPDUCrypto* m_pApduCrypto = nullptr;
  CAPDUFile* m_pApduFile = nullptr;
  CAPDUKey* m_pApduKey = nullptr;
  CAPDUPin* m_pApduPin = nullptr;
};

// The context of the button-confirm model; the device manager opens every
// token through it.
class CTovuContext : public CDeviceContext {
 public:
  CTovuContext();
  ~CTovuContext() override;

  HRESULT Initialize() override;

  void SetDeviceHandle(CDeviceInfo* p) { m_pDevieHandle = p; }
  void SetAPDUChip(CAPDUChip* p) { m_pApduChip = p; }
  void SetAPDUContainer(CAPDUContainer* p) { m_pApduContainer = p; }
  void SetAPDUCrypto(CAPDUCrypto* p) { m_pApduCrypto = p; }
  void SetAPDUFile(CAPDUFile* p) { m_pApduFile = p; }
  void SetAPDUKey(CAPDUKey* p) { m_pApduKey = p; }
  void SetAPDUPin(CAPDUPin* p) { m_pApduPin = p; }
};

// Scoped hold of a token's mutex: the operation runs only while it is held.
class CDevMutexLock {
 public:
  explicit CDevMutexLock(CDeviceContext* pContext) : m_pContext(pContext) {
    m_hr = m_pContext != nullptr ? m_pContext->WaitDevMutex() : ZI_ERR_INVALID_HANDLE;
  }
  ~CDevMutexLock() {
    if (m_hr == ZI_ERR_OK) m_pContext->ReleaseDevMutex();
  }
  CDevMutexLock(const CDevMutexLock&) = delete;
  CDevMutexLock& operator=(const CDevMutexLock&) = delete;
  HRESULT Result() const { return m_hr; }

 private:
  CDeviceContext* m_pContext;
  HRESULT m_hr;
};
