// The NTLM package as applications reach it: through libauthgate's
// function tables and an in-process "SSP0:" that hands every request to
// sspd's service. The library's encoder meets sspd's decoder on every call.
#include "ntlm_package.h"

#include <set>

#include "authgate.h"
#include "byte_order.h"
#include "host/authgate_fixture.h"
#include "ntlm_messages.h"
#include "service.h"
#include "status.h"

namespace sspd {
namespace {

using authgate_test::SspTestDriver;

// Sequence detection, confidentiality and integrity: all served by the package.
constexpr DWORD kIsc = 0x8 | 0x10 | 0x10000;

// Fixture that joins both ends in one process. A call through w_ becomes a request buffer, the
// registered driver passes it to service_.Handle, and the library reads its answer from the same
// buffer. Client and server credentials therefore live in one service and one package, which is
// why the tests can count what is left over on service_.package().
class NtlmTest : public authgate_test::AuthgateTest {
 protected:
  void SetUp() override {
    AuthgateTest::SetUp();
    // The users are added after service_ was built from accounts_, so the service has to look
    // accounts up at logon time and not from a snapshot taken at construction.
    accounts_.SetUser(u"ann", u"s3cret");
    // std::nullopt makes an account without a password, which is not the same as an account whose
    // password is empty. The denial test logs on to it with an empty string and must be refused.
    accounts_.SetUser(u"nopass", std::nullopt);
    driver_ = SspTestDriver::Register([this](BYTE* buffer, DWORD size) {
      uint32_t status = service_.Handle(0x6F0, std::span<uint8_t>(buffer, size));
      // Copied after Handle has run, so this is the reply and not the request. The size is passed
      // explicitly because the bytes are binary and may contain zeros.
      replies_.emplace_back(reinterpret_cast<char*>(buffer), size);
      return status;
    });
    w_ = InitSecurityInterfaceW();
    ASSERT_NE(w_, nullptr);
  }

  // Builds a Unicode identity and acquires an outbound credential with it. Lengths count
  // characters without the terminator. The user must not be null, while a null domain or password
  // is passed on with length 0. On success the caller owns cred and releases it with
  // FreeCredentialsHandle.
  DWORD AcquireClient(const char16_t* user, const char16_t* password, CredHandle& cred,
                      const char16_t* domain = nullptr) {
    SEC_WINNT_AUTH_IDENTITY_W id = {};
    id.User = const_cast<WCHAR*>(user);
    id.UserLength = static_cast<ULONG>(std::char_traits<char16_t>::length(user));
    id.Domain = const_cast<WCHAR*>(domain);
    // The null test comes first because char_traits::length reads through its pointer.
    id.DomainLength = domain ? static_cast<ULONG>(std::char_traits<char16_t>::length(domain)) : 0;
    id.Password = const_cast<WCHAR*>(password);
    id.PasswordLength = password ? static_cast<ULONG>(std::char_traits<char16_t>::length(password)) : 0;
    id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    return static_cast<DWORD>(w_->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"),
                                                            SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr, nullptr, &cred,
                                                            nullptr));
  }
  // An inbound credential carries no identity. The principal "svc" is later reported as the server
  // context's client specified target, and the lower-case package name shows that the lookup
  // ignores case.
  DWORD AcquireServer(CredHandle& cred) {
    return static_cast<DWORD>(w_->AcquireCredentialsHandleW(const_cast<SEC_WCHAR*>(u"svc"),
                                                            const_cast<SEC_WCHAR*>(u"ntlm"), SECPKG_CRED_INBOUND,
                                                            nullptr, nullptr, nullptr, nullptr, &cred, nullptr));
  }

  // One token through a descriptor of one token buffer.
  struct Token {
    // The descriptor points at buffer and buffer points at bytes, both inside the same object. A
    // copied Token would still refer to the original's storage, so tokens are passed by reference
    // or through their desc.
    BYTE bytes[NtlmPackage::kMaxToken] = {};
    SecBuffer buffer = {sizeof bytes, SECBUFFER_TOKEN, bytes};
    SecBufferDesc desc = {SECBUFFER_VERSION, 1, &buffer};
    // cbBuffer works both ways: it is the room offered before a call and the token's length after
    // it. Reset offers the full room again before the token is reused for output. The old bytes
    // are not cleared.
    void Reset() { buffer = {sizeof bytes, SECBUFFER_TOKEN, bytes}; }
  };

  // Runs the exchange; returns the first status that is neither 0 nor
  // "continue", or 0 when both sides are complete.
  DWORD Exchange(CredHandle& client, CredHandle& server, CtxtHandle& c, CtxtHandle& s) {
    // Two tokens serve four legs. Each one is output of one side and then input of the other, so
    // its length is left alone in between and reset only before it is written again.
    Token toServer, toClient;
    ULONG attributes = 0;
    TimeStamp expiry = {};
    DWORD status =
        w_->InitializeSecurityContextW(&client, nullptr, const_cast<SEC_WCHAR*>(u"host/peer"), kIsc, 0,
                                       SECURITY_NATIVE_DREP, nullptr, 0, &c, &toServer.desc, &attributes, &expiry);
    if (status != sec::kContinueNeeded) return status;
    // The client is granted exactly what it asked for, with no bit added or lost.
    EXPECT_EQ(attributes, kIsc);
    status = w_->AcceptSecurityContext(&server, nullptr, &toServer.desc, kIsc, SECURITY_NATIVE_DREP, &s, &toClient.desc,
                                       &attributes, &expiry);
    if (status != sec::kContinueNeeded) return status;
    // cbBuffer still holds the length of the NEGOTIATE message. Without the reset the longer
    // AUTHENTICATE message would be offered only that much room.
    toServer.Reset();
    status = w_->InitializeSecurityContextW(&client, &c, nullptr, kIsc, 0, SECURITY_NATIVE_DREP, &toClient.desc, 0, &c,
                                            &toServer.desc, &attributes, &expiry);
    if (status != 0) return status;
    // Besides offering room, this sets the length to kMaxToken, so the zero expected after the
    // last leg must have been written by the call and cannot be a leftover.
    toClient.Reset();
    status = w_->AcceptSecurityContext(&server, &s, &toServer.desc, kIsc, SECURITY_NATIVE_DREP, &s, &toClient.desc,
                                       &attributes, &expiry);
    EXPECT_EQ(toClient.buffer.cbBuffer, 0u);  // nothing more to send
    return status;
  }

  // Declared before service_, because members are built in declaration order and service_ is
  // constructed from it. Destruction runs the other way, so the accounts outlive the service.
  AccountDatabase accounts_{"", 1000};
  Service service_{accounts_};
  std::shared_ptr<SspTestDriver> driver_;
  // One entry for each request the driver handled, in order; back() is the reply to the latest
  // call.
  std::vector<std::string> replies_;
  PSecurityFunctionTableW w_ = nullptr;
};

// Reads an attribute whose result is a single string. The names structure is used for the other
// text attributes too, since each of them fills in one string pointer. The text is copied before
// the library's block is freed, so callers own nothing. "<failed>" marks a refused query or a null
// pointer and stays distinct from a string that is merely empty.
std::u16string TextAttribute(PSecurityFunctionTableW w, CtxtHandle& context, ULONG attribute) {
  SecPkgContext_NamesW names = {};
  SECURITY_STATUS status = w->QueryContextAttributesW(&context, attribute, &names);
  if (status != 0 || !names.sUserName) return u"<failed>";
  std::u16string text(names.sUserName);
  w->FreeContextBuffer(names.sUserName);
  return text;
}

TEST_F(NtlmTest, ClientAndServerCompleteTheExchangeAndShareAKey) {
  CredHandle client, server;
  // The account is stored as "ann"; logging on as "ANN" shows that user names match without regard
  // to case.
  ASSERT_EQ(AcquireClient(u"ANN", u"s3cret", client), 0u);
  ASSERT_EQ(AcquireServer(server), 0u);
  EXPECT_NE(client.dwLower, server.dwLower);
  CtxtHandle c = {}, s = {};
  ASSERT_EQ(Exchange(client, server, c, s), 0u);

  // Names: the client's as it gave it, the server's as the accounts file has
  // it, in the service's domain.
  EXPECT_EQ(TextAttribute(w_, c, SECPKG_ATTR_NAMES), u"ANN");
  EXPECT_EQ(TextAttribute(w_, s, SECPKG_ATTR_NAMES), u"SSPD\\ann");
  EXPECT_EQ(TextAttribute(w_, c, SECPKG_ATTR_CLIENT_SPECIFIED_TARGET), u"host/peer");
  // A server has no target of its own to name, so it reports the principal its credential was
  // acquired for in AcquireServer.
  EXPECT_EQ(TextAttribute(w_, s, SECPKG_ATTR_CLIENT_SPECIFIED_TARGET), u"svc");
  // On the client this attribute gives the domain from the identity. None was given here, so it is
  // empty and not a failure; the narrow test passes "LAB" and reads "LAB" back.
  EXPECT_EQ(TextAttribute(w_, c, SECPKG_ATTR_LAST_CLIENT_TOKEN_STATUS), u"");

  SecPkgContext_SessionKey clientKey = {}, serverKey = {};
  ASSERT_EQ(w_->QueryContextAttributesW(&c, SECPKG_ATTR_SESSION_KEY, &clientKey), 0);
  ASSERT_EQ(w_->QueryContextAttributesW(&s, SECPKG_ATTR_SESSION_KEY, &serverKey), 0);
  // The lengths are asserted before the comparison, because memcmp reads 16 bytes from both
  // blocks.
  ASSERT_EQ(clientKey.SessionKeyLength, 16u);
  ASSERT_EQ(serverKey.SessionKeyLength, 16u);
  EXPECT_EQ(memcmp(clientKey.SessionKey, serverKey.SessionKey, 16), 0);
  w_->FreeContextBuffer(clientKey.SessionKey);
  w_->FreeContextBuffer(serverKey.SessionKey);

  SecPkgContext_Sizes sizes = {};
  ASSERT_EQ(w_->QueryContextAttributesW(&c, SECPKG_ATTR_SIZES, &sizes), 0);
  EXPECT_EQ(sizes.cbMaxToken, NtlmPackage::kMaxToken);
  EXPECT_EQ(sizes.cbMaxSignature, 16u);
  EXPECT_EQ(sizes.cbSecurityTrailer, 16u);

  EXPECT_EQ(w_->DeleteSecurityContext(&c), 0);
  EXPECT_EQ(w_->DeleteSecurityContext(&s), 0);
  // A handle dies with its first delete. The second one must be refused and must not disturb the
  // counts checked below.
  EXPECT_EQ(static_cast<DWORD>(w_->DeleteSecurityContext(&s)), sec::kInvalidHandle);
  EXPECT_EQ(w_->FreeCredentialsHandle(&client), 0);
  EXPECT_EQ(w_->FreeCredentialsHandle(&server), 0);
  EXPECT_EQ(static_cast<DWORD>(w_->FreeCredentialsHandle(&server)), sec::kInvalidHandle);
  // Both counts reach zero only if each context and credential of either side was really removed
  // from the package, not just refused afterwards.
  EXPECT_EQ(service_.package().LiveContexts(), 0u);
  EXPECT_EQ(service_.package().LiveCredentials(), 0u);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);  // the channel object only
}

TEST_F(NtlmTest, AWrongPasswordAnUnknownUserOrNoPasswordIsDeniedAtTheLastLeg) {
  struct Case {
    const char16_t* user;
    const char16_t* password;
  };
  // Three different causes with one outcome: a wrong password, a user that does not exist, and an
  // account that has no password. The last shows that an empty password does not open such an
  // account.
  for (const Case& k : {Case{u"ann", u"wrong"}, Case{u"bob", u"s3cret"}, Case{u"nopass", u""}}) {
    CredHandle client, server;
    ASSERT_EQ(AcquireClient(k.user, k.password, client), 0u);
    ASSERT_EQ(AcquireServer(server), 0u);
    CtxtHandle c = {}, s = {};
    // The client cannot know that its password is wrong, so its own legs succeed. Only the server,
    // checking the AUTHENTICATE message, refuses. Exchange also checks here that a refusal sends
    // no token back.
    EXPECT_EQ(Exchange(client, server, c, s), sec::kLogonDenied);
    // A denied context serves nothing.
    SecPkgContext_Sizes sizes;
    // The name query fails because no logon was completed, while the sizes query below still
    // succeeds. The refused leg therefore leaves the context in place, and the caller has to
    // delete it.
    EXPECT_EQ(TextAttribute(w_, s, SECPKG_ATTR_NAMES), u"<failed>");
    EXPECT_EQ(w_->QueryContextAttributesW(&s, SECPKG_ATTR_SIZES, &sizes), 0);  // the handle is still valid
    EXPECT_EQ(w_->DeleteSecurityContext(&s), 0);
    EXPECT_EQ(w_->DeleteSecurityContext(&c), 0);
    w_->FreeCredentialsHandle(&client);
    w_->FreeCredentialsHandle(&server);
  }
}

// The password leaves the library only inside the request, and the service
// clears it from its reply.
TEST_F(NtlmTest, ThePasswordDoesNotTravelBack) {
  CredHandle client;
  ASSERT_EQ(AcquireClient(u"ann", u"s3cret", client), 0u);
  // Six UTF-16 characters of two bytes each make 12 bytes. The terminator is left out because the
  // identity's length does not count it.
  const std::string password(reinterpret_cast<const char*>(u"s3cret"), 12);
  // This check gives the next one its meaning: the password really was in the request in this byte
  // form, so its absence from the reply means it was removed.
  EXPECT_NE(driver_->LastRequest().find(password), std::string::npos);
  EXPECT_EQ(replies_.back().find(password), std::string::npos);
}

// Starts each test with a finished exchange between "ann" and the server, and with no message
// signed or sealed yet. Both directions therefore begin at message number 0, which the sequence
// checks rely on.
class ConnectedTest : public NtlmTest {
 protected:
  void SetUp() override {
    NtlmTest::SetUp();
    ASSERT_EQ(AcquireClient(u"ann", u"s3cret", client_), 0u);
    ASSERT_EQ(AcquireServer(server_), 0u);
    ASSERT_EQ(Exchange(client_, server_, c_, s_), 0u);
  }
  CredHandle client_, server_;
  CtxtHandle c_ = {}, s_ = {};
};

// A message of a data buffer and a token buffer, as the signing and sealing calls take it. The
// descriptor and both buffers point into the object itself, so after a plain copy the three
// pointers still lead to the source and have to be redirected. The trailer is twice the size of a
// signature, which makes it visible that a call shortens its length to 16.
struct Message {
  char data[32];
  BYTE trailer[32] = {};
  SecBuffer buffers[2];
  SecBufferDesc desc = {SECBUFFER_VERSION, 2, buffers};
  explicit Message(const char* text) {
    memset(data, 0, sizeof data);
    // At most 31 characters are copied into the cleared array, so the text stays terminated and
    // can be read back as a C string.
    strncpy(data, text, sizeof data - 1);
    // The length leaves out the terminator: "hello server" is passed as 12 bytes, and the zero
    // after it is neither signed nor sealed.
    buffers[0] = {static_cast<ULONG>(strlen(data)), SECBUFFER_DATA, data};
    buffers[1] = {sizeof trailer, SECBUFFER_TOKEN, trailer};
  }
};

// Each direction counts its own messages; the caller's sequence number is
// not used by a connection context.
TEST_F(ConnectedTest, SignaturesVerifyOnlyForTheSameBytesInOrderAndDirection) {
  Message m("hello server");
  // The caller passes sequence number 7, yet the signature is expected to carry 0, the context's
  // own count.
  ASSERT_EQ(w_->MakeSignature(&c_, 0, &m.desc, 7), 0);
  EXPECT_EQ(m.buffers[1].cbBuffer, 16u);
  EXPECT_EQ(std::string(m.data), "hello server");
  EXPECT_EQ(m.trailer[0], 1);   // version 1
  // The last four bytes of the 16-byte signature hold the message number in little-endian order.
  EXPECT_EQ(m.trailer[12], 0);  // the client's first message
  // Taken before m is altered. The next three lines lead the copy to its own arrays; without them
  // it would verify the changed bytes of m.
  Message kept = m;
  kept.buffers[0].pvBuffer = kept.data;
  kept.buffers[1].pvBuffer = kept.trailer;
  kept.desc.pBuffers = kept.buffers;
  EXPECT_EQ(static_cast<DWORD>(w_->VerifySignature(&c_, &m.desc, 0, nullptr)), sec::kMessageAltered);  // own direction
  m.data[0] = 'j';
  // A value no call should return, so that the 0 expected after the successful check proves the
  // quality of protection was written.
  ULONG qop = 99;
  EXPECT_EQ(static_cast<DWORD>(w_->VerifySignature(&s_, &m.desc, 0, &qop)), sec::kMessageAltered);
  EXPECT_EQ(w_->VerifySignature(&s_, &kept.desc, 0, &qop), 0);  // a refused message did not move the stream
  EXPECT_EQ(qop, 0u);
  // The server has moved on to message 1, and this signature still says 0. The signature itself is
  // good, hence a sequence error and not an altered message.
  EXPECT_EQ(static_cast<DWORD>(w_->VerifySignature(&s_, &kept.desc, 0, &qop)), sec::kOutOfSequence);  // replayed

  // The second and third messages, the third arriving first.
  Message second("two"), third("three");
  // These become messages 1 and 2 of the client's direction; number 0 was used by the first
  // signature.
  ASSERT_EQ(w_->MakeSignature(&c_, 0, &second.desc, 0), 0);
  ASSERT_EQ(w_->MakeSignature(&c_, 0, &third.desc, 0), 0);
  // The server expects message 1 and is shown message 2. It refuses without moving its count, so
  // both messages still verify below once they arrive in order.
  EXPECT_EQ(static_cast<DWORD>(w_->VerifySignature(&s_, &third.desc, 0, &qop)), sec::kOutOfSequence);
  EXPECT_EQ(w_->VerifySignature(&s_, &second.desc, 0, &qop), 0);
  EXPECT_EQ(w_->VerifySignature(&s_, &third.desc, 0, &qop), 0);

  EXPECT_EQ(static_cast<DWORD>(w_->MakeSignature(&c_, 1, &m.desc, 7)), sec::kQopNotSupported);
  // Too small for a signature.
  Message small("x");
  // One byte less than the 16 a signature needs, to test the exact limit.
  small.buffers[1].cbBuffer = 15;
  EXPECT_EQ(static_cast<DWORD>(w_->MakeSignature(&c_, 0, &small.desc, 0)), sec::kBufferTooSmall);
}

TEST_F(ConnectedTest, SealedMessagesComeBackOnlyWhenUntouchedAndOnce) {
  Message m("attack at dawn");
  // Reserved3 is the table slot of EncryptMessage and Reserved4 that of DecryptMessage. The server
  // seals here, so the direction is the opposite of the signature test. Sealing works in place and
  // keeps the length of the data.
  ASSERT_EQ(w_->Reserved3(&s_, 0, &m.desc, 3), 0);
  EXPECT_EQ(m.buffers[1].cbBuffer, 16u);
  EXPECT_NE(std::string(m.data), "attack at dawn");
  // The whole array is kept with its size, since sealed bytes may contain a zero that would cut a
  // C string short.
  const std::string sealed(m.data, sizeof m.data);

  // A changed byte of the message or of its signature: refused, the caller keeps the sealed bytes.
  auto copy = [](const Message& from) {
    Message to = from;
    to.buffers[0].pvBuffer = to.data;
    to.buffers[1].pvBuffer = to.trailer;
    to.desc.pBuffers = to.buffers;
    return to;
  };
  Message tampered = copy(m);
  tampered.data[2] ^= 1;
  ULONG qop = 5;
  EXPECT_EQ(static_cast<DWORD>(w_->Reserved4(&c_, &tampered.desc, 3, &qop)), sec::kMessageAltered);
  // Undoes the first change, so that the next refusal is caused by the signature byte alone.
  tampered.data[2] ^= 1;
  tampered.trailer[5] ^= 0x80;
  EXPECT_EQ(static_cast<DWORD>(w_->Reserved4(&c_, &tampered.desc, 3, &qop)), sec::kMessageAltered);
  // Data is decrypted in place, so a refused message has to leave the buffer as it was. The
  // flipped bit was put back above, which makes the array equal to the sealed bytes again.
  EXPECT_EQ(std::string(tampered.data, sizeof tampered.data), sealed);
  // The 5 set before the calls is still there: a refused message reports no quality of protection.
  EXPECT_EQ(qop, 5u);

  // Copied while m is still sealed, because the next call replaces m's data with the plain text.
  Message again = copy(m);
  // Succeeds after two refusals, so these moved neither the client's count nor its cipher stream.
  // Had one of them consumed key stream, this message would no longer decrypt.
  ASSERT_EQ(w_->Reserved4(&c_, &m.desc, 3, &qop), 0);
  EXPECT_EQ(std::string(m.data), "attack at dawn");
  EXPECT_EQ(qop, 0u);
  EXPECT_EQ(static_cast<DWORD>(w_->Reserved4(&c_, &again.desc, 3, &qop)), sec::kOutOfSequence);  // replayed
}

TEST_F(ConnectedTest, PackagesAreListedAndDescribedWideAndNarrow) {
  ULONG count = 0;
  PSecPkgInfoW packages = nullptr;
  ASSERT_EQ(w_->EnumerateSecurityPackagesW(&count, &packages), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(packages[0].Name), u"NTLM");
  EXPECT_EQ(std::u16string(packages[0].Comment), NtlmPackage::kComment);
  EXPECT_EQ(packages[0].wVersion, 1);
  EXPECT_EQ(packages[0].cbMaxToken, NtlmPackage::kMaxToken);
  // One call releases the array together with the strings it points to; the count of live blocks
  // at the end of the test would show a leftover.
  w_->FreeContextBuffer(packages);

  PSecPkgInfoW wide = nullptr;
  ASSERT_EQ(w_->QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(u"NTLM"), &wide), 0);
  EXPECT_EQ(std::u16string(wide->Name), u"NTLM");
  EXPECT_EQ(std::u16string(wide->Comment), NtlmPackage::kComment);
  // Integrity 0x1, privacy 0x2, token only 0x4, connection 0x10, multiple
  // legs required 0x20; no datagram, no impersonation.
  EXPECT_EQ(wide->fCapabilities, 0x37u);
  w_->FreeContextBuffer(wide);

  PSecurityFunctionTableA a = InitSecurityInterfaceA();
  PSecPkgInfoA narrow = nullptr;
  ASSERT_EQ(a->QuerySecurityPackageInfoA(const_cast<char*>("ntlm"), &narrow), 0);
  EXPECT_EQ(std::string(narrow->Name), "NTLM");
  EXPECT_EQ(std::string(narrow->Comment), "sspd NTLM (NTLMv2)");
  EXPECT_EQ(narrow->wRPCID, NtlmPackage::kRpcId);
  a->FreeContextBuffer(narrow);
  EXPECT_EQ(static_cast<DWORD>(a->QuerySecurityPackageInfoA(const_cast<char*>("Kerberos"), &narrow)),
            sec::kPackageNotFound);

  // Attributes 10 and 12 describe the same package, through the narrow table too.
  SecPkgContext_NegotiationInfoW negotiation = {nullptr, 9};
  // The state starts at 9 so that the expected 0 is known to have been written. The narrow
  // function fills the wide structure here, and the package name is read as UTF-16.
  ASSERT_EQ(a->QueryContextAttributesA(&c_, SECPKG_ATTR_NEGOTIATION_INFO, &negotiation), 0);
  EXPECT_EQ(std::u16string(negotiation.PackageInfo->Name), u"NTLM");
  EXPECT_EQ(negotiation.NegotiationState, 0u);
  a->FreeContextBuffer(negotiation.PackageInfo);
  // With both contexts still open, the one block left is the channel object. Contexts and
  // credentials thus hold no block on the library's side, and each query result above was freed.
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// Runs the four legs by hand through the narrow table, with no requirements set and with null for
// the optional expiry. The server's credential and the name queries go through the wide table,
// which shows that handles belong to the service and not to the table that made them.
TEST_F(NtlmTest, TheNarrowTableRunsTheSameExchange) {
  PSecurityFunctionTableA a = InitSecurityInterfaceA();
  SEC_WINNT_AUTH_IDENTITY_A id = {reinterpret_cast<unsigned char*>(const_cast<char*>("ann")),
                                  3,
                                  reinterpret_cast<unsigned char*>(const_cast<char*>("LAB")),
                                  3,
                                  reinterpret_cast<unsigned char*>(const_cast<char*>("s3cret")),
                                  6,
                                  SEC_WINNT_AUTH_IDENTITY_ANSI};
  CredHandle client, server;
  ASSERT_EQ(a->AcquireCredentialsHandleA(nullptr, const_cast<char*>("NTLM"), SECPKG_CRED_OUTBOUND, nullptr, &id,
                                         nullptr, nullptr, &client, nullptr),
            0);
  ASSERT_EQ(AcquireServer(server), 0u);
  Token toServer, toClient;
  CtxtHandle c = {}, s = {};
  ULONG attributes;
  ASSERT_EQ(static_cast<DWORD>(a->InitializeSecurityContextA(&client, nullptr, const_cast<char*>("peer"), 0, 0, 0,
                                                             nullptr, 0, &c, &toServer.desc, &attributes, nullptr)),
            sec::kContinueNeeded);
  ASSERT_EQ(static_cast<DWORD>(a->AcceptSecurityContext(&server, nullptr, &toServer.desc, 0, 0, &s, &toClient.desc,
                                                        &attributes, nullptr)),
            sec::kContinueNeeded);
  toServer.Reset();
  ASSERT_EQ(a->InitializeSecurityContextA(&client, &c, nullptr, 0, 0, 0, &toClient.desc, 0, &c, &toServer.desc,
                                          &attributes, nullptr),
            0);
  // The last leg has nothing to send, so a null output descriptor is accepted.
  ASSERT_EQ(a->AcceptSecurityContext(&server, &s, &toServer.desc, 0, 0, &s, nullptr, &attributes, nullptr), 0);
  EXPECT_EQ(TextAttribute(w_, s, SECPKG_ATTR_NAMES), u"SSPD\\ann");
  // The client reports the domain and user it was given, while the server reports its own domain
  // for the same logon. The "LAB" of the client does not decide where the account is found.
  EXPECT_EQ(TextAttribute(w_, c, SECPKG_ATTR_NAMES), u"LAB\\ann");
  EXPECT_EQ(TextAttribute(w_, c, SECPKG_ATTR_LAST_CLIENT_TOKEN_STATUS), u"LAB");
  EXPECT_EQ(TextAttribute(w_, c, SECPKG_ATTR_CLIENT_SPECIFIED_TARGET), u"peer");
}

// What a negotiation settles on, and why a refused one was refused: the
// tokens go through the library, some of them made or changed on the way.
class NegotiationTest : public NtlmTest {
 protected:
  void SetUp() override {
    NtlmTest::SetUp();
    // The sink collects lines as the package writes them. Tests clear log_ at the start of each
    // case, so that the count of lines belongs to that case alone.
    service_.package().SetLog([this](const std::string& line) { log_.push_back(line); });
    ASSERT_EQ(AcquireServer(server_), 0u);
  }
  void TearDown() override {
    // Freed while the interface and the service are still up, before the base class tears down.
    w_->FreeCredentialsHandle(&server_);
    NtlmTest::TearDown();
  }
  // The server's first leg on `negotiate`; the CHALLENGE lands in `challenge`.
  DWORD AcceptNegotiate(const std::vector<uint8_t>& negotiate, CtxtHandle& s, Token& challenge, ULONG& attributes,
                        ULONG requirements = kIsc) {
    Token in;
    // The message must fit into kMaxToken bytes; nothing here checks its size beforehand.
    memcpy(in.bytes, negotiate.data(), negotiate.size());
    // As input, the length must be that of the message. The default would hand the decoder the
    // whole zero-filled array.
    in.buffer.cbBuffer = static_cast<ULONG>(negotiate.size());
    TimeStamp expiry;
    return static_cast<DWORD>(w_->AcceptSecurityContext(&server_, nullptr, &in.desc, requirements, SECURITY_NATIVE_DREP,
                                                        &s, &challenge.desc, &attributes, &expiry));
  }
  // Joins the collected lines for the text of a failed expectation.
  std::string Logged() const {
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
  }
  CredHandle server_;
  std::vector<std::string> log_;
};

// Keys under 128 bits are never made: an offer without 128 that would use
// them (signing, sealing, key exchange) is refused at once, with its own
// status and log line; one that protects no message (curl's) goes on, and
// its context says it has no integrity and no confidentiality.
TEST_F(NegotiationTest, WeakKeysAreRefusedWhereTheyWouldBeUsed) {
  using namespace ntlm;
  // What most offers below share. None of these flags settles the key strength, so each case
  // decides with k128, k56 and the flags for protection.
  constexpr uint32_t kBase = kUnicode | kNtlm | kExtendedSessionSecurity | kAlwaysSign;
  struct Case {
    uint32_t flags;
    DWORD status;
    const char* logged;
  };
  const Case cases[] = {
      {kBase | kSign | kSeal | k56 | kKeyExchange, sec::kAlgorithmMismatch, "key strength"},
      {kBase | kSign, sec::kAlgorithmMismatch, "key strength"},
      {kBase | kSeal | k128 | k56, sec::kContinueNeeded, nullptr},
      {0x00088206, sec::kContinueNeeded, nullptr},  // curl: OEM, no 128, no signing or sealing
      {kUnicode | kNtlm | kSign | k128, sec::kUnsupportedFunction, "no extended session security"},
  };
  for (const Case& k : cases) {
    log_.clear();
    CtxtHandle s = {};
    Token challenge;
    ULONG attributes = 0;
    EXPECT_EQ(AcceptNegotiate(WriteNegotiate(k.flags), s, challenge, attributes), k.status) << std::hex << k.flags;
    if (k.logged) {
      ASSERT_EQ(log_.size(), 1u) << Logged();
      EXPECT_NE(log_[0].find(std::string("NTLM negotiation refused: ") + k.logged), std::string::npos) << log_[0];
      // A refused offer leaves no CHALLENGE to look at, so the checks below are skipped.
      continue;
    }
    EXPECT_TRUE(log_.empty()) << Logged();
    // The flags of a CHALLENGE message start at byte 20, after 8 bytes of signature, 4 of message
    // type and 8 of target name fields.
    const uint32_t granted = LoadLe32(challenge.bytes + 20);
    // The server grants these four flags exactly as offered. In the third case sealing and 128
    // bits were offered but signing was not, so signing stays clear although the server's
    // requirements included integrity.
    EXPECT_EQ(granted & (k128 | kSign | kSeal | kKeyExchange), k.flags & (k128 | kSign | kSeal | kKeyExchange));
    // What the client negotiated, not what the server asked for.
    const ULONG protection = (k.flags & kSeal) ? 0x4 | 0x8 | 0x10 | 0x20000 : 0;
    // kIsc is 0x10018. Taking out 0x1C leaves 0x10000, which is what the curl offer gets. The
    // offer with sealing adds 0x2001C and gets 0x3001C. The server's integrity bit is 0x20000,
    // unlike the client's 0x10000.
    EXPECT_EQ(attributes, (kIsc & ~0x1Cu) | protection) << std::hex << k.flags;
    w_->DeleteSecurityContext(&s);
  }
}

// A client that asks for no confidentiality does not seal; the server that
// asked for it learns that from the attributes, and cannot seal either.
TEST_F(NegotiationTest, BothRolesReturnWhatWasNegotiated) {
  // The value of kIsc without 0x10, the bit for confidentiality.
  constexpr ULONG kIntegrityOnly = 0x8 | 0x10000;
  CredHandle client;
  ASSERT_EQ(AcquireClient(u"ann", u"s3cret", client), 0u);
  Token toServer, toClient;
  ULONG clientAttributes = 0, serverAttributes = 0;
  TimeStamp expiry;
  CtxtHandle c = {}, s = {};
  ASSERT_EQ(w_->InitializeSecurityContextW(&client, nullptr, nullptr, kIntegrityOnly, 0, SECURITY_NATIVE_DREP, nullptr,
                                           0, &c, &toServer.desc, &clientAttributes, &expiry),
            sec::kContinueNeeded);
  ASSERT_EQ(w_->AcceptSecurityContext(&server_, nullptr, &toServer.desc, kIsc, SECURITY_NATIVE_DREP, &s, &toClient.desc,
                                      &serverAttributes, &expiry),
            sec::kContinueNeeded);
  toServer.Reset();
  ASSERT_EQ(w_->InitializeSecurityContextW(&client, &c, nullptr, kIntegrityOnly, 0, SECURITY_NATIVE_DREP,
                                           &toClient.desc, 0, &c, &toServer.desc, &clientAttributes, &expiry),
            0);
  toClient.Reset();
  ASSERT_EQ(w_->AcceptSecurityContext(&server_, &s, &toServer.desc, kIsc, SECURITY_NATIVE_DREP, &s, &toClient.desc,
                                      &serverAttributes, &expiry),
            0);
  // The server's wish for confidentiality adds nothing on the client's side.
  EXPECT_EQ(clientAttributes, kIntegrityOnly);
  // The sum is 0x3000C. The server asked for 0x10018 and does not get 0x10, but it is told of
  // replay detection (0x4) and integrity (0x20000), which come with signing.
  EXPECT_EQ(serverAttributes, 0x10000u | 0x4 | 0x8 | 0x20000);  // no confidentiality
  Message m("not sealed");
  EXPECT_EQ(static_cast<DWORD>(w_->Reserved3(&s, 0, &m.desc, 0)), sec::kUnsupportedFunction);  // EncryptMessage
  // The same message is used again: the refused sealing must have left its data and the room for a
  // signature alone.
  EXPECT_EQ(w_->MakeSignature(&s, 0, &m.desc, 0), 0);
  EXPECT_EQ(w_->VerifySignature(&c, &m.desc, 0, nullptr), 0);
  w_->DeleteSecurityContext(&c);
  w_->DeleteSecurityContext(&s);
  w_->FreeCredentialsHandle(&client);
}

// Our client meets a server that changes the CHALLENGE: without 128-bit keys
// it refuses (its signatures need them); without sealing, when it asked for
// confidentiality, it refuses too. A change that the client goes on with is
// caught by the server's MIC check.
TEST_F(NegotiationTest, OurClientRefusesAChallengeThatTakesAwayWhatItNeeds) {
  using namespace ntlm;
  // cleared holds the flags taken out of the CHALLENGE on its way to the client. serverStatus
  // counts only where clientStatus is 0, because a client that refuses produces no AUTHENTICATE
  // message to pass on.
  struct Case {
    uint32_t cleared;
    DWORD clientStatus;
    DWORD serverStatus;
    const char* logged;
  };
  const Case cases[] = {
      {k128, sec::kAlgorithmMismatch, 0, nullptr},
      {kSeal, sec::kUnsupportedFunction, 0, nullptr},
      {kVersion, 0, sec::kLogonDenied, "denied: bad MIC"},
  };
  for (const Case& k : cases) {
    log_.clear();
    CredHandle client;
    ASSERT_EQ(AcquireClient(u"ann", u"s3cret", client), 0u);
    Token toServer, toClient;
    ULONG attributes = 0;
    TimeStamp expiry;
    CtxtHandle c = {}, s = {};
    ASSERT_EQ(w_->InitializeSecurityContextW(&client, nullptr, nullptr, kIsc, 0, SECURITY_NATIVE_DREP, nullptr, 0, &c,
                                             &toServer.desc, &attributes, &expiry),
              sec::kContinueNeeded);
    ASSERT_EQ(w_->AcceptSecurityContext(&server_, nullptr, &toServer.desc, kIsc, SECURITY_NATIVE_DREP, &s,
                                        &toClient.desc, &attributes, &expiry),
              sec::kContinueNeeded);
    const uint32_t flags = LoadLe32(toClient.bytes + 20) & ~k.cleared;
    // Changes the four flag bytes in place. The message keeps its length, so the buffer can go to
    // the client as it is.
    StoreLe32(toClient.bytes + 20, flags);
    toServer.Reset();
    EXPECT_EQ(
        static_cast<DWORD>(w_->InitializeSecurityContextW(&client, &c, nullptr, kIsc, 0, SECURITY_NATIVE_DREP,
                                                          &toClient.desc, 0, &c, &toServer.desc, &attributes, &expiry)),
        k.clientStatus);
    // Reached by the case that clears kVersion, which the client does not need. The MIC covers the
    // three messages of the exchange. The client computes it over the changed CHALLENGE and the
    // server over the one it sent, so the two differ.
    if (k.clientStatus == 0) {
      toClient.Reset();
      EXPECT_EQ(static_cast<DWORD>(w_->AcceptSecurityContext(&server_, &s, &toServer.desc, kIsc, SECURITY_NATIVE_DREP,
                                                             &s, &toClient.desc, &attributes, &expiry)),
                k.serverStatus);
    }
    if (k.logged) {
      ASSERT_EQ(log_.size(), 1u) << Logged();
      // Without a domain in the identity the log line names the user alone; with one it reads
      // LAB\ann, as in the next test.
      EXPECT_EQ(log_[0], std::string("logon of \"ann\" ") + k.logged);
    } else {
      EXPECT_TRUE(log_.empty()) << Logged();
    }
    w_->DeleteSecurityContext(&c);
    w_->DeleteSecurityContext(&s);
    w_->FreeCredentialsHandle(&client);
  }
}

// One line for each refused logon; an unknown user and a wrong password read
// the same, and nothing secret is in it. A user principal name with no
// domain logs on as that user.
TEST_F(NegotiationTest, RefusedLogonsSayWhyAndAPrincipalNameLogsOn) {
  struct Case {
    const char16_t* user;
    const char16_t* domain;
    const char16_t* password;
    DWORD status;
    const char* logged;
  };
  // The last two cases differ only in the domain. With none, the part before the @ is looked up as
  // the user. With "LAB" the whole text is taken as the user name, and no such account exists.
  const Case cases[] = {
      {u"ann", u"LAB", u"wrong", sec::kLogonDenied, "logon of \"LAB\\ann\" denied: unknown user or wrong password"},
      {u"bob", u"LAB", u"s3cret", sec::kLogonDenied, "logon of \"LAB\\bob\" denied: unknown user or wrong password"},
      {u"ann@AUTHDOM", nullptr, u"s3cret", 0, nullptr},
      {u"ann@AUTHDOM", u"LAB", u"s3cret", sec::kLogonDenied,
       "logon of \"LAB\\ann@AUTHDOM\" denied: unknown user or wrong password"},
  };
  for (const Case& k : cases) {
    log_.clear();
    CredHandle client;
    ASSERT_EQ(AcquireClient(k.user, k.password, client, k.domain), 0u);
    CtxtHandle c = {}, s = {};
    EXPECT_EQ(Exchange(client, server_, c, s), k.status);
    if (k.logged) {
      ASSERT_EQ(log_.size(), 1u) << Logged();
      EXPECT_EQ(log_[0], k.logged);
      EXPECT_EQ(log_[0].find("s3cret"), std::string::npos);
    } else {
      EXPECT_TRUE(log_.empty()) << Logged();
      // The context carries the account's name from the database, not the principal name that was
      // typed.
      EXPECT_EQ(TextAttribute(w_, s, SECPKG_ATTR_NAMES), u"SSPD\\ann");
    }
    w_->DeleteSecurityContext(&c);
    w_->DeleteSecurityContext(&s);
    w_->FreeCredentialsHandle(&client);
  }
}

// SEC_CHANNEL_BINDINGS with only application data, as a TLS server makes them.
std::vector<BYTE> TlsBindings(const std::string& certificateHash) {
  const std::string data = "tls-server-end-point:" + certificateHash;
  // The header is eight 32-bit fields, 32 bytes in all. The fields for the two addresses stay
  // zero, and the data follows directly after the header.
  std::vector<BYTE> b(32 + data.size(), 0);
  StoreLe32(b.data() + 24, static_cast<uint32_t>(data.size()));  // application data: length, offset
  // The offset counts from the start of the structure. With a 16-character hash the data is 21 +
  // 16 = 37 bytes long, so it fills bytes 32 to 68 of a 69-byte buffer.
  StoreLe32(b.data() + 28, 32);
  memcpy(b.data() + 32, data.data(), data.size());
  return b;
}

constexpr ULONG kSecBufferChannelBindings = 14;

// The exchange with channel bindings given to either side (empty: none).
DWORD ExchangeWithBindings(PSecurityFunctionTableW w, CredHandle& client, CredHandle& server, CtxtHandle& c,
                           CtxtHandle& s, std::vector<BYTE> clientBindings, std::vector<BYTE> serverBindings) {
  // Input for one leg: a copy of the token, followed by the bindings where there are some. The
  // copy is needed because the legs share one output array, and the next call writes its token
  // over the one it is reading. The second buffer points into the caller's vector, which must
  // therefore stay alive and unchanged during the call.
  struct In {
    BYTE bytes[NtlmPackage::kMaxToken] = {};
    SecBuffer buffers[2];
    SecBufferDesc desc = {SECBUFFER_VERSION, 1, buffers};
    In(const SecBuffer& token, std::vector<BYTE>& bindings) {
      memcpy(bytes, token.pvBuffer, token.cbBuffer);
      buffers[0] = {token.cbBuffer, SECBUFFER_TOKEN, bytes};
      if (!bindings.empty()) {
        buffers[1] = {static_cast<ULONG>(bindings.size()), kSecBufferChannelBindings, bindings.data()};
        // Empty bindings leave the count at 1, so the second buffer, which is not filled in then,
        // is never looked at.
        desc.cBuffers = 2;
      }
    }
  };
  BYTE out[NtlmPackage::kMaxToken];
  SecBuffer outBuffer = {sizeof out, SECBUFFER_TOKEN, out};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
  ULONG attributes;
  TimeStamp expiry;
  DWORD status = static_cast<DWORD>(w->InitializeSecurityContextW(&client, nullptr, const_cast<SEC_WCHAR*>(u"HTTP/web"),
                                                                  kIsc, 0, SECURITY_NATIVE_DREP, nullptr, 0, &c,
                                                                  &outDesc, &attributes, &expiry));
  if (status != sec::kContinueNeeded) return status;
  // The server is given its bindings on both of its legs. Here they accompany the NEGOTIATE
  // message, which holds nothing to compare them with yet.
  In negotiate(outBuffer, serverBindings);
  // The previous call left the token's length here. The full room is offered again, and this must
  // come after the copy above has used that length.
  outBuffer.cbBuffer = sizeof out;
  status = static_cast<DWORD>(w->AcceptSecurityContext(&server, nullptr, &negotiate.desc, kIsc, SECURITY_NATIVE_DREP,
                                                       &s, &outDesc, &attributes, &expiry));
  if (status != sec::kContinueNeeded) return status;
  // The client's bindings go in with the CHALLENGE, because its answer, the AUTHENTICATE message,
  // is what carries their hash.
  In challenge(outBuffer, clientBindings);
  outBuffer.cbBuffer = sizeof out;
  status = static_cast<DWORD>(w->InitializeSecurityContextW(&client, &c, nullptr, kIsc, 0, SECURITY_NATIVE_DREP,
                                                            &challenge.desc, 0, &c, &outDesc, &attributes, &expiry));
  if (status != 0) return status;
  In authenticate(outBuffer, serverBindings);
  outBuffer.cbBuffer = sizeof out;
  return static_cast<DWORD>(w->AcceptSecurityContext(&server, &s, &authenticate.desc, kIsc, SECURITY_NATIVE_DREP, &s,
                                                     &outDesc, &attributes, &expiry));
}

// The server compares the client's hash of the bindings with its own when
// its application gives bindings; none from the client is accepted unless
// they are required.
TEST_F(NegotiationTest, ChannelBindingsMustMatchWhereTheServerHasThem) {
  const auto ours = TlsBindings("0123456789abcdef"), other = TlsBindings("fedcba9876543210");
  std::vector<BYTE> malformed = ours;
  // Changes the low byte of the length from 37 to 255. The data would then end at byte 32 + 255 =
  // 287 of a 69-byte buffer.
  malformed[24] = 0xFF;  // application data past the end
  struct Case {
    const char* name;
    std::vector<BYTE> client, server;
    bool required;
    DWORD status;
    const char* logged;
  };
  // Bindings on one side alone pass unless the server requires them; two different sets never do.
  // The malformed set fails on the client's own leg, before there is a logon to refuse, so no log
  // line is expected although the status is the same as for a mismatch.
  const Case cases[] = {
      {"the same", ours, ours, false, 0, nullptr},
      {"other ones", other, ours, false, sec::kBadBindings, "logon of \"ann\" denied: channel bindings do not match"},
      {"the server has none", ours, {}, false, 0, nullptr},
      {"the client has none", {}, ours, false, 0, nullptr},
      {"the client has none, required",
       {},
       ours,
       true,
       sec::kBadBindings,
       "logon of \"ann\" denied: no channel bindings, and they are required"},
      {"the same, required", ours, ours, true, 0, nullptr},
      {"the client's are malformed", malformed, ours, false, sec::kBadBindings, nullptr},
  };
  for (const Case& k : cases) {
    log_.clear();
    // The setting belongs to the package and not to a context, so each case sets it before its
    // exchange, and it is switched off again after the loop.
    service_.package().RequireChannelBindings(k.required);
    CredHandle client;
    ASSERT_EQ(AcquireClient(u"ann", u"s3cret", client), 0u);
    CtxtHandle c = {}, s = {};
    EXPECT_EQ(ExchangeWithBindings(w_, client, server_, c, s, k.client, k.server), k.status) << k.name;
    if (k.logged) {
      ASSERT_EQ(log_.size(), 1u) << Logged();
      EXPECT_EQ(log_[0], k.logged);
    } else {
      EXPECT_TRUE(log_.empty()) << k.name << ": " << Logged();
    }
    w_->DeleteSecurityContext(&c);
    w_->DeleteSecurityContext(&s);
    w_->FreeCredentialsHandle(&client);
  }
  service_.package().RequireChannelBindings(false);
}

TEST_F(NtlmTest, HandlesAndRequestsTheServiceDoesNotKnowAreRefused) {
  // The bogus handle has values the service never gave out, to separate a handle that is unknown
  // from one that is known but of the wrong kind.
  CredHandle server, bogus = {12345, 0x44455243};
  ASSERT_EQ(AcquireServer(server), 0u);
  CredHandle cred;
  // Another package; a client without an identity; an unknown use.
  EXPECT_EQ(static_cast<DWORD>(w_->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"Kerberos"),
                                                             SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                                             &cred, nullptr)),
            sec::kPackageNotFound);
  // An outbound credential needs an identity to log on with, and there is no default to fall back
  // on. AcquireServer leaves the identity out as well and succeeds.
  EXPECT_EQ(
      static_cast<DWORD>(w_->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_OUTBOUND,
                                                       nullptr, nullptr, nullptr, nullptr, &cred, nullptr)),
      sec::kNoCredentials);
  EXPECT_EQ(static_cast<DWORD>(w_->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), 8, nullptr,
                                                             nullptr, nullptr, nullptr, &cred, nullptr)),
            sec::kUnknownCredentials);
  Token token;
  CtxtHandle context = {};
  // A server credential cannot start, an unknown one cannot do anything.
  EXPECT_EQ(static_cast<DWORD>(w_->InitializeSecurityContextW(&server, nullptr, nullptr, 0, 0, 0, nullptr, 0, &context,
                                                              &token.desc, nullptr, nullptr)),
            sec::kNoCredentials);
  EXPECT_EQ(static_cast<DWORD>(w_->InitializeSecurityContextW(&bogus, nullptr, nullptr, 0, 0, 0, nullptr, 0, &context,
                                                              &token.desc, nullptr, nullptr)),
            sec::kInvalidHandle);
  EXPECT_EQ(static_cast<DWORD>(
                w_->AcceptSecurityContext(&server, nullptr, &token.desc, 0, 0, &context, nullptr, nullptr, nullptr)),
            sec::kInvalidToken);  // not a token of this package
  // An output buffer too small for the first token: nothing is made.
  CredHandle client;
  ASSERT_EQ(AcquireClient(u"ann", u"s3cret", client), 0u);
  // Eight bytes hold no more than the signature at the start of an NTLM message, so not even the
  // shortest NEGOTIATE fits.
  token.buffer.cbBuffer = 8;
  EXPECT_EQ(static_cast<DWORD>(w_->InitializeSecurityContextW(&client, nullptr, nullptr, 0, 0, 0, nullptr, 0, &context,
                                                              &token.desc, nullptr, nullptr)),
            sec::kBufferTooSmall);
  // Covers the refused calls above together: none of them left a context behind, not even the one
  // that failed because its token did not fit.
  EXPECT_EQ(service_.package().LiveContexts(), 0u);
  Message m("x");
  // No call has filled in this context, so the per-message functions must refuse it by its handle
  // before they look at the message.
  EXPECT_EQ(static_cast<DWORD>(w_->MakeSignature(&context, 0, &m.desc, 0)), sec::kInvalidHandle);
  EXPECT_EQ(static_cast<DWORD>(w_->CompleteAuthToken(&context, nullptr)), sec::kInvalidHandle);
}

// The library's encoder against sspd's decoder: every operation, with the
// argument forms that change the layout (null and empty descriptors, buffers
// without data, descriptors whose contents did not travel, narrow names).
TEST(LibraryRequests, EveryRequestTheLibraryMakesDecodes) {
  // This test uses no fixture, so it drops the channel of an earlier test itself. Otherwise its
  // requests could still go to that test's driver.
  authgate_test::ForgetServiceChannel();
  host::ResetPlatform();
  std::vector<uint32_t> statuses;
  std::vector<uint16_t> operations;
  // This driver only decodes. It reports success without writing an answer, so what the calls
  // return is ignored and the recorded statuses are what counts. It refers to the two vectors
  // above, which must outlive its use.
  auto driver = SspTestDriver::Register([&](BYTE* buffer, DWORD size) {
    Request request;
    statuses.push_back(DecodeRequest(std::span<const uint8_t>(buffer, size), request));
    operations.push_back(request.operation);
    return 0u;
  });
  // Invented handles will do, because no service looks them up; they only have to travel through
  // the encoder.
  CredHandle cred = {1, 2};
  CtxtHandle ctx = {3, 4};
  TimeStamp expiry;
  ULONG value = 0;
  LUID logon = {1, 2};
  SEC_WINNT_AUTH_IDENTITY_W wide = {
      const_cast<WCHAR*>(u"u"), 1, const_cast<WCHAR*>(u"d"), 1, const_cast<WCHAR*>(u"p"), 1, 2};
  SEC_WINNT_AUTH_IDENTITY_A narrow = {reinterpret_cast<unsigned char*>(const_cast<char*>("u")),  1, nullptr, 0,
                                      reinterpret_cast<unsigned char*>(const_cast<char*>("pw")), 2, 1};
  BYTE data[5] = {1, 2, 3, 4, 5};
  // Three forms of a buffer: with data, with a length but a null pointer, and with a pointer but
  // no length.
  SecBuffer buffers[3] = {{5, SECBUFFER_DATA, data}, {7, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, data}};
  // The first descriptor is complete, the second has an array but counts no buffers, and the third
  // counts two buffers but has no array.
  SecBufferDesc three = {0, 3, buffers}, none = {0, 0, buffers}, noArray = {0, 2, nullptr};
  PSecBufferDesc descs[] = {nullptr, &three, &none, &noArray};
  // Each pass makes 11 requests. The wide and narrow calls differ in which handles, names and
  // outputs are null, so that both forms of an optional argument are encoded.
  for (PSecBufferDesc d : descs) {
    AcquireCredentialsHandleW(const_cast<SEC_WCHAR*>(u"p"), nullptr, 2, &logon, &wide, nullptr, nullptr, &cred,
                              &expiry);
    AcquireCredentialsHandleA(nullptr, const_cast<char*>("NTLM"), 1, nullptr, &narrow, nullptr, nullptr, nullptr,
                              nullptr);
    InitializeSecurityContextW(&cred, nullptr, const_cast<SEC_WCHAR*>(u"t"), 0, 0, 0, d, 0, &ctx, d, &value, &expiry);
    InitializeSecurityContextA(nullptr, &ctx, const_cast<char*>("t"), 0, 0, 0, d, 0, nullptr, d, nullptr, nullptr);
    AcceptSecurityContext(&cred, &ctx, d, 0, 0, &ctx, d, &value, &expiry);
    CompleteAuthToken(&ctx, d);
    ApplyControlToken(nullptr, d);
    MakeSignature(&ctx, 0, d, 1);
    EncryptMessage(&ctx, 0, d, 1);
    VerifySignature(&ctx, d, 1, &value);
    DecryptMessage(&ctx, d, 1, nullptr);
  }
  host::FailAllocation(1);  // the shadow's first array: the contents do not travel
  MakeSignature(&ctx, 0, &three, 1);
  FreeCredentialsHandle(&cred);
  DeleteSecurityContext(&ctx);
  ULONG count;
  PSecPkgInfoW packages;
  EnumerateSecurityPackagesW(&count, &packages);
  EnumerateSecurityPackagesA(&count, reinterpret_cast<PSecPkgInfoA*>(&packages));
  SecPkgContext_Sizes sizes;
  SecPkgContext_NamesW names;
  SecPkgContext_SessionKey key;
  SecPkgContext_PackageInfoW info;
  QueryContextAttributes(&ctx, 0, &sizes);
  // The same attribute again, now without a place for the result. It still has to make a
  // well-formed request.
  QueryContextAttributes(&ctx, 0, nullptr);
  QueryContextAttributes(&ctx, 1, &names);
  QueryContextAttributes(&ctx, 9, &key);
  QueryContextAttributes(&ctx, 27, &names);
  QueryContextAttributes(&ctx, 30, &names);
  QueryContextAttributes(&ctx, 10, &info);
  FreeContextBuffer(info.PackageInfo);
  PSecPkgInfoA a = nullptr;
  QuerySecurityPackageInfoA(nullptr, &a);
  FreeContextBuffer(a);

  // The terms follow the calls: four passes of 11, the signature made with a failed allocation,
  // two releases, two enumerations, seven attribute queries and one package query, 57 in all.
  // FreeContextBuffer is not among them because it sends no request.
  ASSERT_EQ(statuses.size(), 4u * 11 + 1 + 2 + 2 + 7 + 1);
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], kOk) << "request " << i << ", operation " << operations[i];
  std::set<uint16_t> seen(operations.begin(), operations.end());
  // The calls use 16 functions besides the attribute query, and the six different attributes asked
  // for have an operation each, which makes 22. With 18 as the lowest and 39 as the highest number
  // there is room for exactly 22, so no operation in that range was missed.
  EXPECT_EQ(seen.size(), 22u);  // operations 18 to 39
  EXPECT_EQ(*seen.begin(), 18);
  EXPECT_EQ(*seen.rbegin(), 39);
  // Drops the channel again, because the driver refers to local variables that end with this test.
  authgate_test::ForgetServiceChannel();
}

TEST(NtlmPackageTable, HandleTablesHaveALimit) {
  AccountDatabase accounts("", 1000);
  // The last argument is the limit: two credentials fit and the third is refused.
  NtlmPackage package(accounts, {}, 2);
  HandleValue a, b, c;
  EXPECT_EQ(package.AcquireCredentials(1, std::nullopt, u"", a), sec::kOk);
  EXPECT_EQ(package.AcquireCredentials(1, std::nullopt, u"", b), sec::kOk);
  EXPECT_EQ(package.AcquireCredentials(1, std::nullopt, u"", c), sec::kInsufficientMemory);
  EXPECT_EQ(package.FreeCredentials(a), sec::kOk);
  // Freeing one credential makes room for exactly one more, so the limit counts live handles and
  // not those ever made.
  EXPECT_EQ(package.AcquireCredentials(1, std::nullopt, u"", c), sec::kOk);
  EXPECT_NE(c.lower, a.lower);                                            // handles are not reused at once
  // The lower word belongs to a live credential, yet with an upper word of 0 the handle is
  // refused, so b stays in the table.
  EXPECT_EQ(package.FreeCredentials({b.lower, 0}), sec::kInvalidHandle);  // the upper word is checked too
}

}  // namespace
}  // namespace sspd
