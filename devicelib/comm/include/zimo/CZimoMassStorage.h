// The mass-storage transport: command and reply frames in vendor SCSI commands on the token's CD-ROM interface.
#pragma once

#include <zimo/CZimoDriver.h>

#ifdef _WIN32
#include <winioctl.h>
#include <ntddscsi.h>

#include <array>

// Largest frame either way: the staging buffer both requests share.
constexpr DWORD ZI_MSD_BUFFER_LEN = 2080;
// Sense bytes the device is asked for, and the room kept for them.
constexpr UCHAR ZI_MSD_SENSE_LEN = 24;
constexpr DWORD ZI_MSD_SENSE_ROOM = 256;
constexpr UCHAR ZI_MSD_CDB_LEN = 10;
// The vendor operation code that carries frames; every other CDB byte is 0.
constexpr UCHAR ZI_MSD_VENDOR_OPCODE = 0xFF;

// One pass-through request as the driver sees it: the record, a filler that
// keeps the sense area aligned, and the sense area.
struct SZiScsiRequest {
  SCSI_PASS_THROUGH_DIRECT sptd;
  ULONG nFiller;
  UCHAR bySense[ZI_MSD_SENSE_ROOM];
};

// The device I/O a mass-storage token's commands go through. The default
// port hands each request to the driver with DeviceIoControl
// (IOCTL_SCSI_PASS_THROUGH_DIRECT, the request as input and output); another
// port can route requests elsewhere, such as to a token that has no driver.
class IZiScsiPort {
 public:
  virtual ~IZiScsiPort() = default;
  // Runs one request on an open device handle. On success the request holds
  // what the driver wrote back (transfer length, SCSI status, sense); on
  // failure returns FALSE with the reason in the thread's last error.
  virtual BOOL PassThrough(HANDLE hDevice, SZiScsiRequest* pRequest) = 0;
};

class CZimoMassStorage final : public CZimoDriver {
 public:
  CZimoMassStorage();
  ~CZimoMassStorage() override;

  HRESULT ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) override;
  HRESULT ZImoOpenDevice(const char* pszDevicePath) override;
  HRESULT ZImoCloseDevice() override;
  HRESULT ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) override;
  HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                          DWORD nTimeoutSeconds) override;

  // Routes the pass-through requests of every mass-storage transport of the
  // process through pPort; NULL restores the platform's DeviceIoControl. The
  // port must outlive the commands that use it; switch ports only while no
  // command is under way.
  static void SetScsiPort(IZiScsiPort* pPort);
  static IZiScsiPort* GetScsiPort();

 private:
  // The CD-ROM interface's own instance id carries no ids: its parent, the
  // USB device, does.
  BOOL GetUsbDeviceNode(DWORD dnInterface, DWORD* pdnUsbDevice) const override;
  void FillRequest(UCHAR byDirection, DWORD nTransferLen, DWORD nTimeoutSeconds);

  SZiScsiRequest m_request{};
  alignas(16) std::array<BYTE, ZI_MSD_BUFFER_LEN> m_staging{};
};
#endif
