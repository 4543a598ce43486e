// The token operations the manager's pages ask for, carried out on the
// working thread: renaming a token, changing a PIN, unlocking the user PIN
// or resetting the token with the administrator PIN, and the two steps of
// doing either with an administrator's answer. Each shows the status page while it runs, finds the token by its
// serial number under the machine-wide device lock (a token that left the
// list meanwhile answers "removed"), and leaves its result in the record.
//
// The notices that tell the CSP instances and the manager's window about a
// change are sent after the device lock is released: a recipient in another
// process that is hung or slow never holds every process's token work (each
// send is bounded and given up at once for a window the system sees as
// hung). Windows only.
#pragma once

#include <windows.h>
#include <zimo/CSPNotice.h>
#include <zimo/ZiWipedBytes.h>
#include <zimo/manager/devices/ManagerDevices.h>

#include <string>

namespace zimo::manager {

// One device change (task 0x701): the kind, the interface path (empty for
// a removal whose broadcast named none: the working thread looks for the
// listed token that is gone) and, set by the task, the serial number of the
// token that arrived or went. A removed token is named by its serial
// number, never by its deleted object; an arrived one comes with its row,
// copied under the device lock, so that the window never reads the list.
struct DeviceChangeParam {
  DWORD dwKind = 0;
  std::string strDeviceName;
  std::string strSerial;
  SManagerDeviceRow row;
};

// A page's device task (0x702 to 0x706). The page fills it and posts it;
// the working thread owns it until the completion reaches the page, which
// frees it (the buffers wipe themselves).
struct DeviceTaskParam {
  // Failure until an operation stored its result: a record that no
  // operation ran never reads as success.
  HRESULT hResult = E_NOTIMPL;
  DWORD dwPinKind = 1;  // 1 user, 0 administrator
  // The token, named by its serial number: the page never holds a device
  // object that the working thread may delete.
  char szSerial[CSP_NOTICE_SERIAL_BYTES] = {};
  // PIN change: current PIN / new PIN (UTF-8, no terminator). Rename: the
  // new name. Unlock and reset with the administrator PIN: that PIN. Challenge step 1: first is the buffer for the token's answer
  // (its size is the room; cut to the answer's length); step 2: second is
  // the administrator's response.
  CWipedBytes first;
  CWipedBytes second;
  DWORD dwTriesLeft = 0;
  DWORD dwStep = 0;  // challenge: 1 get the challenge, 0 submit the response
  DWORD dwMode = 0;  // challenge: 1 reset, 0 unlock
};

// SCARD_W_REMOVED_CARD: the token is no longer listed.
constexpr HRESULT MGR_E_TOKEN_REMOVED = static_cast<HRESULT>(0x80100069u);
constexpr HRESULT MGR_E_WRONG_PIN = static_cast<HRESULT>(0x8010006Bu);
constexpr HRESULT MGR_E_PIN_BLOCKED = static_cast<HRESULT>(0x8010006Cu);
constexpr HRESULT MGR_E_CANCELLED = static_cast<HRESULT>(0x8010006Eu);
constexpr HRESULT MGR_E_TIMEOUT = static_cast<HRESULT>(0x8010000Au);
// The answer the manager gives a token that waits for its button.
constexpr HRESULT MGR_E_BUTTON_DECLINED = static_cast<HRESULT>(0x80070032u);

// Shows (TRUE) or hides the status page; waits until the UI thread did it.
using PFN_MGR_STATUS = void (*)(void* pvOwner, BOOL bShow);

HRESULT ProxyChangeDeviceName(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam);
HRESULT ProxyChangeDevicePIN(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam);
HRESULT ProxyUnlockOrResetByChallengeCode(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam);
// Tasks 0x704 and 0x705: the user PIN unlocked (tries restored, PIN kept),
// or the token reset (emptied, user PIN back to its default), each proven
// with the administrator PIN; a wrong PIN leaves its tries left.
HRESULT ProxyUnlockDevicePIN(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam);
HRESULT ProxyResetDevice(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam);

// The proxy of an owner dialog: TOwner::ShowStatusPage(BOOL) shows or hides
// its status page.
template <class TOwner>
class CDeviceHandleProxy {
 public:
  static HRESULT ChangeDeviceName(TOwner* pOwner, DeviceTaskParam* pParam) {
    return ProxyChangeDeviceName(&Status, pOwner, pParam);
  }
  static HRESULT ChangeDevicePIN(TOwner* pOwner, DeviceTaskParam* pParam) {
    return ProxyChangeDevicePIN(&Status, pOwner, pParam);
  }
  static HRESULT UnlockOrResetByChallengeCode(TOwner* pOwner, DeviceTaskParam* pParam) {
    return ProxyUnlockOrResetByChallengeCode(&Status, pOwner, pParam);
  }
  static HRESULT UnlockDevicePIN(TOwner* pOwner, DeviceTaskParam* pParam) {
    return ProxyUnlockDevicePIN(&Status, pOwner, pParam);
  }
  static HRESULT ResetDevice(TOwner* pOwner, DeviceTaskParam* pParam) { return ProxyResetDevice(&Status, pOwner, pParam); }

 private:
  static void Status(void* pvOwner, BOOL bShow) { static_cast<TOwner*>(pvOwner)->ShowStatusPage(bShow); }
};

}  // namespace zimo::manager
