// The server in process, with limits small enough to reach: the bytes that
// all connections hold at once stay under their cap, a connection that would
// need more waits and meets its deadline, and the others are served.
#include "server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "accounts.h"
#include "service.h"
#include "sspd_load.h"
#include "test_support.h"

namespace sspd {
namespace {

TEST(ServerTest, BytesInFlightStayUnderTheirCapAndAHogMeetsItsDeadline) {
  testsupport::TempDir dir;
  const std::string socket = (dir.path() / "s").string();
  AccountDatabase accounts("", 1000);
  std::string error;
  ASSERT_TRUE(accounts.Load(error));
  Service service(accounts);
  ServerOptions options;
  options.maxBytesInFlight = 256u << 10;
  options.requestTimeout = std::chrono::seconds(1);
  Server server(service, socket, options);
  ASSERT_TRUE(server.Listen(error)) << error;
  int control[2];
  ASSERT_EQ(pipe(control), 0);
  std::thread loop([&] { server.Run(control[0], [](char) { return false; }); });

  // The hog announces 1 MiB and sends it as fast as the service takes it.
  int hog = sspd_load::Connect(socket);
  ASSERT_GE(hog, 0);
  const auto frame = sspd_load::Frame(0x6F0, std::string(kMaxRequestBytes, '\0'));
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    ssize_t n = ::send(hog, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += size_t(n);
    if (n < 0 && errno != EAGAIN) break;  // dropped at its deadline
    if (sent == frame.size() || std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The service held at most its cap (the rest waited in the socket's buffers) and never took it all.
  EXPECT_LT(sent, frame.size());
  char c;
  EXPECT_LE(::recv(hog, &c, 1, 0), 0);  // no answer: the connection was closed
  ::close(hog);

  // The room is free again: a request of 200 KiB is answered.
  const auto fits = sspd_load::Frame(0x6F0, std::string(200u << 10, '\0'));
  int good = sspd_load::Connect(socket);
  uint32_t status = 0;
  EXPECT_TRUE(sspd_load::Exchange(good, fits, status));
  EXPECT_EQ(status, 87u);  // not a request of the format, answered as such
  ::close(good);

  ASSERT_EQ(::write(control[1], "q", 1), 1);
  loop.join();
  ::close(control[0]), ::close(control[1]);
}

}  // namespace
}  // namespace sspd
