// The README's courses run as they stand there: every shell block between
// "<!-- flow: NAME -->" and "<!-- end of flow -->" is taken from README.md
// itself and run with bash from a folder where build/default/bin is this
// build's bin folder, so that a course that no longer works when pasted
// fails here.
#include <gtest/gtest.h>

#include <map>

#include "program_runner.h"
#include "device_folder.h"
#include "test_support.h"

namespace {

using namespace testsupport::scenario;

// The shell text of each flow, its blocks in order.
std::map<std::string, std::string> Flows(const std::string& readme) {
  std::map<std::string, std::string> flows;
  const std::string begin = "<!-- flow: ", end = "<!-- end of flow -->";
  for (size_t pos = readme.find(begin); pos != std::string::npos; pos = readme.find(begin, pos)) {
    const size_t nameEnd = readme.find(" -->", pos);
    const std::string name = readme.substr(pos + begin.size(), nameEnd - pos - begin.size());
    const size_t stop = readme.find(end, nameEnd);
    if (stop == std::string::npos) break;
    const std::string part = readme.substr(nameEnd, stop - nameEnd);
    for (size_t b = part.find("```sh\n"); b != std::string::npos; b = part.find("```sh\n", b)) {
      const size_t e = part.find("\n```", b + 6);
      if (e == std::string::npos) break;
      flows[name] += part.substr(b + 6, e - b - 6) + "\n";
      b = e + 4;
    }
    pos = stop;
  }
  return flows;
}

struct FlowRun {
  int code = -1;
  std::string out, err;
  fs::path folder;
};

FlowRun RunFlow(const std::string& script, const testsupport::TempDir& dir) {
  FlowRun run;
  run.folder = dir.path();
  // build/default/bin: the build's programs; in a cross build each one as a
  // script that runs it under the build's emulator, as a user's binfmt would.
  const fs::path bin = dir.path() / "build/default/bin";
  fs::create_directories(bin);
  for (const auto& entry : fs::directory_iterator(VORN_BIN_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<std::string> command = device::ProgramCommand({entry.path().string()});
    const fs::path link = bin / entry.path().filename();
    if (command.size() == 1) {
      fs::create_symlink(entry.path(), link);
      continue;
    }
    std::string script = "#!/bin/sh\nexec";
    for (const auto& word : command) script += " '" + word + "'";
    testsupport::WriteFileBytes(link, script + " \"$@\"\n");
    fs::permissions(link, fs::perms::owner_all);
  }
  const std::string folder = "'" + dir.path().string() + "'";
  testsupport::WriteFileBytes(dir.path() / "flow.sh", "set -euo pipefail\n"
                                                      // A course that stops half-way leaves no service behind.
                                                      "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n"
                                                      "export TMPDIR=" +
                                                          folder + "\ncd " + folder + "\n" + script);
  run.code = testsupport::RunProgram({"/bin/bash", (dir.path() / "flow.sh").string()}, &run.out, &run.err);
  return run;
}

const std::map<std::string, std::string>& ReadmeFlows() {
  static const auto flows = Flows(testsupport::ReadFileBytes(fs::path(VORN_SOURCE_DIR) / "README.md"));
  return flows;
}

TEST(ReadmeFlowsTest, TheUpdateCourseWorksWhenPasted) {
  ASSERT_EQ(ReadmeFlows().count("update"), 1u) << "README.md has no update flow";
  testsupport::TempDir dir;
  FlowRun run = RunFlow(ReadmeFlows().at("update"), dir);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // What the course promises: both images written, the folders replaced, the new application started.
  for (const char* line :
       {"  the device would take it\n", "the next boot applies the update\n", "boot 1: restart requested\n",
        "  boot loader written: \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 (5 blocks)\n",
        "  OS image written: \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin, version 150401 ENG, 23 blocks from block 6, 0 "
        "bad blocks skipped\n",
        "  application folders replaced: apps\n", "boot 2: ended\n", "  program started: \\NAND\\APPS\\MelTask.exe\n",
        "ID[3] OS image\n"})
    EXPECT_TRUE(Contains(run.out, line)) << line << "\n---\n" << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(ReadmeFlowsTest, ThePowerCutCourseWorksWhenPasted) {
  ASSERT_EQ(ReadmeFlows().count("power-cut"), 1u) << "README.md has no power-cut flow";
  testsupport::TempDir dir;
  FlowRun run = RunFlow(ReadmeFlows().at("power-cut"), dir);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The sweep finds no loss, the cut lands in the OS image write, and the
  // boot after it applies the update.
  for (const char* line :
       {"no cut point loses data\n", "boot 1: power cut (nand power_cut ", "exit code 3 (3: the power was cut)\n",
        "interrupted writes  nk\n", "boot chain          the device would not start: ",
        "  OS image written: \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin, version 150401 ENG", "boot 2: ended\n",
        "  program started: \\NAND\\APPS\\MelTask.exe\n"})
    EXPECT_TRUE(Contains(run.out, line)) << line << "\n---\n" << run.out;
}

TEST(ReadmeFlowsTest, TheSecurityCourseWorksWhenPasted) {
  ASSERT_EQ(ReadmeFlows().count("security"), 1u) << "README.md has no security flow";
  testsupport::TempDir dir;
  FlowRun run = RunFlow(ReadmeFlows().at("security"), dir);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "sspd: listening on ")) << run.out;
  EXPECT_TRUE(Contains(run.out, "\nauthgate-demo: all steps succeeded\n")) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(ReadmeFlowsTest, EveryFlowRuns) {
  ASSERT_FALSE(ReadmeFlows().empty());
  for (const auto& [name, script] : ReadmeFlows()) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    FlowRun run = RunFlow(script, dir);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // A pasted course cleans up after itself: no device, image or accounts
    // file is left in the temporary folder (TMPDIR).
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "build" || name == "flow.sh") << name << " is left behind";
    }
  }
}

}  // namespace
