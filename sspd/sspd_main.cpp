// sspd: the stand-in security service behind "SSP0:" for tests and
// development on the host. It is not a security product.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "accounts.h"
#include "ntlm_crypto.h"
#include "program_cli.h"
#include "server.h"
#include "service.h"
#include "service_manager.h"

namespace {

// It applies when --hash-iterations is absent and lies inside the 1000 to 10000000 that option
// accepts. The help text spells the same number out, so the two have to be changed together.
constexpr uint32_t kDefaultIterations = 100000;

// The adjacent literals join into one string, which main prints with fputs, so it is not read as a
// format. The limits and defaults in it are plain text: a changed range check or default in the
// code does not show up here by itself.
const char kHelp[] = "Usage: sspd --socket PATH --accounts FILE [options]\n"
                     "\n"
                     "A stand-in for the device's security service, for tests and development\n"
                     "only: it is not a security product and offers no protection of its own.\n"
                     "It listens on the Unix-domain socket PATH (point CE_DEVICE_SSP0 at it, and\n"
                     "libauthgate.so reaches it as \"SSP0:\"), answers the account calls from the\n"
                     "accounts in FILE, and rewrites FILE atomically after every change.\n"
                     "Passwords are kept as salted PBKDF2-HMAC-SHA256 hashes and as NT hashes,\n"
                     "which NTLM needs and which are password-equivalent: FILE is mode 0600, and\n"
                     "a FILE that other users may read or write is refused.\n"
                     "The function tables' calls are answered by the package NTLM: NTLMv2 with\n"
                     "extended session security, key exchange and MIC, in both roles (LM, NTLMv1\n"
                     "and anonymous logons are refused; see the README).\n"
                     "\n"
                     "  --socket PATH          the socket to listen on (not needed when the service\n"
                     "                         manager passes the listening socket)\n"
                     "  --accounts FILE        the accounts file (created on the first change); not a\n"
                     "                         folder, and not the socket's path\n"
                     "  --domain NAME          the NetBIOS domain name the CHALLENGE announces\n"
                     "                         (default SSPD; 1 to 15 letters, digits, '-', '_')\n"
                     "  --computer NAME        the NetBIOS computer name (default: this host's\n"
                     "                         name, upper case, cut to 15)\n"
                     "  --require-channel-bindings\n"
                     "                         where a server application gives channel bindings,\n"
                     "                         refuse NTLM clients that send none (by default only\n"
                     "                         clients with other bindings get SEC_E_BAD_BINDINGS)\n"
                     "  --hash-iterations N    PBKDF2 iterations for new passwords (default 100000, at least 1000)\n"
                     "  --socket-group GROUP   make the socket 0660 for GROUP, whose members may then\n"
                     "                         connect (default 0600: only this user and root)\n"
                     "  --allow-user USER      USER may connect too (repeatable): the socket's access\n"
                     "                         list gives USER read and write, and sspd does not start\n"
                     "                         when a folder on the way stops USER\n"
                     "  --allow-group GROUP    members of GROUP may connect too (repeatable), the same way\n"
                     "  --admin-group GROUP    only its members (and root, this user) change accounts\n"
                     "                         and check passwords; without it every user who may\n"
                     "                         connect may also do both\n"
                     "  --idle-timeout S       close a connection idle for S seconds (default 300)\n"
                     "  --request-timeout S    close a connection whose request or reply takes\n"
                     "                         longer than S seconds on the wire (default 10)\n"
                     "  --max-connections N    at most N connections (default 16384, kept below\n"
                     "                         the file limit); more are closed at once\n"
                     "  --max-bytes-in-flight M  request and reply bytes held at once over all\n"
                     "                         connections, in MiB (default 64); a connection\n"
                     "                         whose next bytes do not fit waits\n"
                     "  --max-handles N        credentials, and as many contexts, over all\n"
                     "                         connections (default 65536; 1024 per connection)\n"
                     "  --max-throttle-entries N  accounts whose failed password checks are\n"
                     "                         remembered or under way (default 4096); a check\n"
                     "                         that finds no room waits\n"
                     "  --user-share P         each connecting user other than root and this user\n"
                     "                         holds at most P percent (default 25) of the\n"
                     "                         connections, bytes in flight, handles and throttle\n"
                     "                         entries\n"
                     "  --busy-poll US         after a request, check for the next one for US\n"
                     "                         microseconds before sleeping, spinning a core while\n"
                     "                         calls come (default 0: off; e.g. 50)\n"
                     "  --verbose              log every connection, refused peer, refused request and\n"
                     "                         failure to standard error (failures of the service\n"
                     "                         itself are always logged)\n"
                     "  -V, --version          show the version\n"
                     "  -h, --help             this text (--opt=value is --opt value)\n"
                     "\n"
                     "The socket's folder must be private (mode 0700) or sticky; a path that is\n"
                     "not a stale socket is never replaced. The accounts file is locked\n"
                     "(FILE.lock) for the service's life: a second sspd on it does not start.\n"
                     "FILE, FILE.lock and their folder must be this user's (or root's); FILE ends\n"
                     "in a line that counts its lines and carries their SHA-256, and a file cut\n"
                     "short or changed is refused (FILE:LINE: reason).\n"
                     "Failed password checks of an account are answered progressively later.\n"
                     "\n"
                     "Prints \"sspd: listening on PATH\" once it accepts connections; ends on\n"
                     "SIGTERM or SIGINT; SIGHUP reads the accounts file again and keeps the socket\n"
                     "(a file that cannot be read leaves the accounts as they were). Under systemd\n"
                     "it takes a passed socket (socket activation) and reports readiness\n"
                     "(Type=notify); see docs/reference.md.\n"
                     "\n"
                     "Exit codes: 0 after SIGTERM or SIGINT, 1 when the accounts file cannot be\n"
                     "read or the socket cannot be made, 2 for a usage error.\n";

// A NetBIOS name as the target information carries it: upper case.
bool NetbiosName(const char* text, std::u16string& name) {
  // The name is built while it is checked, so after a false return it may hold a part of the text,
  // or all of a text that is too long. A caller must use it only after true. For example "lab-7"
  // gives "LAB-7", while "lab.7" stops at the dot and leaves "LAB" behind.
  name.clear();
  if (!text) return false;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    name += static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  // The length is tested only at the end: an empty text passes the loop untouched and is refused
  // here, as is one of 16 characters.
  return !name.empty() && name.size() <= 15;
}

// Makes a default that is sure to meet NetbiosName's rules: it takes the host name up to the first
// dot, drops characters outside letters, digits and '-', and keeps at most 15. "build_01.lan"
// becomes "build_01", then "build01", then "BUILD01".
std::u16string HostComputerName() {
  char host[256] = {};
  // The size passed is one less than the array, whose bytes start as zero, so the text is
  // terminated even if a long name is cut. A failed call gives an empty text, which ends in the
  // fallback name.
  std::string text = ::gethostname(host, sizeof host - 1) == 0 ? host : "";
  // Without a dot, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('.'));
  std::string kept;
  for (char c : text)
    if (kept.size() < 15 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      kept += c;
  std::u16string name;
  // What was kept is already valid in characters and length, so the fallback is reached only when
  // nothing was left.
  return NetbiosName(kept.c_str(), name) ? name : u"SSPD-HOST";
}

// Element 0 is the read end that main gives to the server's Run, element 1 the write end for the
// signal handler. It is global because a signal handler receives no argument of its own through
// which it could get the pipe.
int g_controlPipe[2] = {-1, -1};

// Signals become bytes on the control pipe: 'T' ends the service, 'H' reloads.
void OnSignal(int signal) {
  // Only SIGHUP maps to a reload; SIGTERM and SIGINT, the other signals main installs this for,
  // both become 'T'.
  char c = signal == SIGHUP ? 'H' : 'T';
  // A handler may call only async-signal-safe functions. write is one of them, while reading the
  // accounts or printing here is not, so that work is done in the callback main passes to Run.
  ssize_t n = ::write(g_controlPipe[1], &c, 1);
  (void)n;
}

int Usage(const std::string& message) { return cli::UsageError("sspd", message); }

int Fail(const std::string& message) {
  std::fprintf(stderr, "sspd: %s\n", message.c_str());
  return cli::kFailure;
}

// The accounts file's path is neither a folder nor the socket's path, which
// the service would replace.
std::string AccountsPathProblem(const std::string& accounts, const std::string& socket) {
  namespace fs = std::filesystem;
  // The overloads that take an error code do not throw, so a path that does not exist yet simply
  // counts as no folder. That is normal for an accounts file before its first change.
  std::error_code ec;
  if (fs::is_directory(accounts, ec)) return "--accounts " + accounts + " is a folder; give the accounts file";
  if (!socket.empty()) {
    // weakly_canonical resolves the part of a path that exists and tidies the rest, so different
    // spellings compare equal even before either file is there: "/tmp/x/../a" and "/tmp/a" are the
    // same path.
    const fs::path a = fs::weakly_canonical(accounts, ec), s = fs::weakly_canonical(socket, ec);
    // equivalent compares the files themselves and so also finds two hard links to one file, which
    // the path comparison misses. It reports an error for a missing file, hence the two exists
    // tests before it.
    if (a == s || (fs::exists(accounts, ec) && fs::exists(socket, ec) && fs::equivalent(accounts, socket, ec)))
      return "--accounts and --socket name the same path " + accounts;
  }
  return {};
}

// Reads a whole decimal text within low and high, both included. "25" is accepted for 1 to 100,
// but "25x" is not, because the parse stops before the end. A null text is refused too, so callers
// can pass on a missing option value unchecked.
bool Number(const char* text, unsigned long low, unsigned long high, unsigned long& n) {
  char* end = nullptr;
  n = text && *text ? std::strtoul(text, &end, 10) : 0;
  // The text is tested before *end because end is still null when strtoul was not called. A number
  // too large for strtoul comes back as ULONG_MAX, which is above every upper limit used in this
  // file.
  return text && *text && !*end && n >= low && n <= high;
}

// A user or group by name or number.
bool UserId(const char* text, uid_t& uid) {
  unsigned long n;
  // Digits are taken as an id first, without a lookup, so an id with no passwd entry is accepted.
  // The limit leaves out 4294967295, which is (uid_t)-1, the value that system calls use for "no
  // id".
  if (Number(text, 0, 0xFFFFFFFEul, n)) return uid = static_cast<uid_t>(n), true;
  const passwd* entry = text ? ::getpwnam(text) : nullptr;
  // getpwnam returns storage that a later call may overwrite, so the id is copied out at once. For
  // an unknown name the result is false and uid stays unset.
  return entry && (uid = entry->pw_uid, true);
}
// Works as UserId does, with the group database: number first, then name, and gid is set only when
// the result is true.
bool GroupId(const char* text, gid_t& gid) {
  unsigned long n;
  if (Number(text, 0, 0xFFFFFFFEul, n)) return gid = static_cast<gid_t>(n), true;
  const group* entry = text ? ::getgrnam(text) : nullptr;
  return entry && (gid = entry->gr_gid, true);
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
  cli::Arguments arguments(rawArgc, rawArgv);  // --opt=value as --opt value
  int argc = arguments.argc();
  char** argv = arguments.argv();
  std::string socketPath, accountsFile;
  uint32_t iterations = kDefaultIterations;
  sspd::ServerOptions options;
  sspd::NtlmNames names;
  // Set before the options are read, so that --computer replaces it.
  names.computer = HostComputerName();
  bool verbose = false;
  bool requireBindings = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the current option and moves i onto it, so the loop does not read
    // the value as an option. It must therefore be called once per option. Null means that the
    // option stood last.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    // This acts as soon as it is reached: a bad argument before --help still ends in a usage
    // error, and those after it are not looked at.
    if (cli::IsHelpOption(arg)) {
      std::fputs(kHelp, stdout);
      return cli::kOk;
    } else if (cli::IsVersionOption(arg)) {
      return cli::PrintVersion("sspd");
    } else if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--require-channel-bindings") {
      requireBindings = true;
    } else if (arg == "--socket") {
      const char* v = value("--socket");
      if (!v) return Usage("--socket needs a path");
      socketPath = v;
    } else if (arg == "--accounts") {
      const char* v = value("--accounts");
      if (!v) return Usage("--accounts needs a file");
      accountsFile = v;
    } else if (arg == "--domain" || arg == "--computer") {
      // A missing value arrives as null, which NetbiosName refuses, so it gets the same message as
      // a bad name.
      if (!NetbiosName(value(arg.c_str()), arg == "--domain" ? names.domain : names.computer))
        return Usage(arg + " needs a name of 1 to 15 letters, digits, '-' or '_'");
    } else if (arg == "--hash-iterations") {
      const char* v = value("--hash-iterations");
      char* end = nullptr;
      unsigned long n = v ? std::strtoul(v, &end, 10) : 0;
      // The null test comes first because end is set only when there was a value. An empty value
      // parses as 0 and fails the lower limit; the upper limit keeps the cast to 32 bits exact.
      if (!v || *end || n < 1000 || n > 10000000)
        return Usage("--hash-iterations needs a number from 1000 to 10000000");
      iterations = static_cast<uint32_t>(n);
    } else if (arg == "--socket-group" || arg == "--allow-group" || arg == "--admin-group") {
      gid_t gid;
      // One lookup serves three options. Repeating --allow-group adds to a list, whereas for
      // --socket-group and --admin-group the last one given counts.
      if (!GroupId(value(arg.c_str()), gid)) return Usage(arg + " needs a known group");
      if (arg == "--socket-group") options.socketGroup = gid;
      if (arg == "--allow-group") options.allowedGroups.push_back(gid);
      if (arg == "--admin-group") options.adminGroup = gid;
    } else if (arg == "--allow-user") {
      uid_t uid;
      if (!UserId(value(arg.c_str()), uid)) return Usage("--allow-user needs a known user");
      options.allowedUsers.push_back(uid);
    } else if (arg == "--idle-timeout" || arg == "--request-timeout") {
      unsigned long n;
      if (!Number(value(arg.c_str()), 1, 86400, n)) return Usage(arg + " needs seconds from 1 to 86400");
      (arg == "--idle-timeout" ? options.idleTimeout : options.requestTimeout) = std::chrono::seconds(n);
    } else if (arg == "--max-connections") {
      unsigned long n;
      if (!Number(value(arg.c_str()), 1, 1000000, n))
        return Usage("--max-connections needs a number from 1 to 1000000");
      options.maxConnections = n;
    } else if (arg == "--max-bytes-in-flight") {
      unsigned long n;
      if (!Number(value(arg.c_str()), 4, 4096, n)) return Usage("--max-bytes-in-flight needs MiB from 4 to 4096");
      // The shift turns MiB into bytes: 64 becomes 67108864. The largest value, 4096, becomes
      // 4294967296, which no longer fits in 32 bits.
      options.maxBytesInFlight = size_t{n} << 20;
    } else if (arg == "--max-handles" || arg == "--max-throttle-entries") {
      unsigned long n;
      if (!Number(value(arg.c_str()), 1, 1000000, n)) return Usage(arg + " needs a number from 1 to 1000000");
      (arg == "--max-handles" ? options.maxHandles : options.maxThrottleEntries) = n;
    } else if (arg == "--user-share") {
      unsigned long n;
      if (!Number(value(arg.c_str()), 1, 100, n)) return Usage("--user-share needs a percentage from 1 to 100");
      options.userSharePercent = static_cast<unsigned>(n);
    } else if (arg == "--busy-poll") {
      unsigned long n;
      // Unlike the other limits, 0 is allowed here, since it turns the polling off.
      if (!Number(value(arg.c_str()), 0, 10000, n)) return Usage("--busy-poll needs microseconds from 0 to 10000");
      options.busyPoll = std::chrono::microseconds(n);
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  std::string error;
  const int passedSocket = sspd::ActivatedSocket(error);
  // The error is tested before the descriptor, because -1 alone may also mean that no socket was
  // passed, which is no failure.
  if (!error.empty()) return Fail(error);
  // A path is needed only when no socket was passed. With a passed socket it may stay empty, and
  // AccountsPathProblem then checks just for a folder.
  if (socketPath.empty() && passedSocket < 0) return Usage("--socket is required");
  if (accountsFile.empty()) return Usage("--accounts is required");
  if (std::string problem = AccountsPathProblem(accountsFile, socketPath); !problem.empty()) return Usage(problem);

  if (!sspd::ntlm::LoadCryptoProviders(&error)) return Fail(error);
  // Declared before the service, which keeps a reference to it: locals are destroyed in reverse
  // order, so the accounts outlive the service.
  sspd::AccountDatabase accounts(accountsFile, iterations);
  if (!accounts.Load(error)) return Fail(error);
  for (const std::string& notice : accounts.TakeNotices()) std::fprintf(stderr, "sspd: %s\n", notice.c_str());
  // The pipe has to exist before the handlers are installed, or an early signal would be written
  // to descriptor -1 and lost.
  if (::pipe2(g_controlPipe, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  // The empty braces zero the structure: no extra signals are blocked and SA_RESTART is not set,
  // so a blocking call that a signal interrupts can return with EINTR.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // Without this, writing to a peer that has closed its socket would end the whole process; now
  // the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  sspd::Service service(accounts, names);
  service.package().RequireChannelBindings(requireBindings);
  sspd::Server server(service, socketPath, options);
  server.SetVerbose(verbose);
  // A passed socket goes before --socket: when both are there, it is adopted and Listen is not
  // called.
  if (passedSocket >= 0 ? !server.Adopt(passedSocket, error) : !server.Listen(error)) return Fail(error);
  std::printf("sspd: listening on %s\n", passedSocket >= 0 && socketPath.empty()
                                             ? "the socket passed by the service manager"
                                             : socketPath.c_str());
  // Output to a pipe or file is buffered in full, so without the flush a program waiting for this
  // line might not see it while the service runs.
  std::fflush(stdout);
  // Sent only after Adopt or Listen succeeded, so units ordered after this one do not start before
  // the socket is there. The result is ignored: a failed notification does not stop the service.
  sspd::NotifyServiceManager("READY=1");
  server.Run(g_controlPipe[0], [&](char c) {
    // 'T' gives false and goes on to the shutdown below; a reload returns true whether or not the
    // file could be read.
    if (c != 'H') return false;
    sspd::NotifyServiceManager("RELOADING=1");
    std::string why;
    // Loads into the same object that the service refers to, so the service, its package and the
    // socket need not be made again.
    if (accounts.Load(why)) {
      std::fprintf(stderr, "sspd: SIGHUP: read %s again\n", accountsFile.c_str());
      for (const std::string& notice : accounts.TakeNotices()) std::fprintf(stderr, "sspd: %s\n", notice.c_str());
    } else
      std::fprintf(stderr, "sspd: SIGHUP: %s; the accounts stay as they were\n", why.c_str());
    // Follows both outcomes, because the service manager regards the service as reloading until
    // READY=1 arrives, and after a failed load it goes on serving too.
    sspd::NotifyServiceManager("READY=1");
    return true;
  });
  sspd::NotifyServiceManager("STOPPING=1");
  return cli::kOk;
}
