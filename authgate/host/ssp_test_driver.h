// An in-process stand-in for the security service behind "SSP0:", for the
// tests and the benchmark: records every request and answers through a
// function that may rewrite the request buffer (the service's results) and
// returns the operation's status.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_platform.h"

namespace authgate_test {

class SspTestDriver : public host::DeviceDriver, public std::enable_shared_from_this<SspTestDriver> {
 public:
  // Rewrites `buffer` as the service would; returns the status.
  using Answer = std::function<DWORD(BYTE* buffer, DWORD size)>;

  struct Request {
    DWORD code;
    std::string bytes;  // as sent, before the answer
  };

  explicit SspTestDriver(Answer answer = nullptr, bool record = true);

  // Registers a new driver under "SSP0:" and returns it.
  static std::shared_ptr<SspTestDriver> Register(Answer answer = nullptr, bool record = true);

  std::unique_ptr<host::DeviceSession> Open(DWORD access, DWORD shareMode, DWORD& error) override;

  // Opens fail with `error` while it is not 0.
  void RefuseOpens(DWORD error);
  // The next `n` opens wait until all `n` have arrived, so that they overlap.
  void OverlapOpens(int n);
  void SetAnswer(Answer answer);

  std::vector<Request> Requests() const;
  std::string LastRequest() const;
  int Opens() const;
  int LiveSessions() const;

  DWORD Handle(DWORD code, void* buffer, DWORD size);

 private:
  friend class SspTestSession;
  Answer answer_;
  const bool record_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
  DWORD refuse_ = 0;
  int overlap_ = 0;
  int waiting_ = 0;
  int opens_ = 0;
  int sessions_ = 0;
};

// Closes the channel's handle and frees the channel, so that the next call
// starts from a library as freshly loaded. Tests only.
void ForgetServiceChannel();

// The request bytes as lower-case hex, two digits a byte, no separators.
std::string Hex(const std::string& bytes);

}  // namespace authgate_test
