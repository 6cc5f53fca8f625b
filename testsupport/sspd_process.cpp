/*
 * Launches the service as a child process with its stdout on a pipe, blocks the constructor until
 * the first output line arrives, and reaps the child in Stop, which the destructor also calls.
 */
#include "sspd_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

namespace testsupport {

SspdProcess::SspdProcess(const std::string& socket, const std::string& accounts,
                         const std::vector<std::string>& options, const std::string& stderrLog) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  // Under the build's emulator in a cross build.
  std::vector<std::string> program = {BuiltProgram("sspd"), "--socket", socket, "--accounts", accounts,
                                      "--hash-iterations",  "1000"};
  program.insert(program.end(), options.begin(), options.end());
  std::vector<std::string> command = device::ProgramCommand(program);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    if (!stderrLog.empty() && !std::freopen(stderrLog.c_str(), "w", stderr)) _exit(126);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file and
  // would hang when the child exits without printing a line.
  close(out[1]);
  // The service says when it accepts connections.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  EXPECT_EQ(line, "sspd: listening on " + socket);
}

SspdProcess::~SspdProcess() { Stop(SIGTERM); }

int SspdProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Makes a repeated Stop, such as the destructor's after an explicit one, return -1 instead of
  // signalling a pid the system may have reused.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
