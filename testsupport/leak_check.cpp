#include "leak_check.h"

#include <gtest/gtest.h>

#include <mutex>

namespace testsupport {
namespace {

class LeakCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard guard(lock_);
    start_ = host::Held();
    inTest_ = true;
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    Check("at its end");
    std::lock_guard guard(lock_);
    inTest_ = false;
  }

  // Before a reset closes every handle and search: after it, only the local
  // blocks are still held (a reset keeps them).
  void BeforeReset() {
    Check("at a platform reset");
    std::lock_guard guard(lock_);
    start_.handles = start_.fileSearches = start_.partitionSearches = 0;
  }

  void Accept() {
    std::lock_guard guard(lock_);
    start_ = host::Held();
  }

 private:
  void Check(const char* when) {
    std::string beyond;
    {
      std::lock_guard guard(lock_);
      if (!inTest_) return;
      const host::HeldResources now = host::Held();
      beyond = HeldBeyond(start_, now);
      // Reported once: from here on, what is held counts as the start.
      if (!beyond.empty()) start_ = now;
    }
    if (!beyond.empty()) ADD_FAILURE() << "the test holds " << beyond << " more than it began with, " << when;
  }

  std::mutex lock_;
  host::HeldResources start_;
  bool inTest_ = false;
};

LeakCheck* g_check = nullptr;

void Beyond(std::string& out, size_t before, size_t now, const char* one, const char* many) {
  if (now <= before) return;
  if (!out.empty()) out += ", ";
  out += std::to_string(now - before) + " " + (now - before == 1 ? one : many);
}

}  // namespace

std::string HeldBeyond(const host::HeldResources& before, const host::HeldResources& now) {
  std::string out;
  Beyond(out, before.handles, now.handles, "open handle", "open handles");
  Beyond(out, before.fileSearches, now.fileSearches, "file search", "file searches");
  Beyond(out, before.partitionSearches, now.partitionSearches, "partition search", "partition searches");
  Beyond(out, before.localBlocks, now.localBlocks, "local block", "local blocks");
  return out;
}

void InstallLeakCheck() {
  if (g_check) return;
  g_check = new LeakCheck;  // owned by GoogleTest's listener list
  ::testing::UnitTest::GetInstance()->listeners().Append(g_check);
  host::SetResetObserver([] { g_check->BeforeReset(); });
}

void AcceptHeldNow() {
  if (g_check) g_check->Accept();
}

}  // namespace testsupport
