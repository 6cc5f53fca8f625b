// A running sspd for tests, on a socket in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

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

// A test with a private folder (mode 0700, as the README's course makes it)
// that holds a service's socket and accounts file: a test starts the service
// there with SspdProcess service(socket_, accounts_). `Base` is the fixture
// it builds on.
template <class Base = ::testing::Test>
class SspdTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    socket_ = (dir_.path() / "ssp0.sock").string();
    accounts_ = (dir_.path() / "accounts").string();
  }

  // A fresh file holding `password` and a line end, for --password-file:
  // the password never goes on a command line.
  std::string PasswordFile(const std::string& password) {
    auto file = dir_.path() / ("password" + std::to_string(files_++));
    WriteFileBytes(file, password + "\n");
    return file.string();
  }

  TempDir dir_;
  std::string socket_, accounts_;

 private:
  int files_ = 0;
};

}  // namespace testsupport
