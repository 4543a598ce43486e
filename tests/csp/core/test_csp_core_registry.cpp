// Registries of live provider objects: handles are addresses, valid only
// while registered, and the registry owns (deletes) what it holds.
#include <zimo/CSPRegistry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Names of deleted objects in the order their destructors ran. The tests share it, so each one
// clears it before it makes objects.
std::vector<std::string> g_deleted;

class CTestObject {
 public:
  explicit CTestObject(std::string strName, const void* pvOwner = nullptr)
      : m_strName(std::move(strName)), m_pvOwner(pvOwner) {}
  // Logs the name on deletion. No derived type here writes a destructor body of its own, so one
  // delete leaves one entry.
  virtual ~CTestObject() { g_deleted.push_back(m_strName); }
  const void* Owner() const { return m_pvOwner; }

 private:
  std::string m_strName;
  const void* m_pvOwner;
};

// This kind and the two below differ in type alone, which is enough to put their objects into
// separate registries.
class CTestContainer : public CTestObject {
 public:
  using CTestObject::CTestObject;
};
class CTestKey : public CTestObject {
 public:
  using CTestObject::CTestObject;
};
class CTestHash : public CTestObject {
 public:
  using CTestObject::CTestObject;
};

class CTestDevice : public CTestObject {
 public:
  // The base is initialised before the members, so strName is copied there before it is moved into
  // the device's own m_strName. The second copy is needed because the base keeps its name private.
  CTestDevice(std::string strName, std::string strSerial, std::vector<std::string> containers)
      : CTestObject(strName), m_strName(std::move(strName)), m_strSerial(std::move(strSerial)),
        m_containers(std::move(containers)) {}
  // lstrcmpiA ignores case, so "token b" finds the device named "Token B".
  bool IsDevice(LPCSTR pszName) const { return lstrcmpiA(pszName, m_strName.c_str()) == 0; }
  bool QueryContainer(LPCSTR pszContainer) const {
    for (const auto& str : m_containers) {
      if (lstrcmpiA(pszContainer, str.c_str()) == 0) return true;
    }
    return false;
  }
  LPCSTR GetSerialNumber() const { return m_strSerial.c_str(); }

 private:
  std::string m_strName;
  std::string m_strSerial;
  std::vector<std::string> m_containers;
};

ULONG_PTR AsHandle(const void* pv) { return reinterpret_cast<ULONG_PTR>(pv); }

}  // namespace

TEST(CspCoreRegistry, HandlesAreValidOnlyWhileRegisteredInTheirOwnKind) {
  g_deleted.clear();
  VectorData<CTestKey*> keys;
  VectorData<CTestHash*> hashes;
  auto* pKey1 = new CTestKey("key1");
  auto* pKey2 = new CTestKey("key2");
  auto* pHash = new CTestHash("hash");
  ASSERT_TRUE(keys.Add(pKey1));
  ASSERT_TRUE(keys.Add(pKey2));
  ASSERT_TRUE(hashes.Add(pHash));
  EXPECT_EQ(keys.Count(), 2u);

  EXPECT_EQ(keys.Find(AsHandle(pKey1)), pKey1);
  EXPECT_EQ(keys.Find(AsHandle(pKey2)), pKey2);
  EXPECT_EQ(hashes.Find(AsHandle(pHash)), pHash);
  // A value of another kind, null or an address inside an object: not a handle.
  EXPECT_EQ(hashes.Find(AsHandle(pKey1)), nullptr);
  EXPECT_EQ(keys.Find(AsHandle(pHash)), nullptr);
  EXPECT_EQ(keys.Find(0), nullptr);
  EXPECT_EQ(keys.Find(AsHandle(pKey1) + 1), nullptr);
  EXPECT_FALSE(keys.Contains(nullptr));

  // Removing a pointer that is not registered changes nothing.
  keys.Remove(pHash);
  EXPECT_EQ(keys.Count(), 2u);
  EXPECT_TRUE(g_deleted.empty());

  // Removing deletes the object; its value is no longer a handle.
  const ULONG_PTR hReleased = AsHandle(pKey1);
  // hReleased was taken before this call because pKey1 dangles after it. From here on the test
  // uses the number alone.
  keys.Remove(pKey1);
  EXPECT_EQ(g_deleted, std::vector<std::string>{"key1"});
  EXPECT_EQ(keys.Count(), 1u);
  EXPECT_EQ(keys.Find(hReleased), nullptr);
  EXPECT_FALSE(keys.Contains(reinterpret_cast<const void*>(hReleased)));
  EXPECT_EQ(keys.Find(AsHandle(pKey2)), pKey2);
}

TEST(CspCoreRegistry, ReleasingAContextDropsItsKeysAndUnloadDeletesInOrder) {
  g_deleted.clear();
  {
    // Declared before keys, so it is destroyed after them. Swapping the two declarations would put
    // ctxB ahead of keyB1 in the last check.
    VectorData<CTestContainer*> containers;
    VectorData<CTestKey*> keys;
    auto* pA = new CTestContainer("ctxA");
    auto* pB = new CTestContainer("ctxB");
    containers.Add(pA);
    containers.Add(pB);
    keys.Add(new CTestKey("keyA1", pA));
    keys.Add(new CTestKey("keyB1", pB));
    keys.Add(new CTestKey("keyA2", pA));

    // A key of context A named with context B is refused by the owner check.
    const ULONG_PTR hKeyA1 = [&] {
      ULONG_PTR h = 0;
      keys.ForEach([&](CTestKey* p) {
        // The keys were added without keeping their pointers, so the handle is found by owner. The
        // h == 0 test keeps the first match, keyA1; without it keyA2 would overwrite it.
        if (h == 0 && p->Owner() == pA) h = AsHandle(p);
      });
      return h;
    }();
    ASSERT_NE(keys.Find(hKeyA1), nullptr);
    // Find succeeds for a key of any context, since it goes by address. Comparing the owner is
    // left to the caller.
    EXPECT_NE(keys.Find(hKeyA1)->Owner(), static_cast<const void*>(pB));

    // Releasing context A takes its keys with it, so none outlives its owner.
    EXPECT_EQ(keys.RemoveIf([&](const CTestKey* p) { return p->Owner() == pA; }), 2u);
    containers.Remove(pA);
    // keyB1 stands between the two removed keys in the list; it is skipped and the others go in
    // list order.
    EXPECT_EQ(g_deleted, (std::vector<std::string>{"keyA1", "keyA2", "ctxA"}));
    EXPECT_EQ(keys.Count(), 1u);
    EXPECT_EQ(keys.Find(hKeyA1), nullptr);
    // Leaves the log empty, so the check after the block sees only what the registries' own
    // destruction deletes.
    g_deleted.clear();
    // Destroyed in reverse order of construction: keys first, then containers.
  }
  EXPECT_EQ(g_deleted, (std::vector<std::string>{"keyB1", "ctxB"}));
}

TEST(CspCoreRegistry, DeviceLookupsAndSnapshots) {
  g_deleted.clear();
  VectorData<CTestDevice*> devices;
  // The lookups the device list makes, as predicates over its elements.
  const auto FindByName = [&](LPCSTR psz) { return devices.FindIf([psz](const CTestDevice* p) { return p->IsDevice(psz); }); };
  const auto FindByContainer = [&](LPCSTR psz) {
    return devices.FindIf([psz](const CTestDevice* p) { return p->QueryContainer(psz); });
  };
  const auto Serial = [](const CTestDevice* p) { return p->GetSerialNumber(); };

  // Starts as null, so the non-null check below proves that GetAll stored an array even for an
  // empty list.
  CTestDevice** ppAll = nullptr;
  EXPECT_EQ(devices.GetAll(&ppAll), 0u);
  EXPECT_NE(ppAll, nullptr) << "an empty array to release";
  delete[] ppAll;
  // A non-null marker: the null seen afterwards must have been written by GetAllNames, which gives
  // no array for an empty list where GetAll does.
  LPSTR* ppszNames = reinterpret_cast<LPSTR*>(1);
  EXPECT_EQ(devices.GetAllNames(&ppszNames, Serial), 0u);
  EXPECT_EQ(ppszNames, nullptr);
  EXPECT_EQ(FindByName("Token A"), nullptr);

  auto* pA = new CTestDevice("Token A", "SN-0001", {"alpha", "shared"});
  // The serials differ in length, so each copied name needs a size of its own. "shared" is in both
  // devices to show which one a search returns.
  auto* pB = new CTestDevice("Token B", "SN-00000000000002", {"beta", "shared"});
  devices.Add(pA);
  devices.Add(pB);

  EXPECT_EQ(FindByName("token b"), pB);
  EXPECT_EQ(FindByName("Token C"), nullptr);
  EXPECT_EQ(FindByContainer("BETA"), pB);
  EXPECT_EQ(FindByContainer("shared"), pA) << "first in list order";
  EXPECT_EQ(FindByContainer("gamma"), nullptr);

  ASSERT_EQ(devices.GetAll(&ppAll), 2u);
  EXPECT_EQ(ppAll[0], pA);
  EXPECT_EQ(ppAll[1], pB);
  // Frees the array alone; the devices in it still belong to the registry.
  delete[] ppAll;

  ASSERT_EQ(devices.GetAllNames(&ppszNames, Serial), 2u);
  ASSERT_NE(ppszNames, nullptr);
  EXPECT_STREQ(ppszNames[0], "SN-0001");
  EXPECT_STREQ(ppszNames[1], "SN-00000000000002");
  EXPECT_NE(ppszNames[0], pA->GetSerialNumber()) << "copies, not the device's own text";
  // Each name is an allocation of its own and goes before the array that points to it.
  for (DWORD i = 0; i < 2; ++i) delete[] ppszNames[i];
  delete[] ppszNames;

  devices.Remove(pA);
  // With pA gone, the search for the shared container falls through to the next device.
  EXPECT_EQ(FindByContainer("shared"), pB);
  devices.Clear();
  EXPECT_EQ(devices.Count(), 0u);
  // Token A comes from Remove and Token B from Clear; a second deletion of either would add an
  // entry.
  EXPECT_EQ(g_deleted, (std::vector<std::string>{"Token A", "Token B"}));
}
