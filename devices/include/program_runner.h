// Starting a program built by this project from another process: vornsim
// starts vornshell, the whole-program tests start both. In a cross build the
// programs are the target's and the host kernel cannot run them itself (no
// binfmt_misc in a sandbox), so the build's emulator goes in front.
#pragma once

#include <string>
#include <vector>

namespace device {

// The command line that runs `argv`: unchanged in a native build, or for a
// program that is not one of the target's (a host tool, a script); with the
// build's emulator and its arguments first when argv[0] is a target program.
// Build it before fork(): it reads files and allocates.
std::vector<std::string> ProgramCommand(const std::vector<std::string>& argv);

}  // namespace device
