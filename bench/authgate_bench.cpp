// Calls per second of NTLMDeleteUser, each as a ratio to a baseline measured
// in the same run:
//  - through an in-process driver that answers at once, against allocating,
//    filling and freeing a buffer of the request's size plus one indirect call;
//  - over the Unix socket to sspd, against a plain echo of the same frame
//    over a Unix socket.
// Usage: authgate_bench [--calls N] [--socket-calls N]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authgate.h"
#include "host/host_platform.h"
#include "host/ssp_test_driver.h"
#include "program_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kRequestBytes = 22;  // NTLMDeleteUser of "ab"

double Rate(long calls, Clock::duration elapsed) { return calls / std::chrono::duration<double>(elapsed).count(); }

__attribute__((noinline)) DWORD Consume(void* buffer, DWORD size) {
  asm volatile("" : : "r"(buffer), "r"(size) : "memory");
  return 0;
}
DWORD (*volatile g_send)(void*, DWORD) = Consume;

double BaselineRate(long calls) {
  static const BYTE pattern[kRequestBytes] = {3, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 0, 0};
  auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LPTR, kRequestBytes));
    memcpy(buffer, pattern, kRequestBytes);
    g_send(buffer, kRequestBytes);
    LocalFree(buffer);
  }
  return Rate(calls, Clock::now() - start);
}

double CallRate(long calls) {
  auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    if (!NTLMDeleteUser(u"ab")) {
      std::fprintf(stderr, "authgate_bench: NTLMDeleteUser failed (%u)\n", GetLastError());
      std::exit(1);
    }
  }
  return Rate(calls, Clock::now() - start);
}

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    usleep(10000);
  }
  std::fprintf(stderr, "authgate_bench: cannot connect to %s\n", path.c_str());
  std::exit(1);
}

bool Exact(int fd, void* data, size_t n, bool write) {
  char* p = static_cast<char*>(data);
  while (n) {
    ssize_t r = write ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

// A child process that echoes every frame it reads, as the service's reply.
pid_t StartEcho(const std::string& path) {
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
    std::perror("authgate_bench: echo socket");
    std::exit(1);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int fd = accept(listener, nullptr, nullptr);
    char frame[8 + kRequestBytes];
    while (Exact(fd, frame, sizeof frame, false) && Exact(fd, frame, sizeof frame, true)) {
    }
    _exit(0);
  }
  close(listener);
  return pid;
}

double EchoRate(int fd, long calls) {
  char frame[8 + kRequestBytes] = {};
  frame[0] = static_cast<char>(0xF0), frame[1] = 0x06, frame[4] = kRequestBytes;
  auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    if (!Exact(fd, frame, sizeof frame, true) || !Exact(fd, frame, sizeof frame, false)) {
      std::fprintf(stderr, "authgate_bench: echo failed\n");
      std::exit(1);
    }
  }
  return Rate(calls, Clock::now() - start);
}

double SocketCallRate(long calls) {
  auto start = Clock::now();
  // The user does not exist: every call is a full round trip answered with a status.
  for (long i = 0; i < calls; ++i) NTLMDeleteUser(u"ab");
  return Rate(calls, Clock::now() - start);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

pid_t StartSspd(const std::string& program, const std::string& socket, const std::string& accounts) {
  // Under the build's emulator in a cross build.
  std::vector<std::string> command = device::ProgramCommand({program, "--socket", socket, "--accounts", accounts});
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", 1);
    dup2(null, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(Connect(socket));  // wait until it listens
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 2000000, socketCalls = 50000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--calls")) calls = std::atol(argv[i + 1]);
    if (!strcmp(argv[i], "--socket-calls")) socketCalls = std::atol(argv[i + 1]);
  }

  // In process: a driver that answers at once and records nothing.
  authgate_test::SspTestDriver::Register(nullptr, false);
  CallRate(calls / 10);
  BaselineRate(calls / 10);
  const double baseline = BaselineRate(calls);
  const double inProcess = CallRate(calls);
  std::printf("in-process: NTLMDeleteUser %.0f calls/s, baseline (alloc, fill, free, indirect call) %.0f/s, "
              "ratio %.3f\n",
              inProcess, baseline, inProcess / baseline);

  // Over the socket to sspd, in rounds that alternate with the echo so that
  // both see the same load on the machine; the medians are compared.
  char folder[] = "/tmp/authgate-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder;
  std::string self = argv[0];
  std::string sspd = self.substr(0, self.rfind('/') + 1) + "sspd";
  host::UnregisterDevice(u"SSP0:");
  authgate_test::ForgetServiceChannel();
  pid_t service = StartSspd(sspd, dir + "/ssp0.sock", dir + "/accounts");
  setenv("CE_DEVICE_SSP0", (dir + "/ssp0.sock").c_str(), 1);
  pid_t echo = StartEcho(dir + "/echo.sock");
  int echoFd = Connect(dir + "/echo.sock");
  SocketCallRate(socketCalls / 10);
  EchoRate(echoFd, socketCalls / 10);
  const int kRounds = 7;
  std::vector<double> overSocket, echoed;
  for (int round = 0; round < kRounds; ++round) {
    overSocket.push_back(SocketCallRate(socketCalls / kRounds));
    echoed.push_back(EchoRate(echoFd, socketCalls / kRounds));
  }
  authgate_test::ForgetServiceChannel();
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  close(echoFd);
  waitpid(echo, nullptr, 0);
  std::printf("socket: NTLMDeleteUser to sspd %.0f calls/s, plain echo of the same %u-byte frame %.0f/s, "
              "ratio %.3f (medians of %d rounds)\n",
              Median(overSocket), 8 + kRequestBytes, Median(echoed), Median(overSocket) / Median(echoed), kRounds);
  unlink((dir + "/echo.sock").c_str());
  unlink((dir + "/accounts").c_str());
  rmdir(folder);
  return 0;
}
