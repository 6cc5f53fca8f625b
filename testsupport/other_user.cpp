/*
 * Runs a callback in a forked child stripped of root and folds the child's wait status into one
 * number.
 */
#include "other_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace testsupport {

bool RunningAsRoot() { return ::geteuid() == 0; }

pid_t StartAsNobody(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The uid goes last, because setgroups and setresgid need the privilege that setresuid gives up.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
      ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0 || ::geteuid() != kNobodyUid)
    ::_exit(125);
  ::_exit(body());
}

int WaitForChild(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
