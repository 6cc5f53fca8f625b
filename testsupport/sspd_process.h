// A running sspd for tests, on a socket in a temporary folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Started in the constructor (through the build's emulator in a cross build),
// waits until it accepts connections; stopped with SIGTERM at the end. With
// `stderrLog`, the service's standard error goes to that file.
class SspdProcess {
 public:
  SspdProcess(const std::string& socket, const std::string& accounts, const std::vector<std::string>& options = {},
              const std::string& stderrLog = "");
  ~SspdProcess();
  SspdProcess(const SspdProcess&) = delete;
  SspdProcess& operator=(const SspdProcess&) = delete;

  // The exit status after the signal (0 for a clean stop).
  int Stop(int signal);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport
