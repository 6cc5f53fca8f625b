// sspd under systemd: socket activation (the listening socket handed over
// as fd 3 with LISTEN_PID/LISTEN_FDS) and readiness notification
// (NOTIFY_SOCKET). Both are optional: without those variables nothing happens.
#pragma once

#include <string>

namespace sspd {

// The listening socket that the service manager passed, -1 when none was
// passed, or -1 with `error` set when what was passed is not one socket
// listening on a Unix-domain stream.
int ActivatedSocket(std::string& error);

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1") to the service
// manager when NOTIFY_SOCKET names one; true when there is none.
bool NotifyServiceManager(const std::string& state);

}  // namespace sspd
