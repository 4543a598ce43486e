// The module under threads, as applications with CKF_OS_LOCKING_OK call it:
// sessions of several tokens used at the same time (login and logout,
// searches, signatures, data objects written from two sessions of one token)
// and a token pulled while other threads work. Every signature is checked
// by OpenSSL. A watchdog ends the program with the step each thread was in
// when no thread has moved for a long while, so a deadlock fails with a
// name instead of hanging the run.
#include "../attrs/P11Template.h"
#include "ModuleBed.h"

#include <zimo/test/OsslOracle.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

// Names what each worker is doing; ends the program when nothing moved for
// the stall time (the stuck threads cannot be joined, and a hanging run
// names nothing).
class CWatchdog {
 public:
  explicit CWatchdog(std::chrono::seconds stall) : m_stall(stall) {}

  // One worker: fn(step) runs on its own thread; step("...") names what it
  // does next.
  void Start(const std::string& strName, std::function<void(const std::function<void(std::string)>&)> fn) {
    const std::size_t i = m_steps.size();
    m_steps.push_back(strName + ": starting");
    m_threads.emplace_back([this, i, strName, fn = std::move(fn)] {
      fn([&](std::string strStep) { Note(i, strName + ": " + strStep); });
      Note(i, strName + ": done", true);
    });
  }

  void JoinAll() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      const unsigned nSeen = m_nProgress;
      if (m_nDone == m_threads.size()) break;
      if (!m_moved.wait_for(lock, m_stall, [&] { return m_nProgress != nSeen; })) {
        std::ostringstream text;
        text << "no thread moved for " << m_stall.count() << " s; each thread's step:";
        for (const std::string& strStep : m_steps) text << "\n  " << strStep;
        ADD_FAILURE() << text.str();
        std::fflush(stdout);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
      }
    }
    lock.unlock();
    for (std::thread& thread : m_threads) thread.join();
    m_threads.clear();
  }

 private:
  void Note(std::size_t i, std::string strStep, bool bDone = false) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps[i] = std::move(strStep);
    ++m_nProgress;
    if (bDone) ++m_nDone;
    m_moved.notify_all();
  }

  std::chrono::seconds m_stall;
  std::mutex m_mutex;
  std::condition_variable m_moved;
  std::vector<std::string> m_steps;
  std::vector<std::thread> m_threads;
  unsigned m_nProgress = 0;
  std::size_t m_nDone = 0;
};

// Failures a worker saw, reported by the test's thread.
class CFindings {
 public:
  void Add(const std::string& strWhat) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list.push_back(strWhat);
  }
  std::vector<std::string> List() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_list;
};

std::string Hex(CK_RV rv) {
  std::ostringstream text;
  text << "0x" << std::hex << rv;
  return text.str();
}

class ModuleThreads : public CModuleTest {
 protected:
  // A token's slot, once the slot list shows every token added.
  struct SToken {
    std::uint32_t dwIndex = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE hOwner = 0;  // logged in, made the key
    CK_OBJECT_HANDLE hKey = 0;
    Bytes xy;                     // the key's public point
  };

  // n tokens, their slots by the order they were added (ids follow the
  // enumeration); the first ones get a key pair of the given CKA_ID each.
  std::vector<SToken> Tokens(std::size_t n, std::initializer_list<const char*> keyIds) {
    std::vector<SToken> tokens(n);
    for (SToken& token : tokens) token.dwIndex = AddToken();
    const std::vector<CK_SLOT_ID> slots = InitAndSlots();
    EXPECT_EQ(slots.size(), n);
    if (slots.size() != n) return {};
    for (std::size_t i = 0; i < n; ++i) tokens[i].slot = slots[i];
    std::size_t i = 0;
    for (const char* pszId : keyIds) MakeKey(tokens[i++], pszId);
    if (HasFatalFailure()) return {};
    return tokens;
  }

  // The token's user logged in through its own session and an SM2 key pair
  // made, with its public point.
  void MakeKey(SToken& token, const char* pszId) {
    token.hOwner = Open(token.slot);
    ASSERT_EQ(Login(token.hOwner), CKR_OK);
    CP11Template pub, pri;
    pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
    pub.Ulong(CKA_SM2_BITS_LENGTH, 256).Text(CKA_ID, pszId);
    pri.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
    pri.Bool(CKA_PRIVATE, true).Text(CKA_ID, pszId);
    CK_MECHANISM mech{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0;
    ASSERT_EQ(P()->C_GenerateKeyPair(token.hOwner, &mech, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                     &token.hKey),
              CKR_OK);
    CP11Template point;
    point.Out(CKA_SM2_X, 32).Out(CKA_SM2_Y, 32);
    ASSERT_EQ(P()->C_GetAttributeValue(token.hOwner, hPub, point.data(), point.size()), CKR_OK);
    token.xy = point.ValueOf(0);
    const Bytes y = point.ValueOf(1);
    token.xy.insert(token.xy.end(), y.begin(), y.end());
    ASSERT_EQ(token.xy.size(), 64u);
  }

  // One SM2 signature with SM3 over the message; the CK_RV of the first
  // call that failed.
  static CK_RV Sign(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, const Bytes& msg, Bytes* pSig) {
    CK_MECHANISM mech{CKM_SM2_SM3_SIGN, nullptr, 0};
    CK_RV rv = P()->C_SignInit(hSession, &mech, hKey);
    if (rv != CKR_OK) return rv;
    pSig->assign(64, 0);
    CK_ULONG ul = 64;
    rv = P()->C_Sign(hSession, const_cast<BYTE*>(msg.data()), static_cast<CK_ULONG>(msg.size()), pSig->data(), &ul);
    pSig->resize(ul);
    return rv;
  }

  // Every handle a search finds; the CK_RV of the first call that failed.
  static CK_RV Find(CK_SESSION_HANDLE hSession, CP11Template& tmpl, std::vector<CK_OBJECT_HANDLE>* pFound) {
    pFound->clear();
    CK_RV rv = P()->C_FindObjectsInit(hSession, tmpl.size() != 0 ? tmpl.data() : nullptr, tmpl.size());
    if (rv != CKR_OK) return rv;
    for (int i = 0; i < 100; ++i) {
      CK_OBJECT_HANDLE rgh[3];
      CK_ULONG ulGot = 0;
      rv = P()->C_FindObjects(hSession, rgh, 3, &ulGot);
      if (rv != CKR_OK || ulGot == 0) break;
      pFound->insert(pFound->end(), rgh, rgh + ulGot);
    }
    const CK_RV rvFinal = P()->C_FindObjectsFinal(hSession);
    return rv != CKR_OK ? rv : rvFinal;
  }

  static Bytes Message(const std::string& strWho, int n) {
    const std::string str = strWho + " message " + std::to_string(n);
    return Bytes(str.begin(), str.end());
  }

  // A signing worker: n signatures of its own messages, each checked by
  // OpenSSL against the token's key.
  static void SignLoop(const std::function<void(std::string)>& step, CFindings& findings, const std::string& strWho,
                       CK_SESSION_HANDLE hSession, const SToken& token, int n) {
    for (int i = 0; i < n; ++i) {
      step("signature " + std::to_string(i));
      const Bytes msg = Message(strWho, i);
      Bytes sig;
      const CK_RV rv = Sign(hSession, token.hKey, msg, &sig);
      if (rv != CKR_OK) {
        findings.Add(strWho + " signature " + std::to_string(i) + ": " + Hex(rv));
      } else if (!OsslSm2VerifiesRaw(token.xy, msg, sig)) {
        findings.Add(strWho + " signature " + std::to_string(i) + " does not verify");
      }
    }
  }
};

// Two tokens signing from two sessions each while their objects are
// searched, two sessions of one token write data objects into the token's
// one record file (a lost update would lose an object), and a third token's
// user logs in and out while its objects are searched: every call answers
// as it would alone.
TEST_F(ModuleThreads, TokensWorkInParallelAndSessionsOfOneTokenTakeTurns) {
  std::vector<SToken> tokens = Tokens(3, {"thr#1", "thr#1"});
  ASSERT_EQ(tokens.size(), 3u);
  SToken& a = tokens[0];
  SToken& b = tokens[1];
  SToken& c = tokens[2];
  const CK_SESSION_HANDLE hCycle = Open(c.slot);
  const CK_SESSION_HANDLE hWatch = Open(c.slot);
  // The public objects of C as a session without its user sees them: none
  // of the private keys and no private data.
  CFindings findings;
  CWatchdog watchdog(std::chrono::seconds(120));
  constexpr int kRounds = 12;
  for (SToken* pToken : {&a, &b}) {
    const std::string strToken = pToken == &a ? "A" : "B";
    for (int s = 0; s < 2; ++s) {
      const std::string strWho = "signer " + strToken + std::to_string(s);
      const CK_SESSION_HANDLE h = Open(pToken->slot);
      watchdog.Start(strWho, [&, strWho, h, pToken](const auto& step) {
        SignLoop(step, findings, strWho, h, *pToken, kRounds);
      });
    }
    const CK_SESSION_HANDLE hSearch = Open(pToken->slot);
    watchdog.Start("search " + strToken, [&, strToken, hSearch](const auto& step) {
      CP11Template byId;
      byId.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "thr#1");
      for (int i = 0; i < kRounds; ++i) {
        step("search " + std::to_string(i));
        std::vector<CK_OBJECT_HANDLE> found;
        const CK_RV rv = Find(hSearch, byId, &found);
        if (rv != CKR_OK || found.size() != 1) {
          findings.Add("search " + strToken + " " + std::to_string(i) + ": " + Hex(rv) + ", " +
                       std::to_string(found.size()) + " keys");
        }
      }
    });
  }
  // Two sessions of A write two data objects each.
  for (int w = 0; w < 2; ++w) {
    const CK_SESSION_HANDLE h = Open(a.slot);
    watchdog.Start("writer A" + std::to_string(w), [&, w, h](const auto& step) {
      for (int i = 0; i < 2; ++i) {
        const std::string strLabel = "w" + std::to_string(w) + "-" + std::to_string(i);
        step("C_CreateObject " + strLabel);
        CP11Template t;
        t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
        t.Text(CKA_APPLICATION, "threads").Text(CKA_LABEL, strLabel).Text(CKA_VALUE, "value of " + strLabel);
        CK_OBJECT_HANDLE hObject = 0;
        const CK_RV rv = P()->C_CreateObject(h, t.data(), t.size(), &hObject);
        if (rv != CKR_OK) findings.Add("data object " + strLabel + ": " + Hex(rv));
      }
    });
  }
  // C's user logs in and out; each answer and the session state after it
  // are those of a lone caller, while another session of C searches.
  watchdog.Start("login C", [&](const auto& step) {
    for (int i = 0; i < kRounds; ++i) {
      step("C_Login " + std::to_string(i));
      CK_RV rv = Login(hCycle);
      CK_SESSION_INFO info{};
      if (rv != CKR_OK || P()->C_GetSessionInfo(hWatch, &info) != CKR_OK || info.state != CKS_RW_USER_FUNCTIONS) {
        findings.Add("login C " + std::to_string(i) + ": " + Hex(rv) + ", state " + std::to_string(info.state));
      }
      step("C_Logout " + std::to_string(i));
      rv = P()->C_Logout(hCycle);
      if (rv != CKR_OK || P()->C_GetSessionInfo(hWatch, &info) != CKR_OK || info.state != CKS_RW_PUBLIC_SESSION) {
        findings.Add("logout C " + std::to_string(i) + ": " + Hex(rv) + ", state " + std::to_string(info.state));
      }
    }
  });
  watchdog.Start("search C", [&](const auto& step) {
    CP11Template all;
    for (int i = 0; i < kRounds; ++i) {
      step("search " + std::to_string(i));
      std::vector<CK_OBJECT_HANDLE> found;
      const CK_RV rv = Find(hWatch, all, &found);
      if (rv != CKR_OK) findings.Add("search C " + std::to_string(i) + ": " + Hex(rv));
    }
  });
  watchdog.JoinAll();
  for (const std::string& strFinding : findings.List()) ADD_FAILURE() << strFinding;

  // All four data objects are on A, each with its own value.
  CP11Template data;
  data.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "threads");
  std::vector<CK_OBJECT_HANDLE> found;
  ASSERT_EQ(Find(a.hOwner, data, &found), CKR_OK);
  std::set<std::string> labels;
  for (const CK_OBJECT_HANDLE h : found) {
    CP11Template read;
    read.Out(CKA_LABEL, 16).Out(CKA_VALUE, 32);
    ASSERT_EQ(P()->C_GetAttributeValue(a.hOwner, h, read.data(), read.size()), CKR_OK);
    const Bytes label = read.ValueOf(0), value = read.ValueOf(1);
    const std::string strLabel(label.begin(), label.end());
    EXPECT_EQ(std::string(value.begin(), value.end()), "value of " + strLabel);
    labels.insert(strLabel);
  }
  EXPECT_EQ(labels, std::set<std::string>({"w0-0", "w0-1", "w1-0", "w1-1"}));
}

// A token pulled and the slot list refreshed while a thread signs on it and
// another on a second token: the first thread's calls fail and its session
// ends, the second one's go on and verify.
TEST_F(ModuleThreads, ATokenPulledUnderRunningCallsEndsOnlyItsOwnSessions) {
  std::vector<SToken> tokens = Tokens(2, {"stay#1", "pull#1"});
  ASSERT_EQ(tokens.size(), 2u);
  const SToken& stay = tokens[0];
  const SToken& pull = tokens[1];
  const CK_SESSION_HANDLE hStay = Open(stay.slot);
  const CK_SESSION_HANDLE hPull = Open(pull.slot);
  CFindings findings;
  std::atomic<int> nPulledSigned{0};
  std::atomic<bool> bPulling{false};  // the removal began
  std::atomic<bool> bPulled{false};   // the token is gone
  CWatchdog watchdog(std::chrono::seconds(120));
  watchdog.Start("signer on the pulled token", [&](const auto& step) {
    // Signs until the token is gone; a signature made before then verifies.
    for (int i = 0; i < 400; ++i) {
      step("signature " + std::to_string(i));
      const Bytes msg = Message("pulled", i);
      Bytes sig;
      const bool bGoneBefore = bPulled.load();
      const CK_RV rv = Sign(hPull, pull.hKey, msg, &sig);
      if (rv == CKR_OK) {
        ++nPulledSigned;
        if (!OsslSm2VerifiesRaw(pull.xy, msg, sig)) findings.Add("pulled signature " + std::to_string(i));
        if (bGoneBefore) findings.Add("a signature on a token already pulled succeeded");
      } else if (bPulling.load()) {
        return;
      } else {
        findings.Add("pulled signature " + std::to_string(i) + " before the pull: " + Hex(rv));
      }
    }
    findings.Add("the pulled token kept signing");
  });
  watchdog.Start("signer on the staying token", [&](const auto& step) {
    SignLoop(step, findings, "staying", hStay, stay, 16);
  });
  watchdog.Start("puller", [&](const auto& step) {
    step("waiting for three signatures on the token to pull");
    while (nPulledSigned.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    step("RemoveToken");
    bPulling = true;
    bPulled = s_pServer->RemoveToken(pull.dwIndex);
    step("C_GetSlotList");
    CK_ULONG ulCount = 0;
    if (P()->C_GetSlotList(CK_TRUE, nullptr, &ulCount) != CKR_OK || ulCount != 1) {
      findings.Add("slot list after the pull: " + std::to_string(ulCount) + " slots");
    }
  });
  watchdog.JoinAll();
  for (const std::string& strFinding : findings.List()) ADD_FAILURE() << strFinding;
  EXPECT_TRUE(bPulled.load());
  m_tokens.erase(std::remove(m_tokens.begin(), m_tokens.end(), pull.dwIndex), m_tokens.end());
  CK_SESSION_INFO info{};
  EXPECT_EQ(P()->C_GetSessionInfo(hPull, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(P()->C_CloseSession(hPull), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(P()->C_GetSessionInfo(hStay, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

}  // namespace
}  // namespace zimo::test
