// The leak check of every test: a test fails when it ends holding more of
// the platform (open handles, file searches, partition searches, local
// blocks) than it began with. It looks at the end of the test and also at
// every ResetPlatform inside it, before the reset closes what was left open.
#pragma once

#include <string>

#include "host/host_platform.h"

namespace testsupport {

// Adds the check to GoogleTest's listeners; the shared test main calls it.
void InstallLeakCheck();

// What `now` holds beyond `before`, as "2 handles, 1 local block"; empty
// when it holds nothing more.
std::string HeldBeyond(const host::HeldResources& before, const host::HeldResources& now);

// For a test that keeps something open on purpose past its end (a resource
// that lives as long as the process): what it holds now counts as its start.
void AcceptHeldNow();

}  // namespace testsupport

namespace testsupport {

// For a test of the refusal itself: while it lives, a refused release fails
// with the platform's error instead of aborting.
class MisuseFailsQuietly {
 public:
  MisuseFailsQuietly() : before_(host::MisuseAborts()) { host::SetMisuseAborts(false); }
  ~MisuseFailsQuietly() { host::SetMisuseAborts(before_); }
  MisuseFailsQuietly(const MisuseFailsQuietly&) = delete;
  MisuseFailsQuietly& operator=(const MisuseFailsQuietly&) = delete;

 private:
  bool before_;
};

}  // namespace testsupport
