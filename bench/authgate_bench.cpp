// The cost of an account call (NTLMDeleteUser), each against a baseline in
// the same run (alternating rounds, medians; see bench_harness.h):
//  - through an in-process driver that answers at once, against a plain heap
//    block of the request's size, filled and sent with one DeviceIoControl
//    to the same driver: what the library adds to the call;
//  - over the Unix socket to sspd, against a raw echo of the same frame over
//    a Unix socket that waits for the next frame the way sspd does (in
//    epoll_wait, after the same busy poll if any): in each
//    of sspd's modes (sleeping at once, the default, and busy-polling for
//    --sspd-busy-poll microseconds, 50 unless given), as the scheduler places
//    them, on one core, and with the client on one core and sspd and the echo
//    on another, each with sspd's CPU time per call.
// Usage: authgate_bench [--calls N] [--socket-calls N] [--rounds N]
//                       [--sspd-busy-poll US]
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authgate.h"
#include "bench_harness.h"
#include "host/host_platform.h"
#include "host/ssp_test_driver.h"
#include "program_runner.h"
#include "service_channel.h"

namespace {

constexpr DWORD kRequestBytes = 22;  // NTLMDeleteUser of "ab"
const BYTE kRequest[kRequestBytes] = {3, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 0, 0};

void Calls(long calls) {
  for (long i = 0; i < calls; ++i) {
    if (!NTLMDeleteUser(u"ab")) {
      std::fprintf(stderr, "authgate_bench: NTLMDeleteUser failed (%u)\n", GetLastError());
      std::exit(1);
    }
  }
}

// The floor of an in-process call: the request in a plain heap block, one
// DeviceIoControl to the same driver.
void PlainRequests(HANDLE device, long calls) {
  for (long i = 0; i < calls; ++i) {
    auto* buffer = static_cast<BYTE*>(std::malloc(kRequestBytes));
    std::memcpy(buffer, kRequest, kRequestBytes);
    if (!DeviceIoControl(device, IOCTL_SSP_CALL, buffer, kRequestBytes, nullptr, 0, nullptr, nullptr)) std::abort();
    std::free(buffer);
  }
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

// Reads a whole frame; with `pollUs`, looks for it that long without
// sleeping first (yielding the core as sspd does), then sleeps in epoll_wait
// as sspd's loop does: a blocking recv would be a cheaper wait than any
// server of many connections can have.
bool ReceiveWaiting(int fd, int epollFd, char* data, size_t n, long pollUs) {
  if (pollUs > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pollUs);
    for (;;) {
      ssize_t r = recv(fd, data, n, MSG_DONTWAIT);
      if (r == 0) return false;
      if (r > 0) return Exact(fd, data + r, n - size_t(r), false);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= until) break;
      sched_yield();
    }
  }
  epoll_event ready{};
  int r;
  while ((r = epoll_wait(epollFd, &ready, 1, -1)) < 0 && errno == EINTR) {
  }
  return r == 1 && Exact(fd, data, n, false);
}

// A child process that echoes every frame it reads, as the service's reply,
// waiting for the next frame as sspd does with `pollUs`.
pid_t StartEcho(const std::string& path, long pollUs) {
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
    int epollFd = epoll_create1(0);
    epoll_event interest{};
    interest.events = EPOLLIN;
    if (fd < 0 || epollFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &interest) != 0) _exit(1);
    char frame[8 + kRequestBytes];
    while (ReceiveWaiting(fd, epollFd, frame, sizeof frame, pollUs) && Exact(fd, frame, sizeof frame, true)) {
    }
    _exit(0);
  }
  close(listener);
  return pid;
}

void Echoes(int fd, long calls) {
  char frame[8 + kRequestBytes] = {};
  frame[0] = static_cast<char>(0xF0), frame[1] = 0x06, frame[4] = kRequestBytes;
  for (long i = 0; i < calls; ++i) {
    if (!Exact(fd, frame, sizeof frame, true) || !Exact(fd, frame, sizeof frame, false)) {
      std::fprintf(stderr, "authgate_bench: echo failed\n");
      std::exit(1);
    }
  }
}

// The user does not exist: every call is a full round trip answered with a status.
void SocketCalls(long calls) {
  for (long i = 0; i < calls; ++i) NTLMDeleteUser(u"ab");
}

pid_t StartSspd(const std::string& program, const std::string& socket, const std::string& accounts, long busyPoll) {
  std::vector<std::string> arguments = {program, "--socket", socket, "--accounts", accounts};
  if (busyPoll > 0) arguments.insert(arguments.end(), {"--busy-poll", std::to_string(busyPoll)});
  // Under the build's emulator in a cross build.
  std::vector<std::string> command = device::ProgramCommand(arguments);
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

// Every thread of `pid` (sspd's loop and its workers) onto the cores of `cpus`.
bool PinAllThreads(pid_t pid, const cpu_set_t& cpus) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return false;
  bool pinned = true;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    pinned = sched_setaffinity(static_cast<pid_t>(std::atoi(task->d_name)), sizeof cpus, &cpus) == 0 && pinned;
  }
  closedir(tasks);
  return pinned;
}

// CPU time of every thread of `pid` so far, in seconds.
double CpuSeconds(pid_t pid) {
  FILE* stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!stat) return 0;
  char line[1024] = {};
  const bool read = fgets(line, sizeof line, stat) != nullptr;
  fclose(stat);
  const char* fields = read ? strrchr(line, ')') : nullptr;  // the name may hold spaces
  unsigned long user = 0, system = 0;
  if (!fields || sscanf(fields, ") %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) return 0;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One of sspd's modes against an echo that waits the same way: as the
// scheduler places them, on one core and on two.
void OverSocket(const std::string& sspd, const std::string& dir, long busyPoll, int rounds, long socketCalls) {
  const std::string mode = busyPoll > 0 ? "busy poll " + std::to_string(busyPoll) + " us" : "sleeping";
  pid_t service = StartSspd(sspd, dir + "/ssp0.sock", dir + "/accounts", busyPoll);
  setenv("CE_DEVICE_SSP0", (dir + "/ssp0.sock").c_str(), 1);
  pid_t echo = StartEcho(dir + "/echo.sock", busyPoll);
  int echoFd = Connect(dir + "/echo.sock");
  const long perRound = socketCalls / rounds;
  auto measure = [&](const char* where) {
    const double cpuBefore = CpuSeconds(service);
    bench::Rounds figures =
        bench::Alternate(rounds, {[&] { SocketCalls(perRound); }}, {[&] { Echoes(echoFd, perRound); }});
    const double cpu = CpuSeconds(service) - cpuBefore;
    const std::string suffix = ", " + mode + (*where ? ", " : "") + where;
    bench::Report("account call over the socket to sspd" + suffix, "echo of the same frame" + suffix, figures, 1.2,
                  1e6 / static_cast<double>(perRound), "us/call");
    std::printf("  sspd's CPU time: %.1f us/call\n", cpu * 1e6 / static_cast<double>(perRound * rounds));
  };
  measure("");

  // Across cores a round trip is dominated by waking the other core (tens of
  // microseconds on a virtual machine), so the figure above depends on where
  // the scheduler puts each side. Placed: the client, sspd and the echo on one
  // core, where the figure is the software's own work; and the client on one
  // core, sspd and the echo on another.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cpu_set_t first, second;
    CPU_ZERO(&first);
    CPU_ZERO(&second);
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, found++ == 0 ? &first : &second);
    if (sched_setaffinity(0, sizeof first, &first) == 0 && PinAllThreads(service, first) &&
        sched_setaffinity(echo, sizeof first, &first) == 0)
      measure("one core");
    if (found == 2 && PinAllThreads(service, second) && sched_setaffinity(echo, sizeof second, &second) == 0)
      measure("two cores");
    sched_setaffinity(0, sizeof allowed, &allowed);
  }

  authgate_test::ForgetServiceChannel();
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  close(echoFd);
  waitpid(echo, nullptr, 0);
  unlink((dir + "/echo.sock").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 1000000, socketCalls = 20000, busyPoll = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--sspd-busy-poll")) busyPoll = std::atol(argv[i + 1]);
    if (!strcmp(argv[i], "--calls")) calls = std::atol(argv[i + 1]);
    if (!strcmp(argv[i], "--socket-calls")) socketCalls = std::atol(argv[i + 1]);
  }
  const int rounds = bench::RoundsArgument(argc, argv, 9);

  // The floor is only fair if it sends what the call sends: one call to a
  // recording driver first, its request checked against the floor's bytes.
  auto recorder = authgate_test::SspTestDriver::Register(nullptr, true);
  NTLMDeleteUser(u"ab");
  if (recorder->LastRequest() != std::string(reinterpret_cast<const char*>(kRequest), kRequestBytes)) {
    std::fprintf(stderr, "authgate_bench: the call's request differs from the floor's\n");
    return 1;
  }
  authgate_test::ForgetServiceChannel();

  // In process: a driver that answers at once and records nothing.
  authgate_test::SspTestDriver::Register(nullptr, false);
  HANDLE device = CreateFileW(u"SSP0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 1;
  const long perRound = calls / rounds;
  bench::Rounds inProcess =
      bench::Alternate(rounds, {[&] { Calls(perRound); }}, {[&] { PlainRequests(device, perRound); }});
  CloseHandle(device);
  // No goal: the local heap keeps its books with a lock, a few dozen ns a call.
  bench::Report("account call in process", "plain heap block + one DeviceIoControl", inProcess, 0,
                1e9 / static_cast<double>(perRound), "ns/call");

  // Over the socket to sspd against a raw echo of the same frame, in each of
  // sspd's modes. The folder goes whole, with what sspd made in it (the
  // accounts file and its lock).
  char folder[] = "/tmp/authgate-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder;
  std::string self = argv[0];
  std::string sspd = self.substr(0, self.rfind('/') + 1) + "sspd";
  host::UnregisterDevice(u"SSP0:");
  authgate_test::ForgetServiceChannel();
  OverSocket(sspd, dir, 0, rounds, socketCalls);
  if (busyPoll > 0) OverSocket(sspd, dir, busyPoll, rounds, socketCalls);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
