/*
 * Checks the content and order of the device requests by running each request function against a
 * recording driver. A table gives the device, the call, the requests and the trace expected; the
 * loop resets the host platform for each row, registers the driver, makes the call and compares
 * what was recorded. A separate test covers a missing power driver.
 */
#include <cstring>
#include <functional>

#include "recording_driver.h"
#include "test_support.h"
#include "vorn_build_settings.h"
#include "vornshell.h"

namespace {

using testsupport::RecordingDriver;

struct Sent {
  DWORD code;
  size_t inSize;
  DWORD inWord;  // the input as a word, when inSize is 4
  DWORD outSize;
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) {
  *os << std::hex << "{0x" << s.code << ", in " << s.inSize << " 0x" << s.inWord << ", out " << s.outSize << "}";
}

class DeviceRequestTest : public testsupport::PlatformTest {
 protected:
  static std::vector<Sent> SentBy(const RecordingDriver& driver) {
    std::vector<Sent> sent;
    for (auto& r : driver.Requests()) {
      // Stays 0 for an input of another size, so the boot key row, which sends no input, expects
      // word 0.
      DWORD word = 0;
      if (r.input.size() == 4) std::memcpy(&word, r.input.data(), 4);
      sent.push_back({r.code, r.input.size(), word, r.outSize});
    }
    return sent;
  }
};

// Each exchange: one open for read and write without sharing, its requests
// with their exact buffer sizes (the boot key is one byte), and a close.
TEST_F(DeviceRequestTest, EachExchangeOpensExclusivelyOnceAndSendsItsBuffers) {
  struct Case {
    const char* name;
    std::u16string device;
    std::function<void()> call;
    std::vector<Sent> sent;
    const char* trace = "";
  } cases[] = {
      {"set OS update mode", u"PWR1:", [] { SetOsUpdateMode(TRUE); }, {{0x415, 4, OS_UPDATE_MODE_KEY, 0}}},
      {"clear OS update mode", u"PWR1:", [] { SetOsUpdateMode(FALSE); }, {{0x415, 4, 0, 0}}},
      {"restart", u"PWR1:", [] { RebootSystem(); }, {{0x237, 4, 1, 0}}},
      {"boot key", u"PWR1:", [] { GetBootKeyStatus(); }, {{0x235, 0, 0, 1}}},
      {"final report",
       u"PWR1:",
       [] { SendFinalReport(DRIVER_FLAG_KEY); },
       {{0x305, 4, DRIVER_FLAG_KEY, 0}, {0x501, 0, 0, 4}},
       "[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN success. SN: 0 \r\n"},
      {"HKP control", u"HKP1:", [] { SetHkpControl(9, 1); }, {{0x4E4C, 4, 0x901, 0}, {0x4E54, 4, 9, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own SetUp ran once for the whole test, so each row resets the platform and
    // repeats it; clearing the trace afterwards leaves only what the call prints.
    host::ResetPlatform();
    SetUp();
    trace_.clear();
    auto driver = RecordingDriver::Register(c.device);
    ::testing::internal::CaptureStdout();
    c.call();
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(SentBy(*driver), c.sent);
    // One pair in the list also proves a single open; its second value, 0, is the share mode.
    EXPECT_EQ(driver->OpenModes(), (std::vector<std::pair<DWORD, DWORD>>{{GENERIC_READ | GENERIC_WRITE, 0}}));
    EXPECT_EQ(driver->OpenSessions(), 0) << "closed again";
    EXPECT_EQ(trace_, c.trace);
  }
}

// No driver is registered, so the open fails and RebootSystem returns early, without the trace
// line the other PWR1: requests print.
TEST_F(DeviceRequestTest, RestartWithoutThePowerDriverSaysNothing) {
  RebootSystem();
  EXPECT_EQ(trace_, "");
}

}  // namespace
