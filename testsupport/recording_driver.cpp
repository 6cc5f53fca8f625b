/*
 * Serves an in-process device whose sessions hand each control call back to the driver that opened
 * them. The driver logs the call first, then lets the handler decide the result; logs and counters
 * are updated under the driver's one mutex.
 */
#include "recording_driver.h"

namespace testsupport {

class RecordingSession : public host::DeviceSession {
 public:
  explicit RecordingSession(std::shared_ptr<RecordingDriver> driver) : driver_(std::move(driver)) {
    std::lock_guard lock(driver_->lock_);
    driver_->sessions_++;
  }
  ~RecordingSession() override {
    std::lock_guard lock(driver_->lock_);
    driver_->sessions_--;
  }
  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
    return driver_->Handle(code, in, inSize, out, outSize, returned);
  }

 private:
  std::shared_ptr<RecordingDriver> driver_;
};

std::shared_ptr<RecordingDriver> RecordingDriver::Register(std::u16string_view name, Handler handler) {
  auto driver = std::make_shared<RecordingDriver>(std::move(handler));
  host::RegisterDevice(name, driver);
  return driver;
}

std::unique_ptr<host::DeviceSession> RecordingDriver::Open(DWORD access, DWORD shareMode, DWORD&) {
  {
    std::lock_guard lock(lock_);
    opens_++;
    openModes_.emplace_back(access, shareMode);
  }
  // Built after the block above has released lock_, since the session's constructor takes the same
  // non-recursive mutex and would deadlock.
  return std::make_unique<RecordingSession>(shared_from_this());
}

DWORD RecordingDriver::Handle(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  {
    std::lock_guard lock(lock_);
    requests_.push_back({code, in ? std::string(static_cast<const char*>(in), inSize) : std::string(), outSize});
  }
  // Called without lock_ held, so a handler may itself call Requests() or Codes() and will find
  // the current request already logged. Without a handler the call succeeds and leaves out and
  // *returned untouched.
  return handler_ ? handler_(code, in, inSize, out, outSize, returned) : ERROR_SUCCESS;
}

std::vector<RecordedRequest> RecordingDriver::Requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

std::vector<std::pair<DWORD, DWORD>> RecordingDriver::OpenModes() const {
  std::lock_guard lock(lock_);
  return openModes_;
}

std::vector<DWORD> RecordingDriver::Codes() const {
  std::lock_guard lock(lock_);
  std::vector<DWORD> codes;
  for (auto& r : requests_) codes.push_back(r.code);
  return codes;
}

}  // namespace testsupport
