// The per-device mutex's security under Wine: the DACL it is created with,
// read back from the object, and a name some other process took first with
// an object of another type, which must fail the open instead of leaving the
// token without its mutex.
#ifdef _WIN32

#include <zimo/CDeviceContext.h>
#include <zimo/CDeviceMutex.h>

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <vector>

namespace {

struct SExpectedAce {
  const char* pszWho;
  WELL_KNOWN_SID_TYPE eSid;
  ACCESS_MASK dwMask;
};

bool IsSid(const ACCESS_ALLOWED_ACE* pAce, WELL_KNOWN_SID_TYPE eSid) {
  BYTE rgbSid[SECURITY_MAX_SID_SIZE] = {};
  DWORD cbSid = sizeof(rgbSid);
  if (!CreateWellKnownSid(eSid, nullptr, rgbSid, &cbSid)) return false;
  return EqualSid(const_cast<DWORD*>(&pAce->SidStart), rgbSid) != FALSE;
}

TEST(DeviceMutexSecurity, DaclGrantsEveryoneOnlyWaitAndReleaseAndAdministratorsFullControl) {
  std::unique_ptr<CDeviceMutex> mutex;
  ASSERT_EQ(CDeviceMutex::Create("Global\\zimo-test-dacl", &mutex), ZI_ERR_OK);

  HANDLE hRead = OpenMutexA(READ_CONTROL, FALSE, "Global\\zimo-test-dacl");
  ASSERT_NE(hRead, nullptr) << GetLastError();
  PACL pDacl = nullptr;
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  ASSERT_EQ(GetSecurityInfo(hRead, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr,
                            &pSecurity),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(hRead);
  ASSERT_NE(pDacl, nullptr) << "a present, non-null DACL";

  const SExpectedAce expected[] = {
      {"everyone", WinWorldSid, SYNCHRONIZE | MUTEX_MODIFY_STATE},
      {"SYSTEM", WinLocalSystemSid, MUTEX_ALL_ACCESS},
      {"administrators", WinBuiltinAdministratorsSid, MUTEX_ALL_ACCESS},
  };
  ASSERT_EQ(pDacl->AceCount, std::size(expected));
  for (DWORD i = 0; i < std::size(expected); ++i) {
    void* pvAce = nullptr;
    ASSERT_TRUE(GetAce(pDacl, i, &pvAce));
    const auto* pAce = static_cast<const ACCESS_ALLOWED_ACE*>(pvAce);
    EXPECT_EQ(pAce->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << expected[i].pszWho;
    EXPECT_EQ(pAce->Mask, expected[i].dwMask) << expected[i].pszWho;
    EXPECT_TRUE(IsSid(pAce, expected[i].eSid)) << expected[i].pszWho;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD dwRevision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(pSecurity, &control, &dwRevision));
  EXPECT_TRUE(control & SE_DACL_PRESENT);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "no inherited entries widen it";
  LocalFree(pSecurity);
  // (Wine does not enforce object DACLs: the refusal of WRITE_DAC and
  // WRITE_OWNER to other accounts shows only on Windows.)

  // A second opener, as another process of the same token: it waits and
  // releases with what everyone is granted.
  std::unique_ptr<CDeviceMutex> other;
  ASSERT_EQ(CDeviceMutex::Create("Global\\zimo-test-dacl", &other), ZI_ERR_OK);
  EXPECT_EQ(other->Wait(0), ZI_ERR_OK);
  EXPECT_EQ(other->Release(), ZI_ERR_OK) << "released through a handle opened by name";
}

TEST(DeviceMutexSecurity, ANameTakenByAnotherObjectTypeFailsTheOpen) {
  // Another process squats the token's name with an event.
  HANDLE hSquatter = CreateEventA(nullptr, TRUE, FALSE, "Global\\zimo-test-squatted");
  ASSERT_NE(hSquatter, nullptr);

  std::unique_ptr<CDeviceMutex> mutex;
  EXPECT_EQ(CDeviceMutex::Create("Global\\zimo-test-squatted", &mutex), ZiFoldWin32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(mutex, nullptr);

  // The context has no mutex then, and nothing that needs it goes ahead.
  CDeviceContext context;
  ASSERT_EQ(context.SetDeviceName("zimo-test-squatted", 18), ZI_ERR_OK);
  EXPECT_EQ(context.CreateDevMutex(), ZiFoldWin32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(context.WaitDevMutex(), ZI_ERR_INVALID_HANDLE);
  CloseHandle(hSquatter);

  // Once the name is free again the mutex is made as usual.
  EXPECT_EQ(context.CreateDevMutex(), ZI_ERR_OK);
  EXPECT_EQ(context.WaitDevMutex(), ZI_ERR_OK);
  EXPECT_EQ(context.ReleaseDevMutex(), ZI_ERR_OK);
}

}  // namespace

#endif
