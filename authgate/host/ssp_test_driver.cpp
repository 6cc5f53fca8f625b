/*
 * Plays the service inside the test process. Open hands out sessions, and each session passes its
 * requests to the driver's Handle, which records them and runs the answer function. Sessions share
 * ownership of the driver, so it outlives them, and one mutex guards the settings, counts and
 * records they have in common.
 */
#include "host/ssp_test_driver.h"

#include "host/hex_text.h"

namespace authgate_test {

class SspTestSession : public host::DeviceSession {
 public:
  explicit SspTestSession(std::shared_ptr<SspTestDriver> driver) : driver_(std::move(driver)) {}
  // The guard ends with this body, before driver_ is released, so the mutex is unlocked before the
  // driver that contains it can be destroyed.
  ~SspTestSession() override {
    std::lock_guard guard(driver_->lock_);
    driver_->sessions_--;
  }
  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void*, DWORD, DWORD*) override {
    // The request format returns results in the caller's input buffer.
    return driver_->Handle(code, const_cast<void*>(in), inSize);
  }

 private:
  std::shared_ptr<SspTestDriver> driver_;
};

SspTestDriver::SspTestDriver(Answer answer, bool record) : answer_(std::move(answer)), record_(record) {}

std::shared_ptr<SspTestDriver> SspTestDriver::Register(Answer answer, bool record) {
  auto driver = std::make_shared<SspTestDriver>(std::move(answer), record);
  host::RegisterDevice(u"SSP0:", driver);
  return driver;
}

std::unique_ptr<host::DeviceSession> SspTestDriver::Open(DWORD, DWORD, DWORD& error) {
  std::unique_lock guard(lock_);
  if (refuse_ != 0) {
    error = refuse_;
    return nullptr;
  }
  // With n = 2 the first open waits, which releases lock_ for the second. The second resets
  // overlap_ before notifying, because the waiters' condition is overlap_ == 0. If fewer than n
  // opens arrive, they stay blocked.
  if (overlap_ > 0) {
    if (++waiting_ == overlap_) {
      overlap_ = 0;
      waiting_ = 0;
      arrived_.notify_all();
    } else {
      arrived_.wait(guard, [this] { return overlap_ == 0; });
    }
  }
  opens_++;
  sessions_++;
  guard.unlock();
  return std::make_unique<SspTestSession>(shared_from_this());
}

void SspTestDriver::RefuseOpens(DWORD error) {
  std::lock_guard guard(lock_);
  refuse_ = error;
}

void SspTestDriver::OverlapOpens(int n) {
  std::lock_guard guard(lock_);
  overlap_ = n;
  waiting_ = 0;
}

void SspTestDriver::SetAnswer(Answer answer) {
  std::lock_guard guard(lock_);
  answer_ = std::move(answer);
}

DWORD SspTestDriver::Handle(DWORD code, void* buffer, DWORD size) {
  // The answer runs on a copy and outside the lock, so it may call the driver's own methods, and
  // SetAnswer can replace answer_ meanwhile. Without an answer the buffer stays as sent and the
  // request succeeds.
  Answer answer;
  {
    std::lock_guard guard(lock_);
    if (record_) requests_.push_back({code, std::string(static_cast<const char*>(buffer), size)});
    answer = answer_;
  }
  return answer ? answer(static_cast<BYTE*>(buffer), size) : ERROR_SUCCESS;
}

std::vector<SspTestDriver::Request> SspTestDriver::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::string SspTestDriver::LastRequest() const {
  std::lock_guard guard(lock_);
  return requests_.empty() ? std::string() : requests_.back().bytes;
}

int SspTestDriver::Opens() const {
  std::lock_guard guard(lock_);
  return opens_;
}

int SspTestDriver::LiveSessions() const {
  std::lock_guard guard(lock_);
  return sessions_;
}

std::string Hex(const std::string& bytes) { return host::HexBytes(bytes); }

}  // namespace authgate_test
