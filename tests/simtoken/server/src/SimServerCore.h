// Request handling of the simulated-token server, independent of how requests
// arrive (named pipes on Windows, loopback TCP natively).
#pragma once

#include <zimo/sim/SimHidToken.h>
#include <zimo/sim/SimProtocol.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zimo::sim {

// Told when a token appears on or leaves the bus, so the transport can open
// or close its endpoint. Called without any core lock held.
class ISimServerListener {
 public:
  virtual ~ISimServerListener() = default;
  virtual void OnTokenInserted(std::uint32_t dwIndex, std::uint64_t qwGeneration, const std::string& strPath) = 0;
  virtual void OnTokenRemoved(std::uint32_t dwIndex, std::uint64_t qwGeneration) = 0;
  virtual void OnStopRequested() = 0;
};

// A device connection belongs to the token's insertion it was opened during;
// after a removal the same token index comes back under a new generation.
struct SSimDeviceBinding {
  std::uint32_t dwIndex = 0;
  std::uint64_t qwGeneration = 0;
};

struct SSimDeviceResult {
  SSimMessage reply;
  bool fRemoveToken = false;  // remove after the reply went out
};

class CSimTransportState;

class CSimServerCore {
 public:
  CSimServerCore(std::string strServerId, std::uint32_t dwTag);
  CSimServerCore(const CSimServerCore&) = delete;
  CSimServerCore& operator=(const CSimServerCore&) = delete;

  void SetListener(ISimServerListener* pListener) noexcept { m_pListener.store(pListener); }

  SSimMessage HandleControl(const SSimMessage& request);
  SSimDeviceResult HandleDevice(const SSimDeviceBinding& binding, const SSimMessage& request);

  // Binding for a connection just opened on a device path.
  std::optional<SSimDeviceBinding> BindDevicePath(const std::string& strPath) const;
  // Binding for a connection to a token index (the pipe of that token).
  std::optional<SSimDeviceBinding> BindDevice(std::uint32_t dwIndex) const;

  ESimStatus RemoveToken(std::uint32_t dwIndex);
  ESimStatus InsertToken(std::uint32_t dwIndex);
  std::vector<SSimTokenEntry> List() const;

  bool IsStopping() const noexcept { return m_fStopping.load(); }
  const std::string& GetServerId() const noexcept { return m_strServerId; }
  std::uint32_t GetTag() const noexcept { return m_dwTag; }

 private:
  struct CTokenSlot {
    explicit CTokenSlot(const SSimTokenIdentity& identity);
    ~CTokenSlot();
    std::mutex mutex;
    SSimTokenEntry entry;
    CSimHidToken token;
    std::uint64_t qwGeneration = 1;
    std::unique_ptr<CSimTransportState> transportState;  // CCID, WinUSB, mass storage
  };

  CTokenSlot* Slot(std::uint32_t dwIndex) const;
  SSimDeviceResult HandleDeviceLocked(CTokenSlot& slot, const SSimMessage& request);
  SSimMessage AddToken(const SSimMessage& request);
  SSimMessage WithToken(const SSimMessage& request, auto fnAction);
  SSimMessage WithCard(const SSimMessage& request, auto fnAction);

  const std::string m_strServerId;
  const std::uint32_t m_dwTag;
  std::atomic<ISimServerListener*> m_pListener{nullptr};
  std::atomic<bool> m_fStopping{false};
  mutable std::mutex m_mutexSlots;  // guards the vector, not the slots
  std::vector<std::unique_ptr<CTokenSlot>> m_slots;
};

}  // namespace zimo::sim
