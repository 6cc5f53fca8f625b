/*
 * Drives device registration, opening and DeviceIoControl through the public calls, with fake
 * drivers standing behind the names. A test registers a driver, opens its name through
 * CreateFileW, and the session the driver hands out serves that handle's requests until the last
 * reference to it goes. Sessions keep plain references to a log, counters or a gate that the test
 * or its driver owns, so those must outlive the handles. The later tests run requests, closes and
 * registrations on several threads at once. The fixture resets the platform before and after each
 * of its tests, so no registration carries over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ceplatform.h"
#include "host/host_platform.h"
#include "leak_check.h"

namespace {

// What the test driver saw and how it answers.
struct DriverLog {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  DWORD lastAccess = 0, lastShare = 0;
  DWORD lastCode = 0, lastInSize = 0, lastOutSize = 0;
  const void* lastIn = nullptr;
  void* lastOut = nullptr;
  // Set by the test before a request; each session on this log answers with these two values until
  // they are changed.
  DWORD answerBytes = 0;
  DWORD answerError = ERROR_SUCCESS;
};

// Records the arguments and answers from the log. It notes only the buffer addresses and never
// reads or writes through them, so requests with null buffers are fine.
class TestSession : public host::DeviceSession {
 public:
  explicit TestSession(DriverLog& log) : log_(log) {}
  // The count rises when the session object dies, not when CloseHandle is called, so it shows
  // whether the handle really let go of its session.
  ~TestSession() override { ++log_.closes; }
  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) override {
    log_.lastCode = code;
    log_.lastIn = in;
    log_.lastInSize = inSize;
    log_.lastOut = out;
    log_.lastOutSize = outSize;
    *bytesReturned = log_.answerBytes;
    return log_.answerError;
  }

 private:
  DriverLog& log_;
};

class TestDriver : public host::DeviceDriver {
 public:
  // `refuse` is separate from the error code so that a driver can refuse while reporting
  // ERROR_SUCCESS, that is, without giving a reason.
  explicit TestDriver(DriverLog& log, DWORD refuseWith = ERROR_SUCCESS, bool refuse = false)
      : log_(log), refuseWith_(refuseWith), refuse_(refuse) {}
  std::unique_ptr<host::DeviceSession> Open(DWORD access, DWORD share, DWORD& error) override {
    // Counted before the refusal check, so a refused open counts too.
    ++log_.opens;
    log_.lastAccess = access;
    log_.lastShare = share;
    if (refuse_) {
      error = refuseWith_;
      return nullptr;
    }
    return std::make_unique<TestSession>(log_);
  }

 private:
  DriverLog& log_;
  DWORD refuseWith_;
  bool refuse_;
};

// Goes through CreateFileW, as an application would, so the routing of device names is tested
// along with the driver.
HANDLE OpenDeviceByName(LPCWSTR name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = 0) {
  return CreateFileW(name, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { host::ResetPlatform(); }
  // Runs while log_ still exists, as members are destroyed after TearDown. A session that the
  // reset closes can therefore still count itself there. Logs local to a test have no such cover:
  // their handles must be closed before the test ends.
  void TearDown() override { host::ResetPlatform(); }
  DriverLog log_;
};

TEST(DeviceNameTest, ThreeLettersADigitAndAColon) {
  struct Case {
    std::u16string_view name;
    bool device;
  };
  const Case cases[] = {
      {u"DSK1:", true},   {u"dsk1:", true},  {u"SsP0:", true},       {u"BRL9:", true},    {u"DSK1", false},
      {u"DSK12:", false}, {u"DS11:", false}, {u"1SK1:", false},      {u"DSK1:x", false},  {u"", false},
      {u"DSKA:", false},  {u"DSK1;", false}, {u"\u00C4SK1:", false}, {u"\\DSK1:", false}, {u"DSK1:\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::IsDeviceName(c.name), c.device) << host::ToUtf8(c.name);
}

TEST_F(DeviceManagerTest, OpenReachesTheDriverRegisteredUnderTheNameIgnoringCase) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  host::RegisterDevice(u"TST1:", std::make_shared<TestDriver>(log_));
  HANDLE h = OpenDeviceByName(u"tst1:", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(log_.opens.load(), 1);
  EXPECT_EQ(log_.lastAccess, GENERIC_READ);
  EXPECT_EQ(log_.lastShare, FILE_SHARE_READ);
  EXPECT_EQ(CloseHandle(h), TRUE);
  EXPECT_EQ(log_.closes.load(), 1);
  // Clears the code so that the one read below can only come from the second close.
  SetLastError(0);
  EXPECT_EQ(CloseHandle(h), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceManagerTest, OpenFailures) {
  // May be local although its drivers stay registered until TearDown: both refuse, so no session
  // exists whose destructor would write to it later.
  DriverLog refusing;
  host::RegisterDevice(u"ACC1:", std::make_shared<TestDriver>(refusing, ERROR_ACCESS_DENIED, true));
  // Open fails with the error still ERROR_SUCCESS, and OpenDevice puts ERROR_FILE_NOT_FOUND in its
  // place, so a failed open does not report success as its code.
  host::RegisterDevice(u"NOR1:", std::make_shared<TestDriver>(refusing, ERROR_SUCCESS, true));
  struct Case {
    LPCWSTR name;
    DWORD error;
  };
  const Case cases[] = {
      {u"NON1:", ERROR_FILE_NOT_FOUND},  // nobody serves it
      {u"ACC1:", ERROR_ACCESS_DENIED},   // the driver's reason
      {u"NOR1:", ERROR_FILE_NOT_FOUND},  // a refusal without a reason
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(OpenDeviceByName(c.name), INVALID_HANDLE_VALUE) << host::ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << host::ToUtf8(c.name);
  }
}

TEST_F(DeviceManagerTest, RegisteringAgainReplacesAndUnregisteringKeepsOpenHandlesWorking) {
  DriverLog first, second;
  host::RegisterDevice(u"TST1:", std::make_shared<TestDriver>(first));
  HANDLE old = OpenDeviceByName(u"TST1:");
  // The different case still hits the same slot, since names are folded to upper case. The
  // registry held the only reference to the first driver, so that driver goes here; its session
  // refers to the log, not to the driver.
  host::RegisterDevice(u"tst1:", std::make_shared<TestDriver>(second));
  HANDLE fresh = OpenDeviceByName(u"TST1:");
  EXPECT_EQ(first.opens.load(), 1);
  EXPECT_EQ(second.opens.load(), 1);

  host::UnregisterDevice(u"Tst1:");
  SetLastError(0);
  EXPECT_EQ(OpenDeviceByName(u"TST1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // The handles own their sessions, and a session keeps what it needs.
  EXPECT_EQ(DeviceIoControl(old, 1, nullptr, 0, nullptr, 0, nullptr, nullptr), TRUE);
  EXPECT_EQ(DeviceIoControl(fresh, 2, nullptr, 0, nullptr, 0, nullptr, nullptr), TRUE);
  // The codes 1 and 2 differ so that each log shows which session took which request.
  EXPECT_EQ(first.lastCode, 1u);
  EXPECT_EQ(second.lastCode, 2u);
  // Both handles must be closed before `first` and `second` leave scope, because the session
  // destructors write to them.
  CloseHandle(old);
  CloseHandle(fresh);
  EXPECT_EQ(first.closes.load(), 1);
  EXPECT_EQ(second.closes.load(), 1);
}

TEST_F(DeviceManagerTest, IoControlPassesTheRequestAndReturnsTheAnswer) {
  host::RegisterDevice(u"TST1:", std::make_shared<TestDriver>(log_));
  HANDLE h = OpenDeviceByName(u"TST1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE in[6] = {1, 2, 3, 4, 5, 6};
  BYTE out[12] = {};
  // Differs from both buffer sizes, 6 and 12, so the count below can only be the driver's answer.
  log_.answerBytes = 7;
  // A value the driver never gives, so a count that was not written would show.
  DWORD returned = 0xDEAD;
  EXPECT_EQ(DeviceIoControl(h, 0x6F0, in, sizeof in, out, sizeof out, &returned, nullptr), TRUE);
  EXPECT_EQ(log_.lastCode, 0x6F0u);
  // Compares addresses: the driver gets the caller's own buffers, not copies.
  EXPECT_EQ(log_.lastIn, in);
  EXPECT_EQ(log_.lastInSize, 6u);
  EXPECT_EQ(log_.lastOut, out);
  EXPECT_EQ(log_.lastOutSize, 12u);
  EXPECT_EQ(returned, 7u);

  // Without a count the driver still has somewhere to write it.
  EXPECT_EQ(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr), TRUE);

  // A failing request leaves the driver's error and still reports the count.
  log_.answerError = ERROR_IO_DEVICE;
  log_.answerBytes = 2;
  SetLastError(0);
  returned = 0xDEAD;
  EXPECT_EQ(DeviceIoControl(h, 2, nullptr, 0, out, sizeof out, &returned, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(returned, 2u);

  // A success leaves the last error alone, as on the platform.
  log_.answerError = ERROR_SUCCESS;
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_EQ(DeviceIoControl(h, 3, nullptr, 0, nullptr, 0, nullptr, nullptr), TRUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(h);
}

TEST_F(DeviceManagerTest, IoControlOnAnythingButAnOpenDeviceHandleFails) {
  host::RegisterDevice(u"TST1:", std::make_shared<TestDriver>(log_));
  HANDLE closed = OpenDeviceByName(u"TST1:");
  CloseHandle(closed);
  host::SetStore(true, {});
  HANDLE store = OpenStore(u"DSK1:");
  ASSERT_NE(store, INVALID_HANDLE_VALUE);

  // In turn: null, the value of a failed open, a closed device handle, an open handle of another
  // kind, and a number that no open returned here.
  const HANDLE handles[] = {nullptr, INVALID_HANDLE_VALUE, closed, store, reinterpret_cast<HANDLE>(0x12345)};
  for (HANDLE h : handles) {
    SetLastError(0);
    DWORD returned = 0xDEAD;
    EXPECT_EQ(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &returned, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // The requests above use code 1, so a zero here means that none of them reached the session.
  EXPECT_EQ(log_.lastCode, 0u);
  CloseHandle(store);
}

// Handle slots are used again after enough closes: a stale value must not
// reach the object that now sits in its slot, nor close it.
TEST_F(DeviceManagerTest, AClosedHandleStaysInvalidWhenItsSlotIsUsedAgain) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  host::RegisterDevice(u"TST1:", std::make_shared<TestDriver>(log_));
  HANDLE first = OpenDeviceByName(u"TST1:");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(first));
  std::vector<HANDLE> seen;
  // Each odd round closes the handle of the round before and its own, so at most two are open at
  // once and values are reused under changing conditions. The last round, 4999, is odd and leaves
  // none open.
  for (int i = 0; i < 5000; ++i) {
    HANDLE h = OpenDeviceByName(u"TST1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, first) << "after " << i << " opens";
    seen.push_back(h);
    if (i % 2 == 0) continue;  // half stay open for a while
    ASSERT_TRUE(CloseHandle(seen[i - 1]));
    ASSERT_TRUE(CloseHandle(h));
  }
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(first, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_EQ(log_.lastCode, 0u);
  // With the first handle that makes 5001 opens, each matched by one destroyed session; a stale
  // close that hit a live handle would have failed an assertion in the loop or here.
  EXPECT_EQ(log_.opens.load(), log_.closes.load());
}

TEST_F(DeviceManagerTest, ResetUnregistersEveryDriverAndClosesEveryHandle) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  host::RegisterDevice(u"TST1:", std::make_shared<TestDriver>(log_));
  host::RegisterDevice(u"TST2:", std::make_shared<TestDriver>(log_));
  HANDLE h = OpenDeviceByName(u"TST1:");
  testsupport::AcceptHeldNow();  // left open for the reset to close
  host::ResetPlatform();
  // Both drivers share one log but only TST1: was opened, hence one close.
  EXPECT_EQ(log_.closes.load(), 1);
  EXPECT_EQ(OpenDeviceByName(u"TST1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenDeviceByName(u"TST2:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr), FALSE);
}

// A driver without a lock of its own: it notices any overlap of two
// requests, and its plain counter would be a data race for ThreadSanitizer.
class OverlapSession : public host::DeviceSession {
 public:
  OverlapSession(std::atomic<int>& inFlight, std::atomic<bool>& overlapped, uint64_t& requests)
      : inFlight_(inFlight), overlapped_(overlapped), requests_(requests) {}
  DWORD IoControl(DWORD code, const void* in, DWORD, void* out, DWORD outSize, DWORD* bytesReturned) override {
    // fetch_add returns the count before adding, so anything but zero means that another request
    // is still inside.
    if (inFlight_.fetch_add(1) != 0) overlapped_ = true;
    // Read and write are split on purpose. Two overlapping requests could both read 5 and both
    // write 6, and the total would fall short.
    uint64_t seen = requests_;
    std::this_thread::yield();  // widen the window for a second caller
    requests_ = seen + 1;
    if (out && outSize >= sizeof(DWORD)) std::memcpy(out, &code, sizeof code);
    *bytesReturned = sizeof(DWORD);
    inFlight_.fetch_sub(1);
    return ERROR_SUCCESS;
  }

 private:
  std::atomic<int>& inFlight_;
  std::atomic<bool>& overlapped_;
  uint64_t& requests_;
};

// The counters live in the driver, so all its sessions share them. Sessions hold references to
// them, so the driver must outlive every session; the tests keep their own shared pointer for
// that.
class OverlapDriver : public host::DeviceDriver {
 public:
  std::unique_ptr<host::DeviceSession> Open(DWORD, DWORD, DWORD&) override {
    return std::make_unique<OverlapSession>(inFlight, overlapped, requests);
  }
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  uint64_t requests = 0;
};

TEST_F(DeviceManagerTest, ConcurrentRequestsOnOneHandleAreSerialised) {
  auto driver = std::make_shared<OverlapDriver>();
  host::RegisterDevice(u"SSP0:", driver);
  HANDLE h = OpenDeviceByName(u"SSP0:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  constexpr int kThreads = 8, kPerThread = 2000;
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Unique across threads: thread 3 in round 5 sends 6005. An answer mixed up with another
        // thread's request would not match.
        DWORD code = static_cast<DWORD>(t * kPerThread + i), answer = 0, returned = 0;
        if (!DeviceIoControl(h, code, nullptr, 0, &answer, sizeof answer, &returned, nullptr) || answer != code ||
            returned != sizeof(DWORD))
          ++wrongAnswers;
      }
    });
  // `requests` is a plain integer; joining first makes it fit to read here. The expected total is
  // 8 * 2000 = 16000.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(driver->overlapped.load());
  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_EQ(driver->requests, static_cast<uint64_t>(kThreads * kPerThread));
  CloseHandle(h);
}

// A session whose request waits until the test lets it go.
struct Gate {
  // Guards the three flags; `changed` is signalled for `entered` and `released`, while `destroyed`
  // is only read under the lock.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, released = false, destroyed = false;
};

class GatedSession : public host::DeviceSession {
 public:
  explicit GatedSession(Gate& gate) : gate_(gate) {}
  ~GatedSession() override {
    std::lock_guard guard(gate_.lock);
    gate_.destroyed = true;
  }
  DWORD IoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD*) override {
    std::unique_lock guard(gate_.lock);
    gate_.entered = true;
    gate_.changed.notify_all();
    // Waiting gives up gate_.lock, so the test can take it to look at the flags and release the
    // request.
    gate_.changed.wait(guard, [&] { return gate_.released; });
    return ERROR_SUCCESS;
  }

 private:
  Gate& gate_;
};

class GatedDriver : public host::DeviceDriver {
 public:
  explicit GatedDriver(Gate& gate) : gate_(gate) {}
  std::unique_ptr<host::DeviceSession> Open(DWORD, DWORD, DWORD&) override {
    return std::make_unique<GatedSession>(gate_);
  }

 private:
  Gate& gate_;
};

TEST_F(DeviceManagerTest, CloseDuringARequestKeepsTheSessionUntilTheRequestReturns) {
  Gate gate;
  host::RegisterDevice(u"GAT1:", std::make_shared<GatedDriver>(gate));
  HANDLE h = OpenDeviceByName(u"GAT1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BOOL result = FALSE;
  std::thread caller([&] { result = DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr); });
  {
    std::unique_lock guard(gate.lock);
    // Waits until the request is inside the driver. Closing earlier could win the race, and the
    // request would fail with an invalid handle instead.
    gate.changed.wait(guard, [&] { return gate.entered; });
  }
  // Called without gate.lock: if the close did destroy the session, its destructor would take that
  // lock on this same thread.
  EXPECT_EQ(CloseHandle(h), TRUE);
  {
    std::lock_guard guard(gate.lock);
    // Checked before `released` is set, so the request is certainly still running and its shared
    // pointer is all that keeps the session alive.
    EXPECT_FALSE(gate.destroyed);
    gate.released = true;
    gate.changed.notify_all();
  }
  // DeviceIoControl drops its reference before it returns, so after the join the session is gone
  // and `result` can be read.
  caller.join();
  EXPECT_EQ(result, TRUE);
  std::lock_guard guard(gate.lock);
  EXPECT_TRUE(gate.destroyed);
}

TEST_F(DeviceManagerTest, ConcurrentOpensRequestsAndRegistrations) {
  // Several threads open and close handles while another keeps replacing
  // the driver; every open either works or fails cleanly.
  auto driver = std::make_shared<OverlapDriver>();
  // The users only open and close. Requests on different handles run in parallel, and this
  // driver's plain counter is shared by its sessions, so requests here would race on it.
  host::RegisterDevice(u"TST1:", driver);
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    while (!stop) {
      host::UnregisterDevice(u"TST1:");
      host::RegisterDevice(u"TST1:", driver);
    }
  });
  std::atomic<int> badFailures{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; ++t)
    users.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        HANDLE h = OpenDeviceByName(u"TST1:");
        if (h == INVALID_HANDLE_VALUE) {
          // An open that falls between the unregister and the register finds no driver; that is
          // the one failure allowed.
          if (GetLastError() != ERROR_FILE_NOT_FOUND) ++badFailures;
          continue;
        }
        if (CloseHandle(h) != TRUE) ++badFailures;
      }
    });
  for (auto& user : users) user.join();
  // Set only after the users are done, so the driver keeps being replaced during all 6 * 300
  // opens.
  stop = true;
  registrar.join();
  EXPECT_EQ(badFailures.load(), 0);
}

}  // namespace
