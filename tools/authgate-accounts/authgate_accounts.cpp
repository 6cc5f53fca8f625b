// authgate-accounts: the account database of the security service behind
// "SSP0:", changed and read through libauthgate.so's account calls, as any
// application on the device would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authgate/authgate.h"
#include "host/host_platform.h"
#include "program_cli.h"

namespace {

const char kHelp[] = "Usage: authgate-accounts [--socket PATH] COMMAND [ARGUMENTS]\n"
                     "\n"
                     "Changes and lists the accounts of the security service behind \"SSP0:\" (sspd on\n"
                     "the host) through libauthgate.so's account calls.\n"
                     "\n"
                     "  add USER --password-file FILE   create USER or set its password: the first line\n"
                     "                                  of FILE (\"-\": standard input)\n"
                     "  delete USER                     delete USER (it leaves its groups)\n"
                     "  list                            the users, one a line\n"
                     "  groups [USER]                   every group, or the groups of USER\n"
                     "  add-group GROUP                 create GROUP\n"
                     "  add-to-group USER GROUP         make USER a member of GROUP\n"
                     "\n"
                     "  --socket PATH   the service's socket (sets CE_DEVICE_SSP0); without it,\n"
                     "                  CE_DEVICE_SSP0 from the environment\n"
                     "  -h, --help      this text (--opt=value is --opt value)\n"
                     "  -V, --version   show the version\n"
                     "\n"
                     "Exit codes: 0 done, 1 the service refused or cannot be reached, 2 usage error.\n";

// Ends the loop in PrintAll as a success; with this status the enumeration is complete, not
// failed.
constexpr DWORD kNoMoreItems = 259;
// On this status PrintAll and PrintList grow their buffer to the size the call reported and ask
// once more.
constexpr DWORD kInsufficientBuffer = 122;

int Usage(const std::string& message) { return cli::UsageError("authgate-accounts", message); }

std::u16string Wide(const std::string& text) { return host::FromUtf8(text); }
std::string Narrow(const char16_t* text) { return host::ToUtf8(text); }

// The failed call, and why.
int Failed(const char* call) {
  // Read before anything else, because the calls below could replace the thread's last error.
  const DWORD status = GetLastError();
  const std::string unreachable = cli::ServiceProblem();
  // A non-empty text says that the service cannot be reached, which explains more than the status
  // does, so it is printed in its place.
  if (!unreachable.empty())
    std::fprintf(stderr, "authgate-accounts: %s failed: %s\n", call, unreachable.c_str());
  else
    std::fprintf(stderr, "authgate-accounts: %s failed with %s\n", call, cli::StatusText(status).c_str());
  return cli::kFailure;
}

// The names of an enumeration call, one by one until there are no more.
template <typename Enumerate>
int PrintAll(const char* call, Enumerate enumerate) {
  // Asks for entry 0, then 1, and so on. With two users, indexes 0 and 1 print a line and index 2
  // fails with kNoMoreItems, which returns kOk. An empty enumeration therefore prints nothing and
  // succeeds.
  for (DWORD index = 0;; ++index) {
    std::vector<char16_t> name(64);
    DWORD count = static_cast<DWORD>(name.size());
    BOOL ok = enumerate(index, reinterpret_cast<LPWSTR>(name.data()), &count);
    // The size test keeps the call from being repeated with a buffer no larger than before. If 100
    // comes back for the 64 units offered, the name is fetched again into 100. A second failure is
    // not retried and falls through to the check below.
    if (!ok && GetLastError() == kInsufficientBuffer && count > name.size()) {
      name.resize(count);
      count = static_cast<DWORD>(name.size());
      ok = enumerate(index, reinterpret_cast<LPWSTR>(name.data()), &count);
    }
    if (!ok) return GetLastError() == kNoMoreItems ? cli::kOk : Failed(call);
    // Narrow reads up to a zero, so one is added in case the name fills the whole buffer.
    name.push_back(u'\0');
    std::printf("%s\n", Narrow(name.data()).c_str());
  }
}

// A list of names, each ending in a zero, then one more zero.
int PrintList(const char* call, BOOL (*get)(LPCWSTR, LPWSTR, LPDWORD), const std::u16string& of) {
  std::vector<char16_t> list(256);
  DWORD count = static_cast<DWORD>(list.size());
  BOOL ok = get(reinterpret_cast<LPCWSTR>(of.c_str()), reinterpret_cast<LPWSTR>(list.data()), &count);
  if (!ok && GetLastError() == kInsufficientBuffer && count > list.size()) {
    list.resize(count);
    count = static_cast<DWORD>(list.size());
    ok = get(reinterpret_cast<LPCWSTR>(of.c_str()), reinterpret_cast<LPWSTR>(list.data()), &count);
  }
  if (!ok) return Failed(call);
  // Cuts the list to the reported length, but never lets resize grow it when the count exceeds the
  // buffer.
  list.resize(std::min<size_t>(count, list.size()));
  // Guarantees a final zero, so that Narrow stays inside the list even if the call filled it
  // completely.
  list.push_back(u'\0');
  // For "ops", zero, "staff", zero, zero: prints from 0, moves to the zero at 3 and on to 4,
  // prints from there, moves to the zero at 9 and on to 10, where the empty name ends the loop. An
  // empty list prints nothing.
  for (size_t at = 0; at < list.size() && list[at] != u'\0';) {
    std::printf("%s\n", Narrow(list.data() + at).c_str());
    while (at < list.size() && list[at] != u'\0') ++at;
    ++at;
  }
  return cli::kOk;
}

// The pointer is borrowed from `text`. Passing a temporary, as in W(Wide(args[1])), works only
// because the temporary lives until the end of the full expression that contains the call; do not
// store the result.
LPCWSTR W(const std::u16string& text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }

}  // namespace

int main(int rawArgc, char** rawArgv) {
  cli::Arguments arguments(rawArgc, rawArgv);  // --opt=value as --opt value
  int argc = arguments.argc();
  char** argv = arguments.argv();
  std::vector<std::string> args;
  std::string socket, passwordFile;
  bool havePasswordFile = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (cli::IsHelpOption(arg)) {
      std::fputs(kHelp, stdout);
      return cli::kOk;
    }
    if (cli::IsVersionOption(arg)) return cli::PrintVersion("authgate-accounts");
    if (arg == "--socket" || arg == "--password-file") {
      if (i + 1 >= argc) return Usage(arg + " needs a value");
      (arg == "--socket" ? socket : passwordFile) = argv[++i];
      havePasswordFile = havePasswordFile || arg == "--password-file";
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option " + arg);
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) return Usage("a command is needed");
  if (!socket.empty()) setenv("CE_DEVICE_SSP0", socket.c_str(), 1);
  const std::string command = args[0];
  auto needs = [&](size_t n) { return args.size() == n + 1; };

  if (command == "add") {
    if (!needs(1)) return Usage("add needs USER");
    if (!havePasswordFile) return Usage("add needs --password-file FILE");
    std::string password;
    if (!cli::ReadPasswordFile(passwordFile, password)) {
      std::fprintf(stderr, "authgate-accounts: cannot read the password from %s\n", passwordFile.c_str());
      return cli::kFailure;
    }
    std::u16string wide = Wide(password);
    const BOOL ok = NTLMSetUserInfo(W(Wide(args[1])), W(wide));
    std::fill(password.begin(), password.end(), '\0');
    std::fill(wide.begin(), wide.end(), u'\0');
    return ok ? cli::kOk : Failed("NTLMSetUserInfo");
  }
  if (havePasswordFile) return Usage("--password-file belongs to add");
  if (command == "delete") {
    if (!needs(1)) return Usage("delete needs USER");
    return NTLMDeleteUser(W(Wide(args[1]))) ? cli::kOk : Failed("NTLMDeleteUser");
  }
  if (command == "list") {
    if (!needs(0)) return Usage("list takes no arguments");
    return PrintAll("NTLMEnumUser", NTLMEnumUser);
  }
  if (command == "groups") {
    if (needs(0)) return PrintAll("NTLMEnumGroups", NTLMEnumGroups);
    if (!needs(1)) return Usage("groups takes at most USER");
    return PrintList("NTLMGetGroupList", NTLMGetGroupList, Wide(args[1]));
  }
  if (command == "add-group") {
    if (!needs(1)) return Usage("add-group needs GROUP");
    return NTLMAddGroup(W(Wide(args[1]))) ? cli::kOk : Failed("NTLMAddGroup");
  }
  if (command == "add-to-group") {
    if (!needs(2)) return Usage("add-to-group needs USER GROUP");
    return NTLMAddUserToGroup(W(Wide(args[1])), W(Wide(args[2]))) ? cli::kOk : Failed("NTLMAddUserToGroup");
  }
  return Usage("unknown command " + command);
}
