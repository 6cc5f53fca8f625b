// sspd: the stand-in security service behind "SSP0:" for tests and
// development on the host. It is not a security product.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounts.h"
#include "server.h"
#include "service.h"

namespace {

constexpr uint32_t kDefaultIterations = 100000;

const char kHelp[] = "Usage: sspd --socket PATH --accounts FILE [options]\n"
                     "\n"
                     "A stand-in for the device's security service, for tests and development\n"
                     "only: it is not a security product and offers no protection of its own.\n"
                     "It listens on the Unix-domain socket PATH (point CE_DEVICE_SSP0 at it, and\n"
                     "libauthgate.so reaches it as \"SSP0:\"), answers the account calls from the\n"
                     "accounts in FILE, and rewrites FILE atomically after every change.\n"
                     "Passwords are kept only as salted PBKDF2-HMAC-SHA256 hashes.\n"
                     "The function tables' calls are answered by a stand-in package named NTLM\n"
                     "that is not NTLM: a challenge-response over the accounts file, with\n"
                     "signatures and sealing from OpenSSL's primitives (see the README).\n"
                     "\n"
                     "  --socket PATH          the socket to listen on\n"
                     "  --accounts FILE        the accounts file (created on the first change)\n"
                     "  --hash-iterations N    PBKDF2 iterations for new passwords (default 100000, at least 1000)\n"
                     "  --socket-group GROUP   make the socket 0660 for GROUP (default 0600: only this user)\n"
                     "  --allow-user USER      may connect too (repeatable; root and this user always may)\n"
                     "  --allow-group GROUP    its members may connect too (repeatable)\n"
                     "  --admin-group GROUP    only its members (and root, this user) change accounts\n"
                     "                         and check passwords\n"
                     "  --idle-timeout S       close a connection idle for S seconds (default 300)\n"
                     "  --request-timeout S    close a connection whose request or reply takes\n"
                     "                         longer than S seconds on the wire (default 10)\n"
                     "  --max-connections N    at most N connections (default 16384, kept below\n"
                     "                         the file limit); more are closed at once\n"
                     "  --help                 this text\n"
                     "\n"
                     "The socket's folder must be private (mode 0700) or sticky; a path that is\n"
                     "not a stale socket is never replaced. The accounts file is locked\n"
                     "(FILE.lock) for the service's life: a second sspd on it does not start.\n"
                     "Failed password checks are answered progressively later.\n"
                     "\n"
                     "Prints \"sspd: listening on PATH\" once it accepts connections; ends on\n"
                     "SIGTERM or SIGINT.\n";

int g_stopPipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 0;
  ssize_t n = ::write(g_stopPipe[1], &c, 1);
  (void)n;
}

int Usage(const char* message) {
  std::fprintf(stderr, "sspd: %s\n(see sspd --help)\n", message);
  return 2;
}

bool Number(const char* text, unsigned long low, unsigned long high, unsigned long& n) {
  char* end = nullptr;
  n = text && *text ? std::strtoul(text, &end, 10) : 0;
  return text && *text && !*end && n >= low && n <= high;
}

// A user or group by name or number.
bool UserId(const char* text, uid_t& uid) {
  unsigned long n;
  if (Number(text, 0, 0xFFFFFFFEul, n)) return uid = static_cast<uid_t>(n), true;
  const passwd* entry = text ? ::getpwnam(text) : nullptr;
  return entry && (uid = entry->pw_uid, true);
}
bool GroupId(const char* text, gid_t& gid) {
  unsigned long n;
  if (Number(text, 0, 0xFFFFFFFEul, n)) return gid = static_cast<gid_t>(n), true;
  const group* entry = text ? ::getgrnam(text) : nullptr;
  return entry && (gid = entry->gr_gid, true);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, accountsFile;
  uint32_t iterations = kDefaultIterations;
  sspd::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--socket") {
      const char* v = value("--socket");
      if (!v) return Usage("--socket needs a path");
      socketPath = v;
    } else if (arg == "--accounts") {
      const char* v = value("--accounts");
      if (!v) return Usage("--accounts needs a file");
      accountsFile = v;
    } else if (arg == "--hash-iterations") {
      const char* v = value("--hash-iterations");
      char* end = nullptr;
      unsigned long n = v ? std::strtoul(v, &end, 10) : 0;
      if (!v || *end || n < 1000 || n > 10000000)
        return Usage("--hash-iterations needs a number from 1000 to 10000000");
      iterations = static_cast<uint32_t>(n);
    } else if (arg == "--socket-group" || arg == "--allow-group" || arg == "--admin-group") {
      gid_t gid;
      if (!GroupId(value(arg.c_str()), gid)) return Usage((arg + " needs a known group").c_str());
      if (arg == "--socket-group") options.socketGroup = gid;
      if (arg == "--allow-group") options.allowedGroups.push_back(gid);
      if (arg == "--admin-group") options.adminGroup = gid;
    } else if (arg == "--allow-user") {
      uid_t uid;
      if (!UserId(value(arg.c_str()), uid)) return Usage("--allow-user needs a known user");
      options.allowedUsers.push_back(uid);
    } else if (arg == "--idle-timeout" || arg == "--request-timeout") {
      unsigned long n;
      if (!Number(value(arg.c_str()), 1, 86400, n)) return Usage((arg + " needs seconds from 1 to 86400").c_str());
      (arg == "--idle-timeout" ? options.idleTimeout : options.requestTimeout) = std::chrono::seconds(n);
    } else if (arg == "--max-connections") {
      unsigned long n;
      if (!Number(value(arg.c_str()), 1, 1000000, n))
        return Usage("--max-connections needs a number from 1 to 1000000");
      options.maxConnections = n;
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  if (socketPath.empty()) return Usage("--socket is required");
  if (accountsFile.empty()) return Usage("--accounts is required");

  sspd::AccountDatabase accounts(accountsFile, iterations);
  std::string error;
  if (!accounts.Load(error)) {
    std::fprintf(stderr, "sspd: %s\n", error.c_str());
    return 2;
  }
  if (::pipe(g_stopPipe) != 0) {
    std::perror("sspd: pipe");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sspd::Service service(accounts);
  sspd::Server server(service, socketPath, options);
  if (!server.Listen(error)) {
    std::fprintf(stderr, "sspd: %s\n", error.c_str());
    return 2;
  }
  std::printf("sspd: listening on %s\n", socketPath.c_str());
  std::fflush(stdout);
  server.Run(g_stopPipe[0]);
  return 0;
}
