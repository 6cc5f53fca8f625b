// The command-line conventions every program shares.
#include "program_cli.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ArgumentsTest, AnEqualsSignSplitsALongOptionFromItsValue) {
  const char* raw[] = {"prog", "--jobs=4", "--svg=", "-o=x", "DIR=1", "--", "--work=keep", nullptr};
  cli::Arguments args(7, const_cast<char**>(raw));
  ASSERT_EQ(args.argc(), 9);
  const std::vector<std::string> want = {"prog", "--jobs", "4", "--svg", "", "-o=x", "DIR=1", "--", "--work=keep"};
  for (int i = 0; i < args.argc(); ++i) EXPECT_EQ(args.argv()[i], want[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(args.argv()[args.argc()], nullptr);
}

TEST(UsableCpusTest, FollowsTheAffinityTheProcessWasStartedWith) {
  // In a child, so that the test program keeps its own affinity.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
    _exit(cli::UsableCpus() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(cli::UsableCpus(), 1u);
}

}  // namespace
