#include "program_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

// The test program itself is a program of the build: running it again must
// work in a cross build too, where the host kernel cannot start it alone.
TEST(ProgramRunnerTest, RunsAProgramOfTheBuild) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({self, "--gtest_list_tests", "--gtest_filter=ProgramRunnerTest.*"}, &out), 0);
  EXPECT_NE(out.find("RunsAProgramOfTheBuild"), std::string::npos) << out;

  std::vector<std::string> command = device::ProgramCommand({self, "--help"});
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command[command.size() - 2], self);
  EXPECT_EQ(command.back(), "--help");
}

// Host programs, scripts and missing files go to exec as they are.
TEST(ProgramRunnerTest, LeavesEverythingElseAlone) {
  testsupport::TempDir dir;
  testsupport::WriteFileBytes(dir.path() / "script", "#!/bin/sh\nexit 5\n");
  std::filesystem::permissions(dir.path() / "script", std::filesystem::perms::owner_all);
  const std::vector<std::string> cases[] = {
      {"/bin/sh", "-c", "exit 3"},
      {(dir.path() / "script").string()},
      {(dir.path() / "missing").string(), "x"},
      {},
  };
  for (const auto& argv : cases) EXPECT_EQ(device::ProgramCommand(argv), argv) << (argv.empty() ? "" : argv[0]);

  EXPECT_EQ(testsupport::RunProgram({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(testsupport::RunProgram({(dir.path() / "script").string()}), 5);
  EXPECT_EQ(testsupport::RunProgram({(dir.path() / "missing").string()}), 127);
}

}  // namespace
