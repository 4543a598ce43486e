// A provider core for the dispatcher's tests, without a token: handles
// counted up, never handed out twice.
#pragma once

#include <zimo/manager/server/RequestDispatch.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace zimo::server::test {

// A provider core that hands out handles, fills random bytes with the
// number of the draw, and notes how each request was entered.
class CFakeCore : public IServerCore {
 public:
  // Notes the token flag before answering, one entry for each call, so a test can compare the list
  // with the expected order, and a list that did not grow shows that a request was answered
  // without entering the core.
  std::uint32_t Enter(std::uint32_t, std::uint32_t, bool bToken) override {
    m_enteredWithToken.push_back(bToken);
    return 0;
  }
  void Leave() override {}
  bool HoldsProcessState(std::uint32_t) const override { return false; }
  void ForgetProcess(std::uint32_t) override {}
  // Name and flags are not looked at: the same container name asked for twice gives two different
  // handles.
  std::uint32_t AcquireContext(CoreHandle* ph, const char*, std::uint32_t) override { return New(ph); }
  // Only notes the handle. Nothing checks that it is live or drops the context's keys and hashes,
  // so a handle released twice shows up as two entries in m_gone.
  std::uint32_t ReleaseContext(CoreHandle h, std::uint32_t) override {
    m_gone.emplace_back('c', h);
    return 0;
  }
  std::uint32_t SetProvParam(CoreHandle, std::uint32_t, const std::uint8_t*, std::uint32_t) override { return 0; }
  // Writes a zero length through pcb without a null check, so the caller must pass a valid
  // pointer.
  std::uint32_t GetProvParam(CoreHandle, std::uint32_t, std::uint8_t*, std::uint32_t* pcb, std::uint32_t) override {
    *pcb = 0;
    return 0;
  }
  std::uint32_t GenRandom(CoreHandle, std::uint32_t cb, std::uint8_t* pb) override {
    // Noted before anything else, so the list's size is this draw's 1-based number, and a draw
    // that fails is counted too.
    m_draws.push_back(cb);
    // The sleep comes before the failure check, so a failing draw takes its time as well. At 400 a
    // byte, 125 bytes sleep at least 50000 microseconds.
    if (m_uDrawMicrosPerByte != 0) std::this_thread::sleep_for(std::chrono::microseconds(m_uDrawMicrosPerByte * cb));
    // The size is at least 1 here, so a setting of 0 never matches. A failing draw leaves pb
    // unwritten.
    if (m_draws.size() == m_nFailingDraw) return 0x8010002F;
    // The third draw fills its bytes with 3, which lets a test see which draw each reply byte came
    // from. memset keeps the low byte only, so draw 256 would write zeros.
    std::memset(pb, static_cast<int>(m_draws.size()), cb);
    return 0;
  }
  std::uint32_t GenKey(CoreHandle, std::uint32_t, std::uint32_t, CoreHandle* ph) override { return New(ph); }
  std::uint32_t DeriveKey(CoreHandle, std::uint32_t, CoreHandle, std::uint32_t, CoreHandle* ph) override {
    return New(ph);
  }
  std::uint32_t GetUserKey(CoreHandle, std::uint32_t, CoreHandle* ph) override { return New(ph); }
  std::uint32_t DuplicateKey(CoreHandle, CoreHandle, std::uint32_t, CoreHandle* ph) override { return New(ph); }
  // The owning context is ignored here; CAddressCore overrides this to check it.
  std::uint32_t DestroyKey(CoreHandle, CoreHandle h) override {
    m_gone.emplace_back('k', h);
    return 0;
  }
  std::uint32_t SetKeyParam(CoreHandle, CoreHandle, std::uint32_t, const std::uint8_t*, std::uint32_t,
                            std::uint32_t) override {
    return 0;
  }
  // Unlike GetProvParam, leaves the length as the caller set it.
  std::uint32_t GetKeyParam(CoreHandle, CoreHandle, std::uint32_t, std::uint8_t*, std::uint32_t*,
                            std::uint32_t) override {
    return 0;
  }
  std::uint32_t ExportKey(CoreHandle, CoreHandle, CoreHandle, std::uint32_t, std::uint32_t, std::uint8_t*,
                          std::uint32_t*) override {
    return 0;
  }
  std::uint32_t ImportKey(CoreHandle, const std::uint8_t*, std::uint32_t, CoreHandle, std::uint32_t,
                          CoreHandle* ph) override {
    return New(ph);
  }
  std::uint32_t CreateHash(CoreHandle, std::uint32_t, CoreHandle, std::uint32_t, CoreHandle* ph) override {
    return New(ph);
  }
  std::uint32_t DuplicateHash(CoreHandle, CoreHandle, std::uint32_t, CoreHandle* ph) override { return New(ph); }
  std::uint32_t DestroyHash(CoreHandle, CoreHandle h) override {
    m_gone.emplace_back('h', h);
    return 0;
  }
  std::uint32_t SetHashParam(CoreHandle, CoreHandle, std::uint32_t, const std::uint8_t*, std::uint32_t) override {
    return 0;
  }
  std::uint32_t GetHashParam(CoreHandle, CoreHandle, std::uint32_t, std::uint8_t*, std::uint32_t*,
                             std::uint32_t) override {
    return 0;
  }
  std::uint32_t HashData(CoreHandle, CoreHandle, const std::uint8_t*, std::uint32_t, std::uint32_t) override {
    return 0;
  }
  std::uint32_t HashSessionKey(CoreHandle, CoreHandle, CoreHandle, std::uint32_t) override { return 0; }
  std::uint32_t SignHash(CoreHandle, CoreHandle, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                         std::uint32_t*) override {
    return 0;
  }
  // Succeeds whatever the signature is.
  std::uint32_t VerifySignature(CoreHandle, CoreHandle, const std::uint8_t*, std::uint32_t, CoreHandle,
                                const std::uint8_t*, std::uint32_t) override {
    return 0;
  }
  std::uint32_t Encrypt(CoreHandle, CoreHandle, CoreHandle, std::uint32_t, std::uint32_t, std::uint8_t*,
                        std::uint32_t*, std::uint32_t) override {
    return 0;
  }
  std::uint32_t Decrypt(CoreHandle, CoreHandle, CoreHandle, std::uint32_t, std::uint32_t, std::uint8_t*,
                        std::uint32_t*) override {
    return 0;
  }

  std::vector<bool> m_enteredWithToken;
  // What went, in order: a context ('c'), key ('k') or hash ('h'), by handle.
  std::vector<std::pair<char, CoreHandle>> m_gone;
  // The handle the last new object got.
  CoreHandle Last() const { return m_uNext; }
  std::vector<std::uint32_t> m_draws;
  std::size_t m_nFailingDraw = 0;  // 1-based; 0: none fails
  // How long a draw takes, a byte (0: no time at all).
  std::uint32_t m_uDrawMicrosPerByte = 0;

 private:
  // Contexts, keys and hashes share this one counter, so a handle alone identifies an object
  // across kinds. The increment comes first: the first handle is 0x1001, and m_uNext stays equal
  // to the last one given.
  std::uint32_t New(CoreHandle* ph) {
    *ph = ++m_uNext;
    return 0;
  }
  CoreHandle m_uNext = 0x1000;
};

}  // namespace zimo::server::test
