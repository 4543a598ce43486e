// The main of every test program: GoogleTest, with every trace line of the
// program scanned at exit for the secrets its tests and test beds registered.
#include <zimo/test/TraceSecretScanner.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  zimo::test::InstallProgramTraceScanner();
  int nResult = RUN_ALL_TESTS();
  if (zimo::test::ReportProgramTraceFindings() != 0 && nResult == 0) {
    nResult = 1;
  }
  return nResult;
}
