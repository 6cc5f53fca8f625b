// Loads libauthgate.so (as a dependency), registers an in-process service,
// makes one call so that the channel holds an open handle, and ends the
// process. The library's clean-up then runs as at the end of a process; the
// exit code says whether the call went through.
#include <cstdio>

#include "authgate.h"
#include "host/ssp_test_driver.h"

int main() {
  auto driver = authgate_test::SspTestDriver::Register();
  if (!NTLMDeleteUser(TEXT("ab"))) return 1;
  std::printf("sessions %d\n", driver->LiveSessions());
  return 0;
}
