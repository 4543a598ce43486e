// The manager's view of the process's device list: loading and unloading
// every token with the registration of their certificates in the user's
// "MY" store, arrival, removal and reload of one token, the state queries
// behind the tray's balloons, and the rows the manager's pages read.
//
// Every member takes the machine-wide device lock for its whole run (the
// CSP instances of other processes and the delegation server see the list
// either before or after a change, never halfway), and hands out copies
// taken under that lock: nothing here gives a caller a device object that
// another thread could delete under it. A token is named across threads
// by its serial number. Windows only.
#pragma once

#include <wincrypt.h>
#include <windows.h>
#include <zimo/CSPDeviceHandle.h>

#include <string>
#include <vector>

// Certificate states of a token.
constexpr int MGR_CERT_STATE_OK = 0;
constexpr int MGR_CERT_STATE_DUE = 1;      // due to expire within the warning period
constexpr int MGR_CERT_STATE_EXPIRED = 2;  // past its NotAfter

// The device-library id of an SM2 key.
constexpr DWORD MGR_ALG_SM2 = 17;

// One certificate of a container as the main page shows it.
struct SManagerCertRow {
  DWORD dwKeySpec = 0;      // 1 exchange, 2 signature
  std::wstring strSubject;  // X.500 form, reversed, at most 128 characters
  std::vector<BYTE> encoded;
  int nState = MGR_CERT_STATE_OK;
  int nDaysLeft = 0;
  FILETIME ftNotAfter{};
};

// One container that holds a certificate of an RSA or SM2 key.
struct SManagerContainerRow {
  std::string strName;
  DWORD dwAlgId = 0;  // that of the signature key, else of the exchange key
  std::vector<SManagerCertRow> certs;  // exchange key's first
};

// One token as the pages and the tray see it, copied under the lock.
struct SManagerDeviceRow {
  std::string strSerial;
  std::string strDeviceName;  // device-interface path
  std::string strTokenName;
  DWORD dwPINState = 0;  // DevicePINState bits
  int nCertState = MGR_CERT_STATE_OK;
  BOOL bHasReadyContainer = FALSE;
  BYTE byUnlockMode = 0;  // byte 8 of the application information
  std::vector<SManagerContainerRow> containers;
};

// Where a store run stopped, for the caller's trace: the number of
// certificates added, left alone (the user's own entry of the same
// certificate, bound to another provider or to none) and removed, and the
// first failure (the run goes on past a failure).
struct SStoreRunCounts {
  DWORD dwAdded = 0;
  DWORD dwLeftAlone = 0;
  DWORD dwRemoved = 0;
};

// A device-library failure as the manager reports it: mapped, then the
// thread's last error, then E_FAIL; a positive status folded.
HRESULT MgrMapMidwareFailure(HRESULT hrDevice);

class CManagerDevices {
 public:
  // -------------------------------------------------------- the list

  // Loads every present token (a token that cannot be read does not stop
  // the others) and, with bRegister, purges the store and registers the
  // certificates of every listed token, whatever the load's result. The
  // load's first failure is the result.
  static HRESULT LoadAllDevices(BOOL bRegister);
  // Empties the list and, with bRemove, takes every certificate of this
  // provider out of the store.
  static void UnloadAllDevices(BOOL bRemove);
  // A token arrived under pszDeviceName (a path of fewer than
  // CSP_DEVICE_NAME_CHARS bytes). S_OK with its row when it was added (and,
  // with bRegister, its certificates registered); S_FALSE with its row when
  // that name was listed already (nothing registered again).
  static HRESULT AddDevice(LPCSTR pszDeviceName, BOOL bRegister, SManagerDeviceRow* pRow);
  // Re-reads the token with that serial number; its row is handed out also
  // when the re-read fails. NTE_NOT_FOUND when no listed token has it.
  static HRESULT ReloadDevice(LPCSTR pszSerialNumber, BOOL bRegister, SManagerDeviceRow* pRow);
  // Takes the token listed under that name out of the list; with bRemove
  // its certificates leave the store unless another listed token holds the
  // same certificate. *pstrSerial names the removed token. NTE_NOT_FOUND
  // when no listed token has that name.
  static HRESULT RemoveDevice(LPCSTR pszDeviceName, BOOL bRemove, std::string* pstrSerial);
  // TRUE when a listed token has that device name.
  static BOOL IsListedDevice(LPCSTR pszDeviceName);

  // -------------------------------------------------------- states

  // The first listed token whose PIN state is not 0.
  static BOOL QueryAbnormalPINDevice(SManagerDeviceRow* pRow);
  // The first listed token whose certificate state is not 0.
  static BOOL QueryAbnormalCertDevice(SManagerDeviceRow* pRow);
  // The row of the listed token with that serial number.
  static BOOL QueryDevice(LPCSTR pszSerialNumber, SManagerDeviceRow* pRow);
  // Every listed token, in list order.
  static std::vector<SManagerDeviceRow> Snapshot();

  // Asks the token: TRUE when its PIN of that kind (1 user, 0
  // administrator) has no try left. *pbNeedReload becomes TRUE when the
  // listed PIN state does not show the lock yet (left alone otherwise).
  static BOOL IsDeviceLocked(LPCSTR pszSerialNumber, DWORD dwPinType, BOOL* pbNeedReload);
  // Asks the token: TRUE when its user PIN is still the default one.
  static BOOL IsDefaultUserPINInUse(LPCSTR pszSerialNumber);
  // The administrator PIN's default (the configuration's) into a buffer of
  // CSP_CONFIG_PIN_CHARS bytes when the token's administrator PIN is still
  // the default; 0x8007000D, buffer untouched, when it was changed.
  static HRESULT GetPINIfDefault(LPCSTR pszSerialNumber, char* pszPIN, DWORD cchPIN);

  // -------------------------------------------------------- caller holds the lock

  // The listed token with that serial number (letter case ignored), or null.
  static CDeviceHandle* FindListedDevice(LPCSTR pszSerialNumber);

  // -------------------------------------------------------- certificates (caller holds the lock)

  // 0, MGR_CERT_STATE_DUE or MGR_CERT_STATE_EXPIRED over every certificate
  // of the token: an expired certificate anywhere wins over a due one.
  static int GetCertificatesState(const CDeviceHandle* pDevice);
  // The state of one certificate at ftNow (UTC) with a warning period of
  // dwWarningDays; *pnDaysLeft (may be null) gets the whole days left.
  static int GetCertificateExpireState(PCCERT_CONTEXT pCert, const FILETIME& ftNow, DWORD dwWarningDays,
                                       int* pnDaysLeft);
  // TRUE when the token holds a certificate with the same encoded bytes.
  static BOOL QueryCertificate(const CDeviceHandle* pDevice, PCCERT_CONTEXT pCert);

  // Purges the store of this provider's certificates that no listed token
  // holds, then registers the certificates of pDevice (null: of every listed
  // token). A certificate the store already holds bound to another provider
  // (or to none) is the user's own: it is left as it is and counted apart,
  // as left alone. Every certificate is tried; the first failure is the
  // result.
  static HRESULT RegisterCertsToBrowser(const CDeviceHandle* pDevice, SStoreRunCounts* pCounts = nullptr);
  // Takes this provider's certificates out of the store: those bound to one
  // of pDevice's containers that it holds and no other listed token holds,
  // or (null) all of them.
  static HRESULT RemoveCertsFromBrowser(const CDeviceHandle* pDevice, SStoreRunCounts* pCounts = nullptr);
  // TRUE when the certificate's key-provider property names the provider
  // (letter case ignored).
  static BOOL IsLegalCertificate(PCCERT_CONTEXT pCert, LPCWSTR pwszProvider);
  // Deletes the cached key file the system keeps for the certificate under
  // the user's application data, named by its subject key identifier.
  static HRESULT RemoveCachedKeyFile(PCCERT_CONTEXT pCert);
  // The path of that file into a buffer of MAX_PATH characters; a path that
  // would not fit is refused (ERROR_FILENAME_EXCED_RANGE), nothing cut.
  static HRESULT FormatCachedKeyFilePath(LPCWSTR pwszAppData, const BYTE* pbyKeyId, DWORD cbKeyId,
                                         wchar_t (&wszPath)[MAX_PATH]);

 private:
  static void FillRow(const CDeviceHandle* pDevice, SManagerDeviceRow* pRow);
};
