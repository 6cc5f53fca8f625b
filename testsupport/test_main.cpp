// The main of every test program: GoogleTest, with the platform's misuse
// checks turned on (a refused LocalFree, CloseHandle, FindClose or
// FindClosePartition aborts with a message) and a leak check around every
// test (see leak_check.h).
#include <gtest/gtest.h>

#include "host/host_platform.h"
#include "leak_check.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  host::SetMisuseAborts(true);
  testsupport::InstallLeakCheck();
  return RUN_ALL_TESTS();
}
