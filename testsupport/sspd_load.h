// Load on a running sspd, shared by its load test (bounded, generous
// limits) and its benchmark (the strict figures): crowds of silent,
// announcing and slow connections, raw request frames, latencies and the
// service's resident memory. Header only, no test framework, so that the
// benchmark uses it too.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "authgate.h"
#include "byte_order.h"
#include "host/ssp_test_driver.h"
#include "program_runner.h"

namespace sspd_load {

inline std::vector<uint8_t> Frame(uint32_t code, const std::string& body) {
  std::vector<uint8_t> frame(8);
  StoreLe32(frame.data(), code);
  StoreLe32(frame.data() + 4, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The request bytes that `call` (one library call) sends, taken from an
// in-process driver; the library is left without a channel.
template <typename Call>
std::string CaptureRequest(Call call) {
  auto driver = authgate_test::SspTestDriver::Register([](BYTE*, DWORD) -> DWORD { return 0; });
  call();
  std::string bytes = driver->LastRequest();
  host::UnregisterDevice(u"SSP0:");
  authgate_test::ForgetServiceChannel();
  return bytes;
}

// A request frame of the read that the load measures (the first user's name).
inline std::vector<uint8_t> ReadFrame() {
  return Frame(0x6F0, CaptureRequest([] {
                 WCHAR name[64];
                 DWORD count = 64;
                 NTLMEnumUser(0, name, &count);
               }));
}

// Frames of the writes: each adds a group "gNNNNNNN" of its own number.
class WriteFrames {
 public:
  WriteFrames() : bytes_(CaptureRequest([] { NTLMAddGroup(u"g0000000"); })) {
    const std::string pattern("g\0"
                              "0\0"
                              "0\0"
                              "0\0"
                              "0\0"
                              "0\0"
                              "0\0"
                              "0\0",
                              16);
    at_ = bytes_.find(pattern);
  }
  std::vector<uint8_t> operator()(int n) const {
    std::string body = bytes_;
    for (int digit = 7; digit >= 1 && at_ != std::string::npos; --digit, n /= 10)
      body[at_ + 2 * digit] = static_cast<char>('0' + n % 10);
    return Frame(0x6F0, body);
  }

 private:
  std::string bytes_;
  size_t at_;
};

// Starts sspd (under the build's emulator in a cross build) and waits until
// it listens; -1 when it did not start.
inline pid_t StartService(const std::string& program, const std::string& socket, const std::string& accounts,
                          const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {program, "--socket", socket, "--accounts", accounts};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<std::string> command = device::ProgramCommand(args);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line != "sspd: listening on " + socket) {
    ::kill(pid, SIGKILL);
    return -1;
  }
  return pid;
}

// Raises the soft file limit towards `wanted` (never past the hard one);
// returns the limit now in force.
inline size_t RaiseFileLimit(size_t wanted) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min<rlim_t>(wanted, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur;
}

inline int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its reply on an open connection; false when it broke.
inline bool Exchange(int fd, const std::vector<uint8_t>& frame, uint32_t& status) {
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return false;
  std::vector<uint8_t> reply(frame.size());
  size_t got = 0;
  while (got < reply.size()) {
    ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  status = LoadLe32(reply.data());
  return true;
}

// The connections that load the service without a request it can answer:
// silent ones, ones that announce a request of `announced` bytes and send
// nothing more, and slow ones that trickle a request one byte at a time.
class Crowd {
 public:
  Crowd(const std::string& path, size_t silent, size_t announcing, size_t slow, const std::vector<uint8_t>& slowFrame,
        uint32_t announced = 1u << 20) {
    for (size_t i = 0; i < silent; ++i) Keep(Connect(path));
    const std::vector<uint8_t> header = Frame(0x6F0, std::string());
    std::vector<uint8_t> announce = header;
    for (int i = 0; i < 4; ++i) announce[4 + i] = static_cast<uint8_t>(announced >> (8 * i));
    for (size_t i = 0; i < announcing; ++i) {
      int fd = Connect(path);
      if (fd >= 0 && ::send(fd, announce.data(), 8, MSG_NOSIGNAL) != 8) ++failed_;
      Keep(fd);
    }
    for (size_t i = 0; i < slow; ++i) {
      int fd = Connect(path);
      if (fd >= 0) slow_.push_back(fd);
      Keep(fd);
    }
    trickler_ = std::thread([this, slowFrame] {
      for (size_t at = 0; !stop_; at = (at + 1) % slowFrame.size()) {
        for (int fd : slow_) ::send(fd, &slowFrame[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Crowd() {
    stop_ = true;
    trickler_.join();
    for (int fd : fds_) ::close(fd);
  }
  size_t open() const { return fds_.size(); }
  size_t failed() const { return failed_; }

 private:
  void Keep(int fd) {
    if (fd < 0)
      ++failed_;
    else
      fds_.push_back(fd);
  }
  std::vector<int> fds_, slow_;
  size_t failed_ = 0;
  std::atomic<bool> stop_{false};
  std::thread trickler_;
};

inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(std::llround(p * double(values.size() - 1)));
  return values[std::min(at, values.size() - 1)];
}

// Latencies (seconds) of `count` requests on one connection; empty when one failed.
inline std::vector<double> TimeRequests(const std::string& path, const std::vector<uint8_t>& frame, int count) {
  std::vector<double> seconds;
  int fd = Connect(path);
  if (fd < 0) return seconds;
  for (int i = 0; i < count; ++i) {
    uint32_t status = 0;
    const auto start = std::chrono::steady_clock::now();
    if (!Exchange(fd, frame, status)) {
      seconds.clear();
      break;
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  return seconds;
}

// Resident memory of a process in bytes (0 when unknown).
inline size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// `clients` connections, each making `requests` requests of which every
// `writeEvery`-th is a write (`write(i)` gives the i-th write's frame);
// returns the latencies of the reads, or nothing when a request failed.
template <typename WriteFrame>
std::vector<double> ReadLatencyUnderWrites(const std::string& path, int clients, int requests, int writeEvery,
                                           const std::vector<uint8_t>& read, WriteFrame write) {
  std::vector<std::vector<double>> perClient(clients);
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      int fd = Connect(path);
      if (fd < 0) return void(broken = true);
      for (int i = 0; i < requests && !broken; ++i) {
        const bool isWrite = writeEvery > 0 && (i + c) % writeEvery == 0;
        uint32_t status = 0;
        const auto start = std::chrono::steady_clock::now();
        if (!Exchange(fd, isWrite ? write(c * requests + i) : read, status) || status != 0) broken = true;
        if (!isWrite)
          perClient[c].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  if (broken) return all;
  for (auto& v : perClient) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// An NTLM logon through the library, as a server application runs it for
// its clients: the client's and the server's legs in one process.
inline DWORD Logon(const char16_t* user, const char16_t* password) {
  SEC_WINNT_AUTH_IDENTITY_W id = {};
  id.User = const_cast<WCHAR*>(user);
  id.UserLength = static_cast<ULONG>(std::char_traits<char16_t>::length(user));
  id.Password = const_cast<WCHAR*>(password);
  id.PasswordLength = static_cast<ULONG>(std::char_traits<char16_t>::length(password));
  id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
  CredHandle client{}, server{};
  if (AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr,
                                nullptr, &client, nullptr) != 0 ||
      AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_INBOUND, nullptr, nullptr,
                                nullptr, nullptr, &server, nullptr) != 0)
    return 1;
  BYTE toServer[4096], toClient[4096];
  SecBuffer in = {sizeof toServer, SECBUFFER_TOKEN, toServer}, out = {sizeof toClient, SECBUFFER_TOKEN, toClient};
  SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &in}, outDesc = {SECBUFFER_VERSION, 1, &out};
  CtxtHandle c{}, s{};
  ULONG attributes = 0;
  DWORD status = static_cast<DWORD>(InitializeSecurityContextW(&client, nullptr, const_cast<SEC_WCHAR*>(u"svc"), 0, 0,
                                                               0, nullptr, 0, &c, &inDesc, &attributes, nullptr));
  if (status == 0x00090312u)
    status =
        static_cast<DWORD>(AcceptSecurityContext(&server, nullptr, &inDesc, 0, 0, &s, &outDesc, &attributes, nullptr));
  if (status == 0x00090312u) {
    in.cbBuffer = sizeof toServer;
    status = static_cast<DWORD>(
        InitializeSecurityContextW(&client, &c, nullptr, 0, 0, 0, &outDesc, 0, &c, &inDesc, &attributes, nullptr));
  }
  if (status == 0) {
    out.cbBuffer = sizeof toClient;
    status = static_cast<DWORD>(AcceptSecurityContext(&server, &s, &inDesc, 0, 0, &s, &outDesc, &attributes, nullptr));
  }
  DeleteSecurityContext(&c);
  DeleteSecurityContext(&s);
  FreeCredentialsHandle(&client);
  FreeCredentialsHandle(&server);
  return status;
}

}  // namespace sspd_load
