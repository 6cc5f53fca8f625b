// A C++ program that uses an installed libauthgate through its CMake package
// (authgate::authgate). It makes an account through the account calls and
// runs the security course through the library's exports themselves (the C
// consumer takes the function table): credentials, the exchange until both
// contexts are complete, a signature and a sealed message, against the
// service behind "SSP0:" (CE_DEVICE_SSP0).
//
//   authgate_course_cxx USER < password-file
#include <authgate/authgate.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Only zero passes, so a positive informational status such as SEC_I_CONTINUE_NEEDED is reported
// as a failure too. Calls that may legitimately return it must test Continues first.
bool Check(const char* step, SECURITY_STATUS status) {
  if (status == 0) return true;
  std::fprintf(stderr, "authgate_course_cxx: %s failed with status 0x%08X\n", step, static_cast<unsigned>(status));
  return false;
}

bool Continues(SECURITY_STATUS status) { return static_cast<ULONG>(status) == SEC_I_CONTINUE_NEEDED; }

// Owns the two credentials and the two contexts of one client-server exchange within this process.
// Each flag is set only once its handle has been filled, so the destructor can clean up after an
// early return from any step of Run.
struct Course {
  CredHandle serverCred{}, clientCred{};
  CtxtHandle client{}, server{};
  bool haveServerCred = false, haveClientCred = false, haveClient = false, haveServer = false;

  // Contexts go before the credentials they were made from.
  ~Course() {
    if (haveClient) DeleteSecurityContext(&client);
    if (haveServer) DeleteSecurityContext(&server);
    if (haveClientCred) FreeCredentialsHandle(&clientCred);
    if (haveServerCred) FreeCredentialsHandle(&serverCred);
  }

  // The strings are taken by value because the identity needs writable pointers, and these copies
  // stay alive for the whole run.
  bool Run(std::u16string user, std::u16string password) {
    std::u16string package = u"NTLM", target = u"course";
    if (!Check("AcquireCredentialsHandleW (server)",
               AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr,
                                         nullptr, &serverCred, nullptr)))
      return false;
    haveServerCred = true;
    SEC_WINNT_AUTH_IDENTITY_W identity{};
    identity.User = user.data();
    // Lengths count UTF-16 units, not bytes, and leave out the terminator.
    identity.UserLength = static_cast<ULONG>(user.size());
    identity.Password = password.data();
    identity.PasswordLength = static_cast<ULONG>(password.size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    if (!Check("AcquireCredentialsHandleW (client)",
               AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr,
                                         nullptr, &clientCred, nullptr)))
      return false;
    haveClientCred = true;

    const ULONG requirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY;
    std::vector<BYTE> toServer(4096), toClient(4096);
    ULONG toServerLength = 0, toClientLength = 0, attributes = 0;
    bool clientDone = false, serverDone = false;
    // Each leg lets the client speak, then the server. NTLM's three messages take two legs:
    // negotiate and challenge in the first, authenticate and acceptance in the second. The limit
    // of 8 ends an exchange that never completes.
    for (int leg = 1; leg <= 8 && !(clientDone && serverDone); ++leg) {
      if (!clientDone) {
        SecBuffer in{toClientLength, SECBUFFER_TOKEN, toClient.data()};
        SecBufferDesc input{SECBUFFER_VERSION, 1, &in};
        // cbBuffer goes in as the capacity, 4096, and comes back as the length of the token
        // written.
        SecBuffer out{static_cast<ULONG>(toServer.size()), SECBUFFER_TOKEN, toServer.data()};
        SecBufferDesc output{SECBUFFER_VERSION, 1, &out};
        // The first call has neither a context nor a server token, so both are null; later calls
        // continue the same context with the server's reply.
        SECURITY_STATUS status = InitializeSecurityContextW(
            &clientCred, haveClient ? &client : nullptr, target.data(), requirements, 0, SECURITY_NATIVE_DREP,
            haveClient ? &input : nullptr, 0, &client, &output, &attributes, nullptr);
        if (!Continues(status) && !Check("InitializeSecurityContextW", status)) return false;
        haveClient = true;
        clientDone = status == 0;
        toServerLength = out.cbBuffer;
      }
      // An empty token is not passed on. The server also speaks when the client has just finished,
      // since the client's last token is what completes it.
      if (!serverDone && toServerLength != 0) {
        SecBuffer in{toServerLength, SECBUFFER_TOKEN, toServer.data()};
        SecBufferDesc input{SECBUFFER_VERSION, 1, &in};
        SecBuffer out{static_cast<ULONG>(toClient.size()), SECBUFFER_TOKEN, toClient.data()};
        SecBufferDesc output{SECBUFFER_VERSION, 1, &out};
        SECURITY_STATUS status =
            AcceptSecurityContext(&serverCred, haveServer ? &server : nullptr, &input, requirements,
                                  SECURITY_NATIVE_DREP, &server, &output, &attributes, nullptr);
        if (!Continues(status) && !Check("AcceptSecurityContext", status)) return false;
        haveServer = true;
        serverDone = status == 0;
        // Marks the token as consumed, so a client that is already done cannot have its old token
        // presented again in the next leg.
        toServerLength = 0;
        toClientLength = out.cbBuffer;
      }
    }
    // The status here is nonzero, so Check prints it and returns false.
    if (!clientDone || !serverDone) return Check("exchange", static_cast<SECURITY_STATUS>(SEC_I_CONTINUE_NEEDED));
    std::cout << "exchange: complete\n";

    // Sealing works in place on data; text keeps the original for the comparison after decryption.
    std::string text = "a message from a C++ program", data = text;
    std::vector<BYTE> trailer(64);
    SecBuffer buffers[2] = {{static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                            {static_cast<ULONG>(trailer.size()), SECBUFFER_TOKEN, trailer.data()}};
    SecBufferDesc message{SECBUFFER_VERSION, 2, buffers};
    ULONG qop = 0;
    // The last argument is the message sequence number: 1 for the signature, 2 for the sealed
    // message, the same on both sides.
    if (!Check("MakeSignature", MakeSignature(&client, 0, &message, 1))) return false;
    if (!Check("VerifySignature", VerifySignature(&server, &message, 1, &qop))) return false;
    std::cout << "signature: verified\n";
    // Signing may have reduced this to the signature's actual length, so the full 64 bytes are
    // offered again before sealing.
    buffers[1].cbBuffer = static_cast<ULONG>(trailer.size());
    if (!Check("EncryptMessage", EncryptMessage(&client, 0, &message, 2))) return false;
    if (!Check("DecryptMessage", DecryptMessage(&server, &message, 2, &qop))) return false;
    if (data != text) return Check("DecryptMessage (content)", static_cast<SECURITY_STATUS>(SEC_E_MESSAGE_ALTERED));
    std::cout << "sealed message: \"" << data << "\"\n";
    return true;
  }
};

// Widens byte by byte without decoding, so ASCII text maps to the same UTF-16 characters.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: authgate_course_cxx USER < password-file\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  // getline drops only the line feed, so a file with CRLF endings would otherwise leave a carriage
  // return in the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::u16string user = Wide(argv[1]), widePassword = Wide(password);
  // The account must exist before the course, which logs on with the same name and password.
  if (!NTLMSetUserInfo(user.c_str(), widePassword.c_str())) {
    std::cerr << "authgate_course_cxx: NTLMSetUserInfo failed (last error " << GetLastError() << ")\n";
    return 1;
  }
  std::cout << "NTLMSetUserInfo: ok\n";
  // The temporary Course is destroyed at the end of this statement, releasing its handles before
  // the buffers are overwritten.
  bool ok = Course().Run(user, widePassword);
  std::fill(password.begin(), password.end(), '\0');
  std::fill(widePassword.begin(), widePassword.end(), u'\0');
  if (!ok) return 1;
  std::cout << "authgate_course_cxx: all steps succeeded\n";
  return 0;
}
