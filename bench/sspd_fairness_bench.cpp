// sspd while one local user takes all it can: the figures of the attack
// table. Runs as root; the attacker is a child that drops to nobody, the
// good client is root. Each attack runs on a fresh service:
//  - sspd's peak resident memory while nobody floods MatchUser with unknown
//    names of about 1 MiB (goal: under 100 MB);
//  - a good client's p99 and calls completed while nobody holds 70
//    connections with 1 MiB partial frames, against the same client without
//    the attack (goal: p99 under 100 ms, at least 80 % of the calls);
//  - root's AcquireCredentialsHandle and a new connection of root's while
//    nobody holds every credential and every connection it can;
//  - root's password check while nobody has 500 checks waiting, against
//    root's check alone;
//  - a correct logon of bob after five failed logons of ann, against bob's
//    logon alone;
//  - MatchUser of an unknown user against a wrong password (goal: a ratio
//    between 0.5 and 2).
// Usage: sspd_fairness_bench [--rounds N] [--sspd PATH] (PATH: another
// build's sspd to compare with; it is run with its default settings).
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "bench_harness.h"
#include "sspd_load.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_sspd, g_dir, g_socket, g_accounts;

pid_t AsNobody(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(125);
  ::_exit(body());
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A fresh service (its accounts file removed first) that nobody may reach.
pid_t Start() {
  std::remove(g_accounts.c_str());
  const pid_t pid = sspd_load::StartService(g_sspd, g_socket, g_accounts, {"--allow-user", "nobody"});
  if (pid < 0) {
    std::fprintf(stderr, "sspd_fairness_bench: %s did not start\n", g_sspd.c_str());
    std::exit(1);
  }
  ::chmod(g_socket.c_str(), 0666);  // an older build leaves the socket 0600 whatever --allow-user says
  authgate_test::ForgetServiceChannel();
  return pid;
}

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  authgate_test::ForgetServiceChannel();
}

size_t PeakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::vector<uint8_t> MatchFrame(const std::u16string& user, const std::u16string& password) {
  authgate_test::ForgetServiceChannel();  // captured from the in-process driver, not sent to the service
  return sspd_load::Frame(0x6F0, sspd_load::CaptureRequest([&] {
                            DWORD result = 0;
                            MatchUser(0, user.c_str(), password.c_str(), 0, &result);
                          }));
}

// The calls a client pacing itself (1 ms between calls) completes in
// `seconds`, and their latencies; a call that breaks its connection opens a
// new one.
std::vector<double> PacedClient(double seconds, const std::vector<uint8_t>& frame) {
  std::vector<double> latencies;
  int fd = sspd_load::Connect(g_socket);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    uint32_t status = 0;
    const auto start = Clock::now();
    if (fd < 0 || !sspd_load::Exchange(fd, frame, status)) {
      if (fd >= 0) ::close(fd);
      fd = sspd_load::Connect(g_socket);
      continue;
    }
    latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd >= 0) ::close(fd);
  return latencies;
}

void FloodMatchUser(int rounds) {
  std::vector<double> peaks, idle;
  for (int round = 0; round < rounds; ++round) {
    const pid_t service = Start();
    idle.push_back(static_cast<double>(PeakResident(service)));
    // Each name differs in its first units, so that every one is a new key.
    std::vector<uint8_t> frame = MatchFrame(std::u16string(500000, u'x'), u"guess");
    const size_t at = std::string(frame.begin(), frame.end()).find(std::string("x\0x\0x\0x\0", 8));
    if (frame.size() < 1000000 || at == std::string::npos) std::exit(1);
    const pid_t attacker = AsNobody([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
          std::vector<uint8_t> mine = frame;
          int fd = sspd_load::Connect(g_socket);
          const auto end = Clock::now() + std::chrono::seconds(5);
          for (uint32_t n = 0; fd >= 0 && Clock::now() < end; ++n) {
            for (int i = 0; i < 8; ++i) mine[at + 2 * i] = static_cast<uint8_t>('a' + ((n * 4 + t) >> (3 * i)) % 8);
            uint32_t status = 0;
            if (!sspd_load::Exchange(fd, mine, status)) break;
          }
          if (fd >= 0) ::close(fd);
        });
      for (auto& thread : threads) thread.join();
      return 0;
    });
    Wait(attacker);
    peaks.push_back(static_cast<double>(PeakResident(service)));
    Stop(service);
  }
  std::printf("MatchUser flood by nobody (4 connections, 5 s, names of 1 MB): sspd peak resident %.1f MB "
              "(idle %.1f MB; goal < 100 MB)\n",
              bench::Median(peaks) / 1e6, bench::Median(idle) / 1e6);
}

void Starvation(int rounds) {
  authgate_test::ForgetServiceChannel();
  const auto read = sspd_load::ReadFrame();
  std::vector<double> p99, p99Alone, calls, callsAlone;
  for (int round = 0; round < rounds; ++round) {
    const pid_t service = Start();
    NTLMSetUserInfo(u"ann", u"pw");
    const auto alone = PacedClient(5, read);
    int ready[2];
    if (::pipe(ready) != 0) std::exit(1);
    const pid_t attacker = AsNobody([&] {
      const std::vector<uint8_t> frame = sspd_load::Frame(0x6F0, std::string(1u << 20, '\0'));
      std::vector<int> fds(70, -1);
      std::vector<size_t> sent(70, 0);
      bool told = false;
      for (const auto end = Clock::now() + std::chrono::seconds(7); Clock::now() < end;) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i] < 0) fds[i] = sspd_load::Connect(g_socket), sent[i] = 0;
          if (fds[i] < 0) continue;
          for (ssize_t n;
               sent[i] + 1 < frame.size() && (n = ::send(fds[i], frame.data() + sent[i], frame.size() - 1 - sent[i],
                                                         MSG_NOSIGNAL | MSG_DONTWAIT)) != 0;) {
            if (n < 0) {
              if (errno != EAGAIN) ::close(fds[i]), fds[i] = -1;  // dropped at its deadline: again
              break;
            }
            sent[i] += size_t(n);
          }
        }
        if (!told && Clock::now() > end - std::chrono::seconds(6)) told = ::write(ready[1], "r", 1) == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return 0;
    });
    char c;
    if (::read(ready[0], &c, 1) != 1) std::exit(1);
    const auto attacked = PacedClient(5, read);
    Wait(attacker);
    ::close(ready[0]), ::close(ready[1]);
    Stop(service);
    p99.push_back(attacked.empty() ? 5 : sspd_load::Percentile(attacked, 0.99));
    p99Alone.push_back(sspd_load::Percentile(alone, 0.99));
    calls.push_back(static_cast<double>(attacked.size()));
    callsAlone.push_back(static_cast<double>(alone.size()));
  }
  std::printf("70 partial 1 MiB frames of nobody: root's p99 %.3f ms (alone %.3f ms; goal < 100 ms), "
              "%.0f calls in 5 s (alone %.0f: %.0f %%; goal >= 80 %%)\n",
              bench::Median(p99) * 1e3, bench::Median(p99Alone) * 1e3, bench::Median(calls), bench::Median(callsAlone),
              100 * bench::Median(calls) / bench::Median(callsAlone));
}

void Exhaustion() {
  authgate_test::ForgetServiceChannel();
  const auto acquire =
      sspd_load::Frame(0x6F0, sspd_load::CaptureRequest([] {
                         CredHandle h{};
                         AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_INBOUND,
                                                   nullptr, nullptr, nullptr, nullptr, &h, nullptr);
                       }));
  const auto cheap = sspd_load::Frame(0x6F0, std::string(16, '\0'));
  for (const bool connections : {false, true}) {
    const pid_t service = Start();
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::exit(1);
    const pid_t attacker = AsNobody([&] {
      ::close(release[1]);  // the parent's end: closing it releases the child
      sspd_load::RaiseFileLimit(20000);
      std::vector<int> fds;
      uint64_t taken = 0;
      const auto start = Clock::now();
      for (int i = 0; i < (connections ? 17000 : 80); ++i) {
        const int fd = sspd_load::Connect(g_socket);
        if (fd < 0) break;
        fds.push_back(fd);
        uint32_t status = 0;
        if (!connections)
          while (sspd_load::Exchange(fd, acquire, status) && status == 0) ++taken;
      }
      if (connections) {  // those the service kept answer
        for (int fd : fds) {
          uint32_t status = 0;
          if (sspd_load::Exchange(fd, cheap, status)) ++taken;
        }
      }
      std::printf("  nobody took %llu %s in %.2f s\n", static_cast<unsigned long long>(taken),
                  connections ? "connections" : "credentials",
                  std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
      char c;
      return ::write(ready[1], "r", 1) == 1 && ::read(release[0], &c, 1) >= 0 ? 0 : 1;
    });
    char c;
    if (::read(ready[0], &c, 1) != 1) std::exit(1);
    if (connections) {
      const int fd = sspd_load::Connect(g_socket);
      uint32_t status = 0;
      const bool served = fd >= 0 && sspd_load::Exchange(fd, cheap, status);
      std::printf("  root's new connection while nobody holds all it can: %s\n", served ? "served" : "refused");
      if (fd >= 0) ::close(fd);
    } else {
      CredHandle h{};
      const uint32_t status =
          static_cast<uint32_t>(AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_INBOUND,
                                                          nullptr, nullptr, nullptr, nullptr, &h, nullptr));
      std::printf("  root's AcquireCredentialsHandle while nobody holds all it can: 0x%08X\n", status);
    }
    ::close(release[1]);
    Wait(attacker);
    ::close(ready[0]), ::close(ready[1]), ::close(release[0]);
    Stop(service);
  }
}

// root's password check while nobody has 500 checks of unknown names waiting.
void CheckBehindABacklog(int rounds) {
  std::vector<std::vector<uint8_t>> guesses;
  for (int i = 0; i < 500; ++i) {
    std::u16string name = u"ghost";
    for (char digit : std::to_string(i)) name += static_cast<char16_t>(digit);
    guesses.push_back(MatchFrame(name, u"guess"));
  }
  const auto check = MatchFrame(u"ann", u"pw");
  bench::Rounds r;
  for (int round = 0; round < rounds; ++round) {
    const pid_t service = Start();
    NTLMSetUserInfo(u"ann", u"pw");
    const auto alone = sspd_load::TimeRequests(g_socket, check, 1);
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::exit(1);
    const pid_t attacker = AsNobody([&] {
      std::vector<int> fds;
      for (const auto& frame : guesses) {
        const int fd = sspd_load::Connect(g_socket);
        if (fd >= 0 && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) fds.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      char c;
      if (::write(ready[1], "r", 1) != 1) return 1;
      return ::read(go[0], &c, 1) == 1 ? 0 : 1;  // holds its connections until told
    });
    char c;
    if (::read(ready[0], &c, 1) != 1) std::exit(1);
    const auto attacked = sspd_load::TimeRequests(g_socket, check, 1);
    if (::write(go[1], "g", 1) != 1) std::exit(1);
    Wait(attacker);
    ::close(ready[0]), ::close(ready[1]), ::close(go[0]), ::close(go[1]);
    Stop(service);
    r.work.push_back(attacked.empty() ? 0 : attacked[0]);
    r.baseline.push_back(alone.empty() ? 0 : alone[0]);
  }
  bench::Report("root's MatchUser behind 500 of nobody's", "root's MatchUser alone", r, 0);
}

void BackOffAcrossAccounts(int rounds) {
  bench::Rounds r;
  for (int round = 0; round < rounds; ++round) {
    const pid_t service = Start();
    NTLMSetUserInfo(u"ann", u"pw-ann");
    NTLMSetUserInfo(u"bob", u"pw-bob");
    auto timed = [] {
      const auto start = Clock::now();
      const DWORD status = sspd_load::Logon(u"bob", u"pw-bob");
      if (status != 0) std::fprintf(stderr, "  bob's logon: 0x%08X\n", static_cast<unsigned>(status));
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    r.baseline.push_back(timed());
    for (int i = 0; i < 5; ++i) sspd_load::Logon(u"ann", u"wrong");
    r.work.push_back(timed());
    Stop(service);
  }
  bench::Report("bob's logon after 5 failed logons of ann", "bob's logon alone", r, 0);
}

void MatchUserTiming(int rounds) {
  const pid_t service = Start();
  NTLMSetUserInfo(u"ann", u"pw");
  const auto unknown = MatchFrame(u"zed", u"guess"), wrong = MatchFrame(u"ann", u"guess");
  bench::Rounds r;
  for (int round = 0; round < rounds; ++round) {
    // Fresh accounts each time, so that no back-off of ann's is in the figure.
    Stop(service);
    const pid_t again = Start();
    NTLMSetUserInfo(u"ann", u"pw");
    auto one = [&](const std::vector<uint8_t>& frame) {
      const auto latencies = sspd_load::TimeRequests(g_socket, frame, 1);
      return latencies.empty() ? 0.0 : latencies[0];
    };
    r.work.push_back(one(unknown));
    r.baseline.push_back(one(wrong));
    Stop(again);
  }
  bench::Report("MatchUser of an unknown user", "MatchUser with a wrong password", r, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "sspd_fairness_bench: run as root (the attacker drops to nobody)\n");
    return 1;
  }
  const int rounds = bench::RoundsArgument(argc, argv, 3);
  const std::string self = argv[0];
  g_sspd = self.substr(0, self.rfind('/') + 1) + "sspd";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--sspd") g_sspd = argv[i + 1];
  char folder[] = "/tmp/sspd-fairness-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  ::chmod(folder, 0711);
  g_dir = folder, g_socket = g_dir + "/ssp0.sock", g_accounts = g_dir + "/accounts";
  setenv("CE_DEVICE_SSP0", g_socket.c_str(), 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("sspd: %s\n", g_sspd.c_str());
  FloodMatchUser(rounds);
  Starvation(rounds);
  Exhaustion();
  CheckBehindABacklog(rounds);
  BackOffAcrossAccounts(rounds);
  MatchUserTiming(5 * rounds);
  std::string cleanup = "rm -rf " + g_dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
