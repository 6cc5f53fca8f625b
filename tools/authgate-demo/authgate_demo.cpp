// authgate-demo: loads libauthgate.so, takes its wide security function
// table and walks an application's whole course through it against the
// service behind "SSP0:" (on the host: sspd, reached through CE_DEVICE_SSP0):
// credentials for a client and a server, the exchange between a client and a
// server context until both are complete, sizes and names, a signature, a
// sealed message, the package list, and the release of every block handed
// out. Each step is printed; the first one that fails ends the program with
// its name and status.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authgate/sspi.h"
#include "byte_order.h"
#include "program_cli.h"

namespace {

// Not an error: in Exchange it means that the call succeeded and the other side must answer. Check
// treats it like any other nonzero status, so it must be sorted out before Check is called.
constexpr SECURITY_STATUS kContinueNeeded = 0x00090312;
constexpr ULONG kRequirements = 0x8 | 0x10 | 0x10000;  // sequence detection, confidentiality, integrity

const char kHelp[] =
    "Usage: authgate-demo --user NAME --password-file FILE [--domain NAME] [--socket PATH] [--library FILE]\n"
    "\n"
    "Runs the security interface of libauthgate.so from end to end against the\n"
    "security service behind \"SSP0:\": credentials for a client (NAME with\n"
    "PASSWORD, a user of the service's accounts) and a server, the exchange\n"
    "between the two contexts, their sizes and names, a signature, a sealed\n"
    "message and the package list. Prints each step.\n"
    "\n"
    "Exit codes: 0 when all steps succeed; 1 with the failing step and its status\n"
    "(SEC_E_LOGON_DENIED (0x8009030C) for a wrong user or password), for a service\n"
    "that cannot be reached, or a library that cannot be loaded (with the loader's\n"
    "reason); 2 for a usage error or a password file that cannot be read.\n"
    "\n"
    "  --password-file FILE  the password: the first line of FILE (\"-\": standard input);\n"
    "                  never on the command line, where every user of the machine can read it\n"
    "  --socket PATH   the service's socket (sets CE_DEVICE_SSP0; default: the environment)\n"
    "  --library FILE  the library to load (default: " AUTHGATE_SONAME ", found through this program's\n"
    "                  run path: the lib folder beside its bin folder)\n"
    "  -V, --version   show the version\n"
    "  -h, --help      this text (--opt=value is --opt value)\n";

// A step that failed: its name and status.
struct Failure {
  std::string step;
  SECURITY_STATUS status;
};

// Holds two credentials and two contexts, each with a flag that says whether it has to be
// released. The function table is borrowed, so the library must stay loaded as long as the object
// lives.
class Demo {
 public:
  explicit Demo(PSecurityFunctionTableW table) : t_(table) {}
  // Does nothing after a completed Run, which has already released the handles and cleared their
  // flags.
  ~Demo() { Cleanup(); }

  // Every step, then the release of every handle: true when all succeeded.
  bool Run(const std::u16string& user, const std::u16string& password, const std::u16string& domain);
  const Failure& failure() const { return failure_; }

 private:
  // Prints a step that succeeded; keeps the first one that failed.
  bool Check(const std::string& step, SECURITY_STATUS status, const std::string& detail = "") {
    // Zero alone counts as success. Later failures return false as well but do not replace the
    // first, so a release that fails during Cleanup cannot hide the step that caused the trouble.
    if (status != 0) {
      if (!failed_) failure_ = {step, status};
      failed_ = true;
      return false;
    }
    std::printf("%-40s ok%s%s\n", step.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    return true;
  }
  bool Steps(const std::u16string& user, const std::u16string& password, const std::u16string& domain);
  bool Packages();
  bool Exchange();
  bool Attributes();
  bool Messages();
  void Cleanup();

  PSecurityFunctionTableW t_;
  Failure failure_;
  bool failed_ = false;
  CredHandle clientCred_ = {}, serverCred_ = {};
  CtxtHandle client_ = {}, server_ = {};
  // Set only after a call has filled the matching handle; Cleanup goes by these flags and not by
  // the handles' contents.
  bool haveClientCred_ = false, haveServerCred_ = false, haveClient_ = false, haveServer_ = false;
};

// Accepts null, which gives an empty text, so callers may pass a name field that a failed call
// left unset. Units from 0x80 up become "?", one for each 16-bit unit.
std::string Narrow(const SEC_WCHAR* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

std::u16string Wide(const char* text) {
  std::u16string out;
  for (; *text; ++text) out += static_cast<unsigned char>(*text);
  return out;
}

bool Demo::Run(const std::u16string& user, const std::u16string& password, const std::u16string& domain) {
  // The result can be dropped because Check has recorded any failure. Cleanup runs in both cases
  // and may itself record one, so the answer is taken from `failed_` afterwards.
  Steps(user, password, domain);
  Cleanup();
  return !failed_;
}

bool Demo::Steps(const std::u16string& user, const std::u16string& password, const std::u16string& domain) {
  if (!Packages()) return false;
  // The server's credential is taken without an identity; only the client's below carries a user
  // and password.
  if (!Check("AcquireCredentialsHandleW (server)",
             t_->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_INBOUND, nullptr,
                                           nullptr, nullptr, nullptr, &serverCred_, nullptr)))
    return false;
  // From here on Cleanup has to release the handle; setting the flag before the check would
  // release one that was never acquired.
  haveServerCred_ = true;
  // The structure only points into the caller's strings, which must outlive the call. The lengths
  // count 16-bit units without the final zero: "ann" gives 3.
  SEC_WINNT_AUTH_IDENTITY_W identity = {};
  identity.User = const_cast<WCHAR*>(user.c_str());
  identity.UserLength = static_cast<ULONG>(user.size());
  // No domain is passed as null with length 0, not as a pointer to an empty text.
  identity.Domain = domain.empty() ? nullptr : const_cast<WCHAR*>(domain.c_str());
  identity.DomainLength = static_cast<ULONG>(domain.size());
  identity.Password = const_cast<WCHAR*>(password.c_str());
  identity.PasswordLength = static_cast<ULONG>(password.size());
  identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
  TimeStamp expiry = {};
  if (!Check("AcquireCredentialsHandleW (client " + Narrow(user.c_str()) + ")",
             t_->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_OUTBOUND, nullptr,
                                           &identity, nullptr, nullptr, &clientCred_, &expiry)))
    return false;
  haveClientCred_ = true;
  // The order matters: sizes, names, signatures and sealing are asked of contexts that Exchange
  // has completed. The first part that fails skips the rest.
  return Exchange() && Attributes() && Messages();
}

bool Demo::Packages() {
  ULONG count = 0;
  PSecPkgInfoW packages = nullptr;
  // Needs no credential, so it comes first in the run.
  SECURITY_STATUS status = t_->EnumerateSecurityPackagesW(&count, &packages);
  // The detail text is built even when the call failed, which is why `count` starts at 0; Check
  // then ignores it.
  if (!Check("EnumerateSecurityPackagesW", status, std::to_string(count) + " package(s)")) return false;
  for (ULONG i = 0; i < count; ++i)
    std::printf("  package %lu: %s (%s), max token %lu\n", static_cast<unsigned long>(i),
                Narrow(packages[i].Name).c_str(), Narrow(packages[i].Comment).c_str(),
                static_cast<unsigned long>(packages[i].cbMaxToken));
  // The list is given back as one block, so everything needed from its entries has to be printed
  // before this.
  if (!Check("FreeContextBuffer (package list)", t_->FreeContextBuffer(packages))) return false;
  PSecPkgInfoW info = nullptr;
  status = t_->QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(u"NTLM"), &info);
  // `info` may still be null after a failure, and the detail is worked out before Check looks at
  // the status, hence the test for null.
  if (!Check("QuerySecurityPackageInfoW (NTLM)", status, Narrow(info ? info->Comment : nullptr))) return false;
  return Check("FreeContextBuffer (package information)", t_->FreeContextBuffer(info));
}

// The NTLM flags by name, lowest bit first.
std::string FlagNames(uint32_t flags) {
  // The position in the table is the bit number, so an entry must not be added or removed without
  // keeping all 32 places; null stands for a bit without a name here.
  static const char* const names[32] = {"UNICODE",
                                        "OEM",
                                        "REQUEST_TARGET",
                                        nullptr,
                                        "SIGN",
                                        "SEAL",
                                        "DATAGRAM",
                                        "LM_KEY",
                                        nullptr,
                                        "NTLM",
                                        nullptr,
                                        "ANONYMOUS",
                                        "OEM_DOMAIN_SUPPLIED",
                                        "OEM_WORKSTATION_SUPPLIED",
                                        nullptr,
                                        "ALWAYS_SIGN",
                                        "TARGET_TYPE_DOMAIN",
                                        "TARGET_TYPE_SERVER",
                                        nullptr,
                                        "EXTENDED_SESSIONSECURITY",
                                        "IDENTIFY",
                                        nullptr,
                                        "REQUEST_NON_NT_SESSION_KEY",
                                        "TARGET_INFO",
                                        nullptr,
                                        "VERSION",
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        "128",
                                        "KEY_EXCH",
                                        "56"};
  std::string text;
  for (int bit = 0; bit < 32; ++bit) {
    // For flags 0x00000201 only bits 0 and 9 pass, which gives "UNICODE NTLM".
    if (!(flags & (1u << bit))) continue;
    if (!text.empty()) text += ' ';
    text += names[bit] ? names[bit] : "0x" + std::to_string(1u << bit);
  }
  return text;
}

// What an NTLM message carries that an application may want to see: its
// type and flags (the AUTHENTICATE's are the ones both sides use).
void PrintNtlmMessage(const BYTE* token, ULONG length) {
  static const char* const types[] = {"NEGOTIATE", "CHALLENGE", "AUTHENTICATE"};
  if (length < 16 || std::memcmp(token, "NTLMSSP", 8) != 0) return;
  const uint32_t type = LoadLe32(token + 8);
  const size_t flagsAt = type == 1 ? 12 : type == 2 ? 20 : 60;
  if (type < 1 || type > 3 || length < flagsAt + 4) return;
  const uint32_t flags = LoadLe32(token + flagsAt);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", flags);
  std::printf("  NTLM %s, flags %s: %s\n", types[type - 1], hex, FlagNames(flags).c_str());
  if (type == 3) std::printf("  negotiated flags %s: %s\n", hex, FlagNames(flags).c_str());
}

// Legs until both sides are complete: each side answers the other's last token.
bool Demo::Exchange() {
  // One buffer for each direction, used again in every leg: what one side writes is the other
  // side's input, with no copy in between.
  std::vector<BYTE> toServer(4096), toClient(4096);
  ULONG toServerLength = 0, toClientLength = 0;
  bool clientDone = false, serverDone = false;
  // An exchange of three messages takes two legs: in the first the client sends NEGOTIATE and the
  // server answers with CHALLENGE, in the second the client sends AUTHENTICATE and the server
  // completes without needing a third. The limit of 8 ends an exchange that never completes.
  for (int leg = 1; leg <= 8 && !(clientDone && serverDone); ++leg) {
    ULONG attributes = 0;
    TimeStamp expiry = {};
    const std::string n = std::to_string(leg);
    if (!clientDone) {
      // Prepared in every leg but passed on only once a client context exists; the first call has
      // nothing to answer and gets null for both the context and the input.
      SecBuffer in = {toClientLength, SECBUFFER_TOKEN, toClient.data()};
      SecBufferDesc input = {SECBUFFER_VERSION, 1, &in};
      // The length goes in as the room available and comes back as the size of the token written,
      // so it is set to the full buffer size each time.
      SecBuffer out = {static_cast<ULONG>(toServer.size()), SECBUFFER_TOKEN, toServer.data()};
      SecBufferDesc output = {SECBUFFER_VERSION, 1, &out};
      SECURITY_STATUS status = t_->InitializeSecurityContextW(
          &clientCred_, haveClient_ ? &client_ : nullptr, const_cast<SEC_WCHAR*>(u"demo/server"), kRequirements, 0,
          SECURITY_NATIVE_DREP, haveClient_ ? &input : nullptr, 0, &client_, &output, &attributes, &expiry);
      // The status is known to be nonzero here, so Check records it and returns false, which ends
      // the exchange.
      if (status != 0 && status != kContinueNeeded) return Check("InitializeSecurityContextW leg " + n, status);
      // Set even when the exchange must continue: a half-built context has to be deleted as well,
      // and the next leg must pass it back in.
      haveClient_ = true;
      clientDone = status == 0;
      toServerLength = out.cbBuffer;
      std::printf("%-40s %s, %lu-byte token\n", ("InitializeSecurityContextW leg " + n).c_str(),
                  clientDone ? "complete" : "continue", static_cast<unsigned long>(toServerLength));
      PrintNtlmMessage(toServer.data(), toServerLength);
    }
    // Runs in the same leg as the client, right after it. If the client completes without
    // producing a token, there is nothing to hand over and the server is not called.
    if (!serverDone && toServerLength != 0) {
      SecBuffer in = {toServerLength, SECBUFFER_TOKEN, toServer.data()};
      SecBufferDesc input = {SECBUFFER_VERSION, 1, &in};
      SecBuffer out = {static_cast<ULONG>(toClient.size()), SECBUFFER_TOKEN, toClient.data()};
      SecBufferDesc output = {SECBUFFER_VERSION, 1, &out};
      SECURITY_STATUS status =
          t_->AcceptSecurityContext(&serverCred_, haveServer_ ? &server_ : nullptr, &input, kRequirements,
                                    SECURITY_NATIVE_DREP, &server_, &output, &attributes, &expiry);
      if (status != 0 && status != kContinueNeeded) return Check("AcceptSecurityContext leg " + n, status);
      // As on the client's side, a context that is not complete yet already has to be released.
      haveServer_ = true;
      serverDone = status == 0;
      // Marks the token as consumed. Once the client is complete it writes no new one, and without
      // this the server would be given the same token again in the next leg.
      toServerLength = 0;
      toClientLength = out.cbBuffer;
      std::printf("%-40s %s, %lu-byte token\n", ("AcceptSecurityContext leg " + n).c_str(),
                  serverDone ? "complete" : "continue", static_cast<unsigned long>(toClientLength));
      PrintNtlmMessage(toClient.data(), toClientLength);
    }
  }
  // Neither side may stop half-way.
  if (!clientDone || !serverDone) return Check("exchange", kContinueNeeded);
  return true;
}

bool Demo::Attributes() {
  SecPkgContext_Sizes sizes = {};
  SECURITY_STATUS status = t_->QueryContextAttributesW(&client_, SECPKG_ATTR_SIZES, &sizes);
  if (!Check("QueryContextAttributesW (sizes)", status,
             "max token " + std::to_string(sizes.cbMaxToken) + ", signature " + std::to_string(sizes.cbMaxSignature) +
                 ", trailer " + std::to_string(sizes.cbSecurityTrailer)))
    return false;
  // The same queries for both contexts; the addresses of the members are used, so no handle is
  // copied.
  for (auto [side, context] : {std::pair{"client", &client_}, std::pair{"server", &server_}}) {
    SecPkgContext_NamesW names = {};
    status = t_->QueryContextAttributesW(context, SECPKG_ATTR_NAMES, &names);
    if (!Check(std::string("QueryContextAttributesW (") + side + " names)", status, Narrow(names.sUserName)))
      return false;
    // Copied out because the block is freed next and the name is printed after that.
    const std::string name = Narrow(names.sUserName);
    if (!Check(std::string("FreeContextBuffer (") + side + " names)", t_->FreeContextBuffer(names.sUserName)))
      return false;
    // The address tells which turn of the loop this is. The server's view of the name matters, as
    // it comes from the exchange and not from this program's arguments.
    if (context == &server_) std::printf("  the server saw the user %s\n", name.c_str());
  }
  SecPkgContext_SessionKey key = {};
  status = t_->QueryContextAttributesW(&client_, SECPKG_ATTR_SESSION_KEY, &key);
  // Prints only the key's length, never its bytes. The key is a block of its own and is released
  // below.
  if (!Check("QueryContextAttributesW (session key)", status, std::to_string(key.SessionKeyLength) + " bytes"))
    return false;
  return Check("FreeContextBuffer (session key)", t_->FreeContextBuffer(key.SessionKey));
}

bool Demo::Messages() {
  const char text[] = "a message from the client";
  // Leaves out the final zero, so 25 bytes are signed and sealed.
  std::vector<char> data(text, text + sizeof text - 1);
  std::vector<BYTE> trailer(64);
  // Both entries point at the vectors, so the calls work on `data` and `trailer` directly; neither
  // vector may be resized while `message` is in use.
  SecBuffer buffers[2] = {{static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                          {static_cast<ULONG>(trailer.size()), SECBUFFER_TOKEN, trailer.data()}};
  SecBufferDesc message = {SECBUFFER_VERSION, 2, buffers};
  // The last argument is the message's sequence number. The verifying side must be given the same
  // one: 1 for the signed message, 2 for the sealed one.
  SECURITY_STATUS status = t_->MakeSignature(&client_, 0, &message, 1);
  // The call stands on its own line above so that the length is read after it, when it holds the
  // signature's size instead of the 64 bytes offered.
  if (!Check("MakeSignature (client)", status, std::to_string(buffers[1].cbBuffer) + "-byte signature")) return false;
  ULONG qop = 0;
  if (!Check("VerifySignature (server)", t_->VerifySignature(&server_, &message, 1, &qop))) return false;

  // Offers the whole buffer again; otherwise the sealing call would see only the length that the
  // signature left behind.
  buffers[1].cbBuffer = static_cast<ULONG>(trailer.size());
  // Seals in place: from here until the server has decrypted it, `data` holds the sealed bytes and
  // not the text.
  status = t_->Reserved3(&client_, 0, &message, 2);  // EncryptMessage
  if (!Check("EncryptMessage (client)", status,
             std::to_string(data.size()) + " bytes sealed, " + std::to_string(buffers[1].cbBuffer) + "-byte trailer"))
    return false;
  status = t_->Reserved4(&server_, &message, 2, &qop);  // DecryptMessage
  if (!Check("DecryptMessage (server)", status, "\"" + std::string(data.begin(), data.end()) + "\"")) return false;
  // SEC_E_MESSAGE_ALTERED: what came out is not what went in.
  if (std::string(data.begin(), data.end()) != text) return Check("DecryptMessage (server)", 0x8009030F);
  return true;
}

// Deletes the contexts before the credentials they were made with. A release that fails is
// recorded when nothing failed earlier, and the remaining ones are still tried.
void Demo::Cleanup() {
  if (haveClient_) Check("DeleteSecurityContext (client)", t_->DeleteSecurityContext(&client_));
  if (haveServer_) Check("DeleteSecurityContext (server)", t_->DeleteSecurityContext(&server_));
  if (haveClientCred_) Check("FreeCredentialsHandle (client)", t_->FreeCredentialsHandle(&clientCred_));
  if (haveServerCred_) Check("FreeCredentialsHandle (server)", t_->FreeCredentialsHandle(&serverCred_));
  // Cleared whether or not the releases succeeded, so that the destructor's second call does not
  // release a handle twice.
  haveClient_ = haveServer_ = haveClientCred_ = haveServerCred_ = false;
}

int Usage(const std::string& message) { return cli::UsageError("authgate-demo", message); }

}  // namespace

int main(int rawArgc, char** rawArgv) {
  cli::Arguments arguments(rawArgc, rawArgv);  // --opt=value as --opt value
  int argc = arguments.argc();
  char** argv = arguments.argv();
  std::string user, passwordFile, domain, library, socket;
  bool haveUser = false, havePassword = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (cli::IsHelpOption(arg)) {
      std::fputs(kHelp, stdout);
      return cli::kOk;
    }
    if (cli::IsVersionOption(arg)) return cli::PrintVersion("authgate-demo");
    std::string* target = arg == "--user"            ? &user
                          : arg == "--password-file" ? &passwordFile
                          : arg == "--domain"        ? &domain
                          : arg == "--library"       ? &library
                          : arg == "--socket"        ? &socket
                                                     : nullptr;
    if (!target) return Usage("unknown argument " + arg);
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    *target = argv[++i];
    haveUser = haveUser || target == &user;
    havePassword = havePassword || target == &passwordFile;
  }
  if (!haveUser || user.empty()) return Usage("--user is required");
  if (!havePassword) return Usage("--password-file is required");
  std::string password;
  if (!cli::ReadPasswordFile(passwordFile, password)) {
    std::fprintf(stderr, "authgate-demo: cannot read the password from %s\n", passwordFile.c_str());
    return 2;
  }
  if (!socket.empty()) setenv("CE_DEVICE_SSP0", socket.c_str(), 1);
  if (library.empty()) library = AUTHGATE_SONAME;

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "authgate-demo: cannot load %s: %s\n", library.c_str(), dlerror());
    return cli::kFailure;
  }
  std::printf("%-40s ok\n", ("load " + library.substr(library.rfind('/') + 1)).c_str());
  auto init = reinterpret_cast<PSecurityFunctionTableW (*)()>(dlsym(handle, "InitSecurityInterfaceW"));
  PSecurityFunctionTableW table = init ? init() : nullptr;
  if (!table) {
    std::fprintf(stderr, "authgate-demo: step \"InitSecurityInterfaceW\" failed\n");
    return 1;
  }
  std::printf("%-40s ok: version %lu\n", "InitSecurityInterfaceW", static_cast<unsigned long>(table->dwVersion));

  bool ok;
  Failure failure;
  {
    Demo demo(table);
    ok = demo.Run(Wide(user.c_str()), Wide(password.c_str()), Wide(domain.c_str()));
    failure = demo.failure();
  }
  // The password is not kept longer than the run.
  std::fill(password.begin(), password.end(), '\0');
  if (!ok) {
    // A service that is not there fails the first step; say so rather than give its status.
    const std::string unreachable = cli::ServiceProblem();
    if (!unreachable.empty()) {
      std::fprintf(stderr, "authgate-demo: step \"%s\" failed: %s\n", failure.step.c_str(), unreachable.c_str());
      return cli::kFailure;
    }
    std::fprintf(stderr, "authgate-demo: step \"%s\" failed with %s\n", failure.step.c_str(),
                 cli::StatusText(static_cast<uint32_t>(failure.status)).c_str());
    return cli::kFailure;
  }
  std::printf("authgate-demo: all steps succeeded\n");
  return 0;
}
