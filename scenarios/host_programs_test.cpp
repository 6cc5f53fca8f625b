// The host programs as a user runs them: exit codes, messages, and what they
// leave in the device folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "device_folder.h"
#include "test_support.h"

namespace {

using namespace testsupport::scenario;

// True when `lines` are whole lines of `text`, in this order (others may come between).
bool InOrder(const std::string& text, const std::vector<std::string>& lines) {
  // Positions refer to the text with a newline put in front, so that its first line can match too.
  // After a match, pos rests on the newline that ends the line, because the same newline must open
  // the next match: for "a\nb\n", "a" is found at 0, pos becomes 2, and "b" is found at 2. A last
  // line without a newline never matches, and an empty list gives true.
  size_t pos = 0;
  for (auto& line : lines) {
    size_t at = ("\n" + text).find("\n" + line + "\n", pos);
    if (at == std::string::npos) return false;
    pos = at + line.size() + 1;
  }
  return true;
}

using ProgramTest = testsupport::DeviceFolderTest;

TEST_F(ProgramTest, EveryProgramAndCommandHasHelp) {
  // The first element spells out its type because the type of the loop's list can't be deduced
  // from nested braces alone.
  for (std::vector<std::string> args : {std::vector<std::string>{"vornshell", "--help"},
                                        {"vornsim", "--help"},
                                        {"vornsim", "init", "--help"},
                                        {"vornsim", "boot", "--help"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args[0] = BuiltProgram(args[0]);
    std::string out;
    EXPECT_EQ(RunProgram(args, &out), 0);
    EXPECT_TRUE(Contains(out, "Usage: ")) << out;
  }
}

TEST_F(ProgramTest, UsageErrorsGoToStandardErrorWithCode2) {
  // A real device is needed so that the cases naming it can fail only because of the bad or
  // missing option.
  MakeDevice();
  const std::vector<std::vector<std::string>> cases = {
      {"vornshell"},
      {"vornshell", "--device"},
      {"vornshell", "--device", device().string(), "--bogus"},
      {"vornsim"},
      {"vornsim", "bogus"},
      {"vornsim", "init"},
      {"vornsim", "init", device().string() + "2", "--blocks", "many"},
      {"vornsim", "init", device().string() + "2", "--colour"},
      {"vornsim", "boot"},
      {"vornsim", "boot", device().string(), "--max-boots", "0"},
      {"vornsim", "boot", device().string(), "--max-boots"},
  };
  // Copied, not referenced, since args[0] is replaced by the built program's path after the short
  // name has gone into the trace.
  for (auto args : cases) {
    std::string shown;
    for (auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    args[0] = BuiltProgram(args[0]);
    std::string out, err;
    EXPECT_EQ(RunProgram(args, &out, &err), 2);
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(out.empty()) << out;
  }
  // The init cases name this sibling folder, so a bad option must be noticed before init creates
  // anything.
  EXPECT_FALSE(fs::exists(device().string() + "2"));
}

TEST_F(ProgramTest, InitMakesADeviceAndRefusesToReplaceItWithoutForce) {
  MakeDevice();
  EXPECT_TRUE(fs::is_regular_file(device() / "device.conf"));
  EXPECT_TRUE(fs::is_directory(device() / "fs/flashdisk"));
  EXPECT_TRUE(fs::is_regular_file(device() / "fs/NAND/APPS/MelTask.exe"));
  EXPECT_TRUE(fs::is_regular_file(device() / "fs/windows/Q7T5KFunctionTest.exe"));
  // The newlines around the setting make the match a whole line, so 16 can't match the start of a
  // longer number.
  EXPECT_TRUE(Contains(ReadFileBytes(device() / "device.conf"), "\nnand.blocks = 16\n"));

  // Planted to make the device look used: a refused init must keep this journal, and a forced one
  // must remove it.
  testsupport::WriteFileBytes(device() / "journal.log", "boot\nexit 0\n");
  auto before = SnapshotTree(device());
  std::string out, err;
  // Refusal has its own exit code, 1, apart from the 2 that usage and settings errors give.
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "init", device().string()}, &out, &err), 1);
  EXPECT_EQ(err, "vornsim init: " + device().string() + ": already holds a device (use --force to replace it)\n");
  EXPECT_EQ(SnapshotTree(device()), before);

  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "init", device().string(), "--force"}, &out, &err), 0) << err;
  EXPECT_FALSE(fs::exists(device() / "journal.log"));
  // This init is given no block count, so going from 16 to 1024 shows that the settings were
  // written anew and not kept.
  EXPECT_TRUE(Contains(ReadFileBytes(device() / "device.conf"), "\nnand.blocks = 1024\n"));
}

TEST_F(ProgramTest, BadSettingsEndWithCode2AndChangeNothing) {
  MakeDevice();
  testsupport::WriteFileBytes(device() / "device.conf", "# mine\nnand.blocks = abc\n");
  const std::string message = (device() / "device.conf").string() + ":2: nand.blocks: 'abc' is not a number\n";
  auto before = SnapshotTree(device());
  std::string out, err;

  EXPECT_EQ(RunProgram({BuiltProgram("vornshell"), "--device", device().string()}, &out, &err), 2);
  EXPECT_EQ(err, "vornshell: " + message);
  EXPECT_EQ(SnapshotTree(device()), before);

  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "boot", device().string()}, &out, &err), 2);
  EXPECT_EQ(err, "vornsim boot: " + message);
  EXPECT_EQ(SnapshotTree(device()), before);

  EXPECT_EQ(RunProgram({BuiltProgram("vornshell"), "--device", (dir_.path() / "none").string()}, &out, &err), 2);
  EXPECT_EQ(err, "vornshell: " + (dir_.path() / "none").string() + ": no such device folder\n");
}

TEST_F(ProgramTest, VornshellRunsOneBootAndMirrorsTheTraceWhenAsked) {
  MakeDevice();
  std::string out, err;
  ASSERT_EQ(
      RunProgram({BuiltProgram("vornshell"), "--device", device().string(), "--trace", "--virtual-clock"}, &out, &err),
      0)
      << err;
  auto journal = ReadLines(device() / "journal.log");
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal.front(), "boot");
  EXPECT_EQ(journal.back(), "exit 0");
  // Equality also means that nothing but the trace may reach standard error in a good run.
  EXPECT_EQ(err, ReadFileBytes(device() / "trace.log"));  // the trace, exactly
}

TEST_F(ProgramTest, VornshellTakesTheDeviceFromTheEnvironment) {
  MakeDevice();
  ::setenv("VORN_DEVICE", device().c_str(), 1);
  std::string err;
  // With no arguments, the folder can only come from VORN_DEVICE. The variable is cleared right
  // after the run, because the usage test expects a bare vornshell to fail and may share this
  // process.
  int code = RunProgram({BuiltProgram("vornshell")}, nullptr, &err);
  ::unsetenv("VORN_DEVICE");
  EXPECT_EQ(code, 0) << err;
  auto journal = ReadLines(device() / "journal.log");
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), "boot");
}

TEST_F(ProgramTest, BootRunsTheRealVornshellOnAFreshDevice) {
  MakeDevice();
  std::string out, err;
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "boot", device().string(), "--virtual-clock"}, &out, &err), 0) << err;
  EXPECT_TRUE(Contains(out, "=== boot 1 ===\n")) << out;
  EXPECT_TRUE(Contains(out, "\nSummary: 1 boot, 0 restarts requested\n")) << out;
  auto journal = ReadLines(device() / "journal.log");
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), "boot");
}

// vornsim beside a stand-in vornshell that acts out a scripted boot on the
// device's journal: the restart loop can be tested whatever the boot sequence does.
class BootLoopTest : public ProgramTest {
 protected:
  void SetUp() override {
    MakeDevice();
    fs::create_directories(bin());
    fs::copy_file(BuiltProgram("vornsim"), bin() / "vornsim");
    // The script finds the folder in $2, so it relies on being called with --device first, and it
    // picks its act from the mode file. "powercut" exits with 3 and "loop" requests a restart
    // every time. Any other mode requests one only while the journal has no "power reboot" row, so
    // the second boot ends normally. The raw literal passes the backslashes on unchanged, and the
    // shell's printf turns each pair into one.
    testsupport::WriteFileBytes(bin() / "vornshell", R"(#!/bin/sh
dir="$2"
j="$dir/journal.log"
echo "args: $*" >&2
mode=$(cat "$dir/mode")
if [ "$mode" = powercut ]; then
  printf 'boot\nnand power_cut 0x1f4\n' >> "$j"
  exit 3
fi
if [ "$mode" = loop ] || ! grep -q '^power reboot$' "$j" 2>/dev/null; then
  printf 'VornShell Start 08:30:15 \r\n' >&2
  printf 'boot\nsound \\windows\\update_start.wav\nsound \\windows\\success.wav\nsound \\windows\\reboot.wav\n' >> "$j"
  printf 'power reboot\nexit 0\n' >> "$j"
  exit 0
fi
printf 'boot\n' >> "$j"
printf 'brl 8e4e4acc4e48868600e2c80c80448e0000000000000000000000000000000000\n' >> "$j"
printf 'brl 8e4e4acc4e48868600e208c4c480448e00000000000000000000000000000000\n' >> "$j"
printf 'process \\NAND\\APPS\\MelTask.exe\nexit 0\n' >> "$j"
echo 'device = 9h, control = 1h'
printf 'VornShell End \r\n' >&2
exit 0
)");
    // The file was written as plain bytes and needs the execute permission before vornsim can
    // start it.
    fs::permissions(bin() / "vornshell", fs::perms::owner_all);
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  // Stores the mode for the script, then runs the copied vornsim with the extra options after the
  // folder. Standard error must stay empty although the script writes to its own, because vornsim
  // shows that text in its standard output.
  int Boot(const std::string& mode, std::vector<std::string> extra, std::string& out) {
    testsupport::WriteFileBytes(device() / "mode", mode);
    std::vector<std::string> args = {(bin() / "vornsim").string(), "boot", device().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    int code = RunProgram(args, &out, &err);
    EXPECT_EQ(err, "");
    return code;
  }
};

TEST_F(BootLoopTest, BootsAgainAfterARestartRequestAndSumsUp) {
  std::string out;
  // "once" is a name the script doesn't test for, so the journal decides: boot 1 finds no reboot
  // row and writes one, boot 2 finds it and ends.
  EXPECT_EQ(Boot("once", {}, out), 0);
  const std::string args = "args: --device " + device().string() + " --trace";
  // Rows (from the journal), trace and output (from the program's streams) each
  // keep their order; how the two sources interleave depends on scheduling.
  EXPECT_TRUE(InOrder(out, {"=== boot 1 ===", args, "VornShell Start 08:30:15 ", "=== boot 1: restart requested ===",
                            "=== boot 2 ===", args, "VornShell End ", "=== boot 2: ended ==="}))
      << out;
  EXPECT_TRUE(InOrder(out, {"=== boot 2 ===", "device = 9h, control = 1h", "=== boot 2: ended ==="})) << out;
  EXPECT_TRUE(InOrder(out, {"=== boot 2 ===", "BRL1: ⠏⠗⠕⠛⠗⠑⠎⠎⠀⠼⠙⠃⠈⠒⠏⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀  42 %",
                            "BRL1: ⠏⠗⠕⠛⠗⠑⠎⠎⠀⠼⠁⠚⠚⠈⠒⠏⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀  100 %", "=== boot 2: ended ==="}))
      << out;
  // Cues come from the sound rows of each boot, cut down to the file name, and the program from
  // its process row. Boot 2 must not repeat boot 1's cues even though both share one journal.
  const std::string summary = "=== boot 2: ended ===\n"
                              "\n"
                              "Summary: 2 boots, 1 restart requested\n"
                              "boot 1: restart requested\n"
                              "  cues: update_start.wav, success.wav, reboot.wav\n"
                              "  program started: none\n"
                              "boot 2: ended\n"
                              "  cues: none\n"
                              "  program started: \\NAND\\APPS\\MelTask.exe\n";
  // Keeps the subtraction below from wrapping when the output is shorter than the summary.
  ASSERT_GE(out.size(), summary.size());
  EXPECT_EQ(out.substr(out.size() - summary.size()), summary);
}

TEST_F(BootLoopTest, StopsAfterTheLargestNumberOfBoots) {
  std::string out;
  EXPECT_EQ(Boot("loop", {"--max-boots", "3", "--virtual-clock"}, out), 0);
  // Shows that --virtual-clock is handed on to vornshell, while --trace is added without being
  // asked for.
  EXPECT_TRUE(Contains(out, "args: --device " + device().string() + " --trace --virtual-clock\n")) << out;
  EXPECT_TRUE(Contains(out, "=== boot 3: restart requested ===\n"
                            "=== stopped after 3 boots; the device asked for another restart ===\n"))
      << out;
  EXPECT_FALSE(Contains(out, "=== boot 4")) << out;
  // The third request is counted although no fourth boot follows it, hence 3 restarts for 3 boots.
  EXPECT_TRUE(Contains(out, "Summary: 3 boots, 3 restarts requested\nboot 1: restart requested\n"
                            "  cues: update_start.wav, success.wav, reboot.wav\n"))
      << out;
}

TEST_F(BootLoopTest, PowerCutEndsTheLoopWithItsExitCode) {
  std::string out;
  // The script's exit code 3 must come out of vornsim unchanged. The journal's last row is quoted
  // as the reason, and a power cut doesn't count as a restart request.
  EXPECT_EQ(Boot("powercut", {}, out), 3);
  EXPECT_TRUE(Contains(out, "=== boot 1: power cut (nand power_cut 0x1f4) ===\n")) << out;
  EXPECT_TRUE(Contains(out, "Summary: 1 boot, 0 restarts requested\n")) << out;
}

}  // namespace
