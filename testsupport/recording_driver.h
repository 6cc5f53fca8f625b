// An in-process driver for tests: records every request and answers through
// a handler that the test supplies.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_platform.h"

namespace testsupport {

struct RecordedRequest {
  DWORD code;
  std::string input;  // the input bytes
  DWORD outSize;
};

class RecordingDriver : public host::DeviceDriver, public std::enable_shared_from_this<RecordingDriver> {
 public:
  // Returns ERROR_SUCCESS or an error; may fill `out` and set `*returned`.
  using Handler =
      std::function<DWORD(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned)>;

  explicit RecordingDriver(Handler handler = nullptr) : handler_(std::move(handler)) {}

  // Registers a new driver under `name` and returns it.
  static std::shared_ptr<RecordingDriver> Register(std::u16string_view name, Handler handler = nullptr);

  std::unique_ptr<host::DeviceSession> Open(DWORD access, DWORD shareMode, DWORD& error) override;

  std::vector<RecordedRequest> Requests() const;
  std::vector<DWORD> Codes() const;
  int Opens() const { return opens_; }
  // Access and share mode of every open, in order.
  std::vector<std::pair<DWORD, DWORD>> OpenModes() const;
  int OpenSessions() const { return sessions_; }

 private:
  friend class RecordingSession;
  DWORD Handle(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);

  Handler handler_;
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
  int opens_ = 0;
  std::vector<std::pair<DWORD, DWORD>> openModes_;
  int sessions_ = 0;
};

}  // namespace testsupport
