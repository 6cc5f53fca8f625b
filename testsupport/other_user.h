// Attacks by another local user, tried for real: the tests run as root, and
// a forked child drops to `nobody` before it acts.
#pragma once

#include <sys/types.h>

#include <functional>

namespace testsupport {

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

bool RunningAsRoot();

// Forks a child that becomes nobody:nogroup (no supplementary groups) and
// exits with what `body` returns (125 when the drop failed). Only the child
// runs `body`; the parent gets the child's pid.
pid_t StartAsNobody(const std::function<int()>& body);
// The child's exit code (128 + signal when it was killed).
int WaitForChild(pid_t pid);
inline int RunAsNobody(const std::function<int()>& body) { return WaitForChild(StartAsNobody(body)); }

}  // namespace testsupport
