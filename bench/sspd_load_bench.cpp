// sspd under load, against the same service without it (alternating rounds,
// medians; see bench_harness.h):
//  - a good client's p99 latency while 2,000 silent connections, 2,000 that
//    announce 1 MiB and 200 slow ones are open, against the p99 of the same
//    client alone (goal: under 10 ms), with the service's resident memory
//    (goal: under 100 MB);
//  - the read latency of 64 clients while 5 % of the requests are writes,
//    against the same clients reading only.
// Usage: sspd_load_bench [--rounds N]
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_harness.h"
#include "sspd_load.h"

namespace {

constexpr size_t kSilent = 2000, kAnnouncing = 2000, kSlow = 200;
constexpr int kGoodRequests = 2000;
constexpr int kClients = 64, kRequests = 100, kWriteEvery = 20;

double P99(const std::vector<double>& latencies) {
  if (latencies.empty()) {
    std::fprintf(stderr, "sspd_load_bench: a request failed\n");
    std::exit(1);
  }
  return sspd_load::Percentile(latencies, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::RoundsArgument(argc, argv, 5);
  if (sspd_load::RaiseFileLimit(kSilent + kAnnouncing + kSlow + 256) < kSilent + kAnnouncing + kSlow + 256) {
    std::fprintf(stderr, "sspd_load_bench: the file limit is too low for %zu connections\n",
                 kSilent + kAnnouncing + kSlow);
    return 1;
  }
  char folder[] = "/tmp/sspd-load-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder, socket = dir + "/ssp0.sock", accounts = dir + "/accounts";
  std::string self = argv[0];
  const std::string sspd = self.substr(0, self.rfind('/') + 1) + "sspd";
  const auto read = sspd_load::ReadFrame();
  const sspd_load::WriteFrames writes;
  pid_t service = sspd_load::StartService(sspd, socket, accounts, {"--request-timeout", "600"});
  if (service < 0) return 1;
  setenv("CE_DEVICE_SSP0", socket.c_str(), 1);
  if (!NTLMSetUserInfo(u"ann", u"pw")) return 1;

  size_t resident = 0;
  bench::Rounds crowded;
  for (int round = 0; round < rounds; ++round) {
    const double alone = P99(sspd_load::TimeRequests(socket, read, kGoodRequests));
    sspd_load::Crowd crowd(socket, kSilent, kAnnouncing, kSlow, read);
    crowded.work.push_back(P99(sspd_load::TimeRequests(socket, read, kGoodRequests)));
    crowded.baseline.push_back(alone);
    resident = std::max(resident, sspd_load::ResidentBytes(service));
  }
  bench::Report("good client p99 with 4,200 idle/announcing/slow", "the same client alone", crowded, 0);
  std::printf("good client p99 with the crowd: %.3f ms (goal < 10 ms); sspd resident at most %.1f MB "
              "(goal < 100 MB)\n",
              bench::Median(crowded.work) * 1e3, static_cast<double>(resident) / 1e6);

  bench::Rounds p50, p99;
  int written = 0;
  for (int round = 0; round < rounds; ++round) {
    auto next = [&](int) { return writes(written++); };
    auto mixed = sspd_load::ReadLatencyUnderWrites(socket, kClients, kRequests, kWriteEvery, read, next);
    auto only = sspd_load::ReadLatencyUnderWrites(socket, kClients, kRequests, 0, read, next);
    p50.work.push_back(sspd_load::Percentile(mixed, 0.5));
    p50.baseline.push_back(sspd_load::Percentile(only, 0.5));
    p99.work.push_back(P99(mixed));
    p99.baseline.push_back(P99(only));
  }
  bench::Report("read p50, 64 clients, 5 % writes", "64 clients reading only", p50, 0);
  bench::Report("read p99, 64 clients, 5 % writes", "64 clients reading only", p99, 0);
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  std::string cleanup = "rm -rf " + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
