// NTLM against the published NTLMv2 example values (byte for byte), and the
// server's answer to malformed and hostile messages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include "accounts.h"
#include "byte_order.h"
#include "host/ssp_test_driver.h"
#include "ntlm_crypto.h"
#include "ntlm_messages.h"
#include "ntlm_package.h"
#include "status.h"

namespace sspd {
namespace {

using namespace ntlm;

// Goes through a std::string because the shared helper takes one. The expected values in these
// tests are lower-case hex without separators, so long ones can be split over several literals.
std::string Hex(std::span<const uint8_t> bytes) { return authgate_test::Hex(std::string(bytes.begin(), bytes.end())); }

// ---------------------------------------------------------- known answers
// Inputs of the protocol documentation's NTLMv2 example.
const uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kClientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

// The order of the pairs matters: the proof is a MAC over these bytes, so Server before Domain
// would give other values all the way down. The list's end marker isn't given here; WriteAvPairs
// adds it.
std::vector<uint8_t> ExampleTargetInfo() {
  return WriteAvPairs({{kAvNbDomainName, Utf16Bytes(u"Domain")}, {kAvNbComputerName, Utf16Bytes(u"Server")}});
}

// Each step takes the result of the one before it (NT hash, response key, proof, base key), so
// when several values differ, the first one that differs shows where to look.
TEST(NtlmKnownAnswers, TheDocumentedNtlmV2ExampleByteForByte) {
  ASSERT_TRUE(LoadCryptoProviders());
  uint8_t ntHash[16], responseKey[16], proof[16], baseKey[16], lm[16];
  ASSERT_TRUE(NtHash(u"Password", ntHash));
  EXPECT_EQ(Hex(ntHash), "a4f49c406510bdcab6824ee7c30fd852");
  // Only the user name is upper-cased for this key: "User" goes in as "USER", while "Domain" keeps
  // its case.
  ASSERT_TRUE(NtOwfV2(ntHash, u"User", u"Domain", responseKey));
  EXPECT_EQ(Hex(responseKey), "0c868a403bfd7a93a3001ef22ef02e3f");

  // LMv2 = HMAC-MD5(ResponseKeyLM, server | client challenge) | client challenge.
  ASSERT_TRUE(HmacMd5(responseKey, {kServerChallenge, kClientChallenge}, lm));
  EXPECT_EQ(Hex(lm) + Hex(kClientChallenge), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

  const std::vector<uint8_t> blob = ClientBlob(0, kClientChallenge, ExampleTargetInfo());
  // In order: the two version bytes with 6 zero bytes, the time stamp (0 here), the client
  // challenge and 4 zero bytes, 28 bytes in all; then the two pairs of 16 bytes each (id, length
  // 0x0c, 6 UTF-16 characters), the end marker of 4 zero bytes and the blob's own 4 closing zero
  // bytes. That makes 68 bytes.
  EXPECT_EQ(Hex(blob), "0101000000000000"
                       "0000000000000000"
                       "aaaaaaaaaaaaaaaa"
                       "00000000"
                       "02000c0044006f006d00610069006e00"
                       "01000c005300650072007600650072000000"
                       "0000"
                       "00000000");
  ASSERT_TRUE(NtProof(responseKey, kServerChallenge, blob, proof));
  EXPECT_EQ(Hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
  ASSERT_TRUE(SessionBaseKey(responseKey, proof, baseKey));
  EXPECT_EQ(Hex(baseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");

  // Key exchange: the client's random session key under RC4 with the key exchange key.
  uint8_t exported[16];
  memset(exported, 0x55, sizeof exported);
  uint8_t encrypted[16];
  memcpy(encrypted, exported, 16);
  // Works in place, so `encrypted` holds a copy and `exported` stays as the plain key for the
  // checks and derivations that follow.
  ASSERT_TRUE(Rc4Once(baseKey, encrypted));
  EXPECT_EQ(Hex(encrypted), "c5dad2544fc9799094ce1ce90bc9d03e");
  // RC4 is its own inverse, but only from the start of the key stream. Rc4Once keys a new stream
  // in each call, so the second call restores the input.
  ASSERT_TRUE(Rc4Once(baseKey, encrypted));  // and back, as the server does
  EXPECT_EQ(Hex(encrypted), Hex(exported));

  uint8_t signingKey[16], sealingKey[16];
  // `true` selects the client-to-server keys. The two directions have different keys, so both ends
  // must pass the same value for the same message.
  ASSERT_TRUE(SigningKey(exported, true, signingKey));
  ASSERT_TRUE(SealingKey(exported, true, sealingKey));
  EXPECT_EQ(Hex(signingKey), "4788dc861b4782f35d43fd98fe1a2d39");
  EXPECT_EQ(Hex(sealingKey), "59f600973cc4960a25480a7c196e4c58");

  // "Plaintext" sealed client to server, sequence number 0, and its signature.
  MessageDirection toServer;
  ASSERT_TRUE(toServer.Init(exported, true, true));
  std::vector<uint8_t> message = Utf16Bytes(u"Plaintext");
  // Apply encrypts in place, while the signature is taken over the plain text, so a copy is kept
  // from before the sealing.
  const std::vector<uint8_t> plain = message;
  // Sealing must come before signing. Both draw on the same RC4 stream: the 18 bytes of the
  // message use its first 18 bytes and the checksum the next 8. The other way round, both expected
  // values would change.
  ASSERT_TRUE(toServer.sealing.Apply(message));
  EXPECT_EQ(Hex(message), "54e50165bf1936dc996020c1811b0f06fb5f");
  uint8_t signature[16];
  ASSERT_TRUE(MakeSignature(toServer, {plain}, signature));
  // Version 1 as a little-endian 32-bit number, 8 bytes of checksum passed through the RC4 stream,
  // then sequence number 0.
  EXPECT_EQ(Hex(signature), "010000007fb38ec5c55d497600000000");
}

// The package's own sealing reproduces the example once it holds the same key.
TEST(NtlmKnownAnswers, TheServerSideUnsealsTheDocumentedMessage) {
  uint8_t exported[16];
  memset(exported, 0x55, sizeof exported);
  MessageDirection fromClient;
  // The receiver sets up the sender's direction, client to server, and not its own sending
  // direction. A fresh stream at its first byte then turns the first sealed message back into
  // plain text.
  ASSERT_TRUE(fromClient.Init(exported, true, true));
  const uint8_t sealed[] = {0x54, 0xe5, 0x01, 0x65, 0xbf, 0x19, 0x36, 0xdc, 0x99,
                            0x60, 0x20, 0xc1, 0x81, 0x1b, 0x0f, 0x06, 0xfb, 0x5f};
  std::vector<uint8_t> message(sealed, sealed + sizeof sealed);
  ASSERT_TRUE(fromClient.sealing.Apply(message));
  EXPECT_EQ(message, Utf16Bytes(u"Plaintext"));
}

// ----------------------------------------------------- the messages' readers
// Our client's blob names the target it was given (MsvAvTargetName) and,
// when the application gives channel bindings, carries their MD5
// (MsvAvChannelBindings over the flattened SEC_CHANNEL_BINDINGS: two address
// types and lengths of 0, the application data's length and bytes).
TEST(NtlmClientBlob, TheClientNamesItsTargetAndHashesTheChannelBindings) {
  // No account is added: the server's part ends with its CHALLENGE, and the AUTHENTICATE is taken
  // apart here and never given to Accept.
  AccountDatabase accounts("", 1000);
  NtlmPackage package(accounts);
  HandleValue client, server, c, s;
  Identity id;
  id.user = u"ann";
  id.password = u"s3cret";
  // 2 asks for outbound (client) credentials and carries the identity; 1 asks for inbound (server)
  // credentials, which need none.
  ASSERT_EQ(package.AcquireCredentials(2, std::move(id), u"", client), sec::kOk);
  ASSERT_EQ(package.AcquireCredentials(1, std::nullopt, u"", server), sec::kOk);
  const std::string data = "tls-server-end-point:ABC";
  // The vector starts zeroed, which leaves both address types, lengths and offsets at 0. Only the
  // last two header fields are set: the application data's length (24 for this string) at byte 24
  // and its offset, just after the header, at byte 28.
  std::vector<uint8_t> bindings(kChannelBindingsHeaderBytes + data.size(), 0);
  StoreLe32(bindings.data() + 24, static_cast<uint32_t>(data.size()));
  StoreLe32(bindings.data() + 28, kChannelBindingsHeaderBytes);
  memcpy(bindings.data() + kChannelBindingsHeaderBytes, data.data(), data.size());
  // Each round runs an exchange of its own. The contexts are deleted at the end of the round, so
  // that `c` and `s` can take new handles in the next.
  for (const bool withBindings : {false, true}) {
    std::vector<uint8_t> negotiate, challenge, authenticate;
    uint32_t attributes;
    ASSERT_EQ(package.Initialize(&client, nullptr, u"HTTP/web.lab", 0, {}, 4096, c, negotiate, attributes),
              sec::kContinueNeeded);
    ASSERT_EQ(package.Accept(&server, nullptr, negotiate, 0, 4096, s, challenge, attributes), sec::kContinueNeeded);
    ASSERT_EQ(package.Initialize(&client, &c, u"HTTP/web.lab", 0, challenge, 4096, c, authenticate, attributes,
                                 withBindings ? std::span<const uint8_t>(bindings) : std::span<const uint8_t>()),
              sec::kOk);
    AuthenticateMessage message;
    std::vector<AvPair> pairs;
    ASSERT_TRUE(ReadAuthenticate(authenticate, message));
    // The NT response is the 16-byte proof followed by the blob, whose pairs start after 28 fixed
    // bytes (2 + 6 + 8 + 8 + 4), hence byte 44. The span also covers the blob's 4 closing zero
    // bytes, which lie after the list's end marker.
    ASSERT_TRUE(ReadAvPairs(std::span<const uint8_t>(message.ntResponse).subspan(kKeyBytes + 28), pairs));
    const AvPair* target = FindAvPair(pairs, kAvTargetName);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->value, Utf16Bytes(u"HTTP/web.lab"));
    const AvPair* hash = FindAvPair(pairs, kAvChannelBindings);
    if (withBindings) {
      ASSERT_NE(hash, nullptr);
      EXPECT_EQ(Hex(hash->value), "c1ebd422df500788d8d2eea5b362cdda");
    } else {
      EXPECT_EQ(hash, nullptr);  // nothing where the application gave none
    }
    EXPECT_EQ(package.DeleteContext(c), sec::kOk);
    EXPECT_EQ(package.DeleteContext(s), sec::kOk);
  }
}

TEST(NtlmMessages, AvPairListsMustEndAndFit) {
  std::vector<AvPair> pairs;
  EXPECT_TRUE(ReadAvPairs(ExampleTargetInfo(), pairs));
  // The end marker closes the list but isn't reported as a pair, and the pairs keep the order they
  // have in the message.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].value, Utf16Bytes(u"Server"));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // A pair is a 16-bit id, a 16-bit length and the value, both numbers little-endian. Where
  // possible only one thing is wrong: in "length past the end" the length 9 meets 6 remaining
  // bytes, yet with a length of 2 the same bytes would be a good list with its end marker. Ids 6
  // and 7 have fixed sizes, 4 and 8 bytes, so a shorter value is refused even though the list
  // itself fits.
  const Case bad[] = {
      {"empty", {}},
      {"no end marker", {1, 0, 2, 0, 'a', 0}},
      {"length past the end", {1, 0, 9, 0, 'a', 0, 0, 0, 0, 0}},
      {"end marker with a length", {0, 0, 2, 0, 0, 0}},
      {"flags of 2 bytes", {6, 0, 2, 0, 2, 0, 0, 0, 0, 0}},
      {"time stamp of 4 bytes", {7, 0, 4, 0, 1, 2, 3, 4, 0, 0, 0, 0}},
      {"cut in a header", {1, 0}},
  };
  for (const Case& c : bad) EXPECT_FALSE(ReadAvPairs(c.bytes, pairs)) << c.name;
}

// --------------------------------------------------- hostile peers, in-process
class NtlmExchange : public ::testing::Test {
 protected:
  // The account is stored without a domain. "LAB" goes into the client's response key and reaches
  // the server only in the AUTHENTICATE message.
  void SetUp() override {
    ASSERT_EQ(accounts_.SetUser(u"ann", u"s3cret"), 0u);
    ASSERT_EQ(package_.AcquireCredentials(1, std::nullopt, u"svc", serverCred_), sec::kOk);
    Identity id;
    id.user = u"ann";
    id.domain = u"LAB";
    id.password = u"s3cret";
    ASSERT_EQ(package_.AcquireCredentials(2, std::move(id), u"", clientCred_), sec::kOk);
  }

  // Passing no context starts a new one, whose handle replaces the one in client_; ServerStart
  // does the same with server_. A test can therefore run several exchanges in a row. Requirement
  // 0x10 is confidentiality, which makes the client insist on sealing.
  uint32_t ClientStart(std::vector<uint8_t>& negotiate, uint32_t requirements = 0x10) {
    uint32_t attributes;
    return package_.Initialize(&clientCred_, nullptr, u"svc", requirements, {}, 4096, client_, negotiate, attributes);
  }
  uint32_t ServerStart(std::span<const uint8_t> negotiate, std::vector<uint8_t>& challenge) {
    uint32_t attributes;
    return package_.Accept(&serverCred_, nullptr, negotiate, 0x10, 4096, server_, challenge, attributes);
  }
  uint32_t ClientFinish(std::span<const uint8_t> challenge, std::vector<uint8_t>& authenticate) {
    uint32_t attributes;
    return package_.Initialize(&clientCred_, &client_, u"svc", 0x10, challenge, 4096, client_, authenticate,
                               attributes);
  }
  // Acts on the context of the latest ServerStart. That context accepts one AUTHENTICATE, good or
  // bad; a further call gives kOutOfSequence.
  uint32_t ServerFinish(std::span<const uint8_t> authenticate) {
    std::vector<uint8_t> none;
    uint32_t attributes;
    return package_.Accept(&serverCred_, &server_, authenticate, 0x10, 4096, server_, none, attributes);
  }
  // The three messages of a good exchange, the server waiting for the last.
  void Run(std::vector<uint8_t>& negotiate, std::vector<uint8_t>& challenge, std::vector<uint8_t>& authenticate) {
    ASSERT_EQ(ClientStart(negotiate), sec::kContinueNeeded);
    ASSERT_EQ(ServerStart(negotiate, challenge), sec::kContinueNeeded);
    ASSERT_EQ(ClientFinish(challenge, authenticate), sec::kOk);
  }

  // An AUTHENTICATE made by hand, as a hostile or older client would.
  struct Forged {
    // The defaults match the account and the client credential of SetUp, so a Forged without
    // changes gives a message the server accepts, and each test changes only what it is about.
    std::u16string user = u"ann", domain = u"LAB", password = u"s3cret";
    bool announceMic = true;  // MIC flag in the blob's AV pairs
    bool putMic = true;
    uint32_t flags = 0;  // 0: the CHALLENGE's
    // Unset, the proof and blob are computed. Once set, even to an empty vector, the bytes are
    // sent as they are.
    std::optional<std::vector<uint8_t>> ntResponse;
  };
  // Needs the exact bytes of both earlier messages: the proof depends on the server's challenge
  // and the MIC covers all three messages. It returns a value, so its checks are EXPECTs; ASSERT
  // works only in void functions.
  std::vector<uint8_t> Forge(const std::vector<uint8_t>& negotiate, const std::vector<uint8_t>& challengeBytes,
                             const Forged& f) {
    ChallengeMessage challenge;
    std::vector<AvPair> info;
    EXPECT_TRUE(ReadChallenge(challengeBytes, challenge));
    EXPECT_TRUE(ReadAvPairs(challenge.targetInfo, info));
    // A little-endian 32-bit value with bit 2 set. The pair is part of the blob and so covered by
    // the proof: nobody without the password can remove it to get rid of the MIC check.
    if (f.announceMic) info.push_back({kAvFlags, {2, 0, 0, 0}});
    const uint8_t clientChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto blob = ClientBlob(0x01d0000000000000ull, clientChallenge, WriteAvPairs(info));
    uint8_t nt[16], key[16], proof[16], base[16], mic[16];
    // && keeps the order, as each call fills the input of the next. All keys come from the forged
    // user, domain and password, so even an unknown user sends a response that is consistent in
    // itself.
    EXPECT_TRUE(NtHash(f.password, nt) && NtOwfV2(nt, f.user, f.domain, key) &&
                NtProof(key, challenge.serverChallenge, blob, proof) && SessionBaseKey(key, proof, base));
    AuthenticateMessage m;
    m.flags = f.flags ? f.flags : challenge.flags;
    m.lmResponse.assign(24, 0);
    if (f.ntResponse) {
      m.ntResponse = *f.ntResponse;
    } else {
      m.ntResponse.assign(proof, proof + 16);
      m.ntResponse.insert(m.ntResponse.end(), blob.begin(), blob.end());
    }
    m.user = Utf16Bytes(f.user);
    m.domain = Utf16Bytes(f.domain);
    uint8_t exported[16];
    memset(exported, 0x42, 16);
    m.encryptedSessionKey.assign(exported, exported + 16);
    // The message carries the session key encrypted under the base key, while the MIC is keyed
    // with the plain one. The server has to recover the key before it can check the MIC.
    EXPECT_TRUE(Rc4Once(base, m.encryptedSessionKey));
    auto bytes = WriteAuthenticate(m);
    // The MIC is computed over the message before its own field is filled in, and then copied into
    // its place. Filling it in first would change the bytes being authenticated.
    EXPECT_TRUE(HmacMd5(exported, {negotiate, challengeBytes, bytes}, mic));
    if (f.putMic) memcpy(bytes.data() + kMicOffset, mic, 16);
    return bytes;
  }

  // package_ is built from accounts_, and members are constructed in the order of declaration, so
  // accounts_ has to stay first.
  AccountDatabase accounts_{"", 1000};
  NtlmPackage package_{accounts_};
  HandleValue serverCred_, clientCred_, client_, server_;
};

TEST_F(NtlmExchange, AForgedButCorrectAuthenticateIsAccepted) {
  std::vector<uint8_t> n, c, a;
  Run(n, c, a);
  EXPECT_EQ(ServerFinish(Forge(n, c, {})), sec::kOk);  // the forging helper itself is right
  // A client that announces no MIC sends none (gss-ntlmssp does so).
  Forged noMic;
  noMic.announceMic = false;
  noMic.putMic = false;
  // A second exchange is needed: the first context is finished, and the forged proof must fit the
  // new challenge.
  Run(n, c, a);
  EXPECT_EQ(ServerFinish(Forge(n, c, noMic)), sec::kOk);
}

// A wrong password and an unknown user get the same answer; the context is
// finished either way.
TEST_F(NtlmExchange, HostileAuthenticateMessagesAreDenied) {
  struct Case {
    const char* name;
    Forged forged;
    uint32_t status;
  };
  Forged wrongPassword, unknownUser, noMic, ntlmV1, anonymous, anonymousFlag;
  wrongPassword.password = u"guess";
  unknownUser.user = u"zed";
  // Unlike the accepted client without a MIC, this one keeps announceMic on: the blob promises a
  // MIC that the message doesn't hold.
  noMic.putMic = false;
  anonymousFlag.flags = 0xE28A8A35u;  // the ANONYMOUS flag with a good response
  // 24 bytes is the fixed length of an NTLMv1 response. After a 16-byte proof only 8 bytes would
  // be left, too few for the 28 fixed bytes of an NTLMv2 blob.
  ntlmV1.ntResponse = std::vector<uint8_t>(24, 0x11);
  anonymous.user = u"";
  anonymous.ntResponse = std::vector<uint8_t>();
  const Case cases[] = {
      {"wrong password", wrongPassword, sec::kLogonDenied},
      {"unknown user", unknownUser, sec::kLogonDenied},
      {"MIC announced but missing", noMic, sec::kLogonDenied},
      {"NTLMv1 response", ntlmV1, sec::kLogonDenied},
      {"anonymous (no user, no response)", anonymous, sec::kLogonDenied},
      {"anonymous flag", anonymousFlag, sec::kLogonDenied},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> n, c, a;
    Run(n, c, a);
    EXPECT_EQ(ServerFinish(Forge(n, c, k.forged)), k.status) << k.name;
    // `a` is the genuine client's answer to this very challenge and would have been accepted as
    // the first attempt. One context therefore allows one guess.
    EXPECT_EQ(ServerFinish(a), sec::kOutOfSequence) << k.name;  // finished: the good one is too late
  }
}

// The genuine client's message is altered in one way per case. The status tells the two kinds
// apart: kInvalidToken when the message cannot be read, kLogonDenied when it reads well but no
// longer matches its proof, MIC or keys.
TEST_F(NtlmExchange, ChangedAuthenticateMessagesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    uint32_t status;
  };
  // Rewrites a field descriptor: 16-bit length at `at`, 32-bit offset at `at` + 4, both
  // little-endian. The maximum length between them (`at` + 2) is left alone.
  auto field = [](std::vector<uint8_t>& m, size_t at, uint16_t length, uint32_t offset) {
    m[at] = static_cast<uint8_t>(length), m[at + 1] = static_cast<uint8_t>(length >> 8);
    for (int i = 0; i < 4; ++i) m[at + 4 + i] = static_cast<uint8_t>(offset >> (8 * i));
  };
  // Descriptors used: NT response at 20, user at 36; the flags are at 60 to 63, lowest byte first,
  // so m[63] & ~0x40 clears 0x40000000 and m[60] & ~0x20 clears 0x20. "User past the end" puts 200
  // bytes at 10 before the end, 190 too many. Offset 0xFFFFFF00 plus 60 is 0xFFFFFF3C, which
  // doesn't wrap in 32 bits. "Odd user length" turns the 6 bytes of "ann" into 7, no whole number
  // of UTF-16 units.
  const Case cases[] = {
      {"truncated to its header", [](auto& m) { m.resize(60); }, sec::kInvalidToken},
      {"truncated inside a payload", [](auto& m) { m.resize(m.size() - 3); }, sec::kInvalidToken},
      {"NT response outside the message", [&](auto& m) { field(m, 20, 60, 0xFFFFFF00u); }, sec::kInvalidToken},
      {"user past the end", [&](auto& m) { field(m, 36, 200, static_cast<uint32_t>(m.size() - 10)); },
       sec::kInvalidToken},
      {"user inside the header", [&](auto& m) { field(m, 36, 4, 8); }, sec::kInvalidToken},
      {"odd user length", [&](auto& m) { m[36] |= 1; }, sec::kInvalidToken},
      {"wrong signature", [](auto& m) { m[0] = 'X'; }, sec::kInvalidToken},
      {"wrong message type", [](auto& m) { m[8] = 1; }, sec::kInvalidToken},
      {"a NEGOTIATE instead", [](auto& m) { m = WriteNegotiate(0xE2088235u); }, sec::kInvalidToken},
      {"changed MIC", [](auto& m) { m[kMicOffset + 3] ^= 1; }, sec::kLogonDenied},
      {"changed flags (no key exchange)", [](auto& m) { m[63] &= static_cast<uint8_t>(~0x40); }, sec::kLogonDenied},
      {"changed flags (no sealing)", [](auto& m) { m[60] &= static_cast<uint8_t>(~0x20); }, sec::kLogonDenied},
      {"changed byte of the blob", [](auto& m) { m[m.size() - 30] ^= 1; }, sec::kLogonDenied},
      {"changed session key", [](auto& m) { m[m.size() - 1] ^= 1; }, sec::kLogonDenied},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> n, c, a;
    Run(n, c, a);
    k.change(a);
    EXPECT_EQ(ServerFinish(a), k.status) << k.name;
  }
}

TEST_F(NtlmExchange, AReplayedAuthenticateIsRefused) {
  std::vector<uint8_t> n, c, a;
  Run(n, c, a);
  ASSERT_EQ(ServerFinish(a), sec::kOk);
  EXPECT_EQ(ServerFinish(a), sec::kOutOfSequence);  // the same context
  // A new context has a new challenge: the old proof and MIC do not fit it.
  std::vector<uint8_t> n2, c2;
  ASSERT_EQ(ClientStart(n2), sec::kContinueNeeded);
  // The server gets the first exchange's NEGOTIATE `n` again, not `n2`, so that its new challenge
  // is what makes the replayed message fail.
  ASSERT_EQ(ServerStart(n, c2), sec::kContinueNeeded);
  EXPECT_EQ(ServerFinish(a), sec::kLogonDenied);
}

TEST_F(NtlmExchange, MalformedOrWeakNegotiateAndChallengeMessagesAreRefused) {
  std::vector<uint8_t> good;
  ASSERT_EQ(ClientStart(good), sec::kContinueNeeded);
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    uint32_t status;
  };
  auto with = [&](size_t at, uint8_t value) {
    auto m = good;
    m[at] = value;
    return m;
  };
  // The flags of a NEGOTIATE are at bytes 12 to 15, little-endian. 0xE2008235 lacks 0x00080000
  // (extended session security); 0xE2888234 has neither bit 1 (Unicode) nor bit 2 (OEM).
  auto flags = [&](uint32_t f) {
    auto m = good;
    for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<uint8_t>(f >> (8 * i));
    return m;
  };
  // A message that cannot be read gives kInvalidToken; one that reads well but offers too little
  // gives kUnsupportedFunction. The signature is compared with its case: byte 3 of "NTLMSSP" is
  // 'M', and 'm' is refused.
  const Case negotiates[] = {
      {"empty", {}, sec::kInvalidToken},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 20), sec::kInvalidToken},
      {"wrong signature", with(3, 'm'), sec::kInvalidToken},
      {"wrong type", with(8, 3), sec::kInvalidToken},
      {"domain past the end", with(16, 40), sec::kInvalidToken},
      {"too long", std::vector<uint8_t>(kMaxMessageBytes + 1, 0), sec::kInvalidToken},
      {"no extended session security (NTLMv1 keys)", flags(0xE2008235u), sec::kUnsupportedFunction},
      {"neither Unicode nor OEM", flags(0xE2888234u), sec::kUnsupportedFunction},
  };
  for (const Case& k : negotiates) {
    std::vector<uint8_t> out;
    EXPECT_EQ(ServerStart(k.message, out), k.status) << k.name;
  }

  // The client's side of a hostile server's CHALLENGE.
  std::vector<uint8_t> challenge;
  ASSERT_EQ(ServerStart(good, challenge), sec::kContinueNeeded);
  auto changed = [&](size_t at, uint8_t value) {
    auto m = challenge;
    m[at] = value;
    return m;
  };
  // The same CHALLENGE with its payload moved by `shift` bytes after a
  // header of `headerBytes` (48: no version) and the version flag as given.
  auto laidOut = [&](size_t headerBytes, size_t shift, bool versionFlag) {
    std::vector<uint8_t> m(challenge.begin(), challenge.begin() + static_cast<std::ptrdiff_t>(headerBytes));
    // The filler isn't zero, so a reader that takes the payload from right after the header, and
    // not from the offsets, gets wrong data.
    m.insert(m.end(), shift, 0xEE);
    m.insert(m.end(), challenge.begin() + kChallengeHeaderBytes, challenge.end());
    // The target name's descriptor is at 12 and the target information's at 40, each with its
    // offset 4 bytes in. Offsets count from the start of the message and must follow the move: 56
    // becomes 48 with the short header, and 64 after a gap of 8.
    for (size_t field : {12u, 40u})
      StoreLe32(m.data() + field + 4, LoadLe32(m.data() + field + 4) - static_cast<uint32_t>(kChallengeHeaderBytes) +
                                          static_cast<uint32_t>(headerBytes + shift));
    // The flags are at bytes 20 to 23, so this clears 0x02000000, which says that the header has a
    // version.
    if (!versionFlag) m[23] = static_cast<uint8_t>(m[23] & ~0x02);
    return m;
  };
  const Case challenges[] = {
      {"a 48-byte header without the version", laidOut(kShortChallengeHeaderBytes, 0, false), sec::kOk},
      {"the payload after a gap", laidOut(kChallengeHeaderBytes, 8, true), sec::kOk},
      {"a 48-byte header with the version flag", laidOut(kShortChallengeHeaderBytes, 0, true), sec::kInvalidToken},
      {"truncated", std::vector<uint8_t>(challenge.begin(), challenge.begin() + 40), sec::kInvalidToken},
      {"target information past the end", changed(41, 0x40), sec::kInvalidToken},
      {"target information without its end", std::vector<uint8_t>(challenge.begin(), challenge.end() - 4),
       sec::kInvalidToken},
      {"no extended session security", changed(22, challenge[22] & ~0x08), sec::kUnsupportedFunction},
      {"no sealing when asked for", changed(20, challenge[20] & ~0x20), sec::kUnsupportedFunction},
  };
  // Each case gets a new client context that waits for its CHALLENGE. The CHALLENGE answered
  // another NEGOTIATE, which the client cannot tell; only the server would notice, at the MIC.
  for (const Case& k : challenges) {
    std::vector<uint8_t> n, out;
    HandleValue fresh;
    uint32_t attributes;
    ASSERT_EQ(package_.Initialize(&clientCred_, nullptr, u"svc", 0x10, {}, 4096, fresh, n, attributes),
              sec::kContinueNeeded);
    EXPECT_EQ(package_.Initialize(&clientCred_, &fresh, u"svc", 0x10, k.message, 4096, fresh, out, attributes),
              k.status)
        << k.name;
  }
}

// An account from a file older than the NT hash is kept, but cannot log on
// until its password is set again.
TEST_F(NtlmExchange, AnAccountWithoutAnNtHashIsDeniedUntilItsPasswordIsSetAgain) {
  auto dir = std::filesystem::temp_directory_path() / ("ntlm-old-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "accounts";
  {
    std::ofstream out(file);
    // The user line ends after the 64-digit field and has no NT hash, which Load accepts.
    out << "sspd-accounts 1\nuser ann 1000 00112233 " << std::string(64, 'a') << "\n";
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  AccountDatabase old(file, 1000);
  std::string error;
  ASSERT_TRUE(old.Load(error)) << error;
  // A second server over the old accounts; the fixture's package_ stays the client. ServerStart
  // and ServerFinish work on package_, so the server's steps are written out here.
  NtlmPackage package(old);
  HandleValue serverCred, serverCtx;
  ASSERT_EQ(package.AcquireCredentials(1, std::nullopt, u"", serverCred), sec::kOk);
  std::vector<uint8_t> n, c, a, none;
  ASSERT_EQ(ClientStart(n), sec::kContinueNeeded);
  uint32_t attributes;
  ASSERT_EQ(package.Accept(&serverCred, nullptr, n, 0, 4096, serverCtx, c, attributes), sec::kContinueNeeded);
  ASSERT_EQ(ClientFinish(c, a), sec::kOk);
  // The client sees the same kLogonDenied as for a wrong password; the reason appears only on the
  // service's stderr. The capture has to start before Accept writes it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(package.Accept(&serverCred, &serverCtx, a, 0, 4096, serverCtx, none, attributes), sec::kLogonDenied);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("logon of \"ann\" denied: the account has no NT hash"), std::string::npos) << log;
  EXPECT_NE(log.find("set the password again"), std::string::npos) << log;

  // The same database object that `package` already uses, so the new password counts without a
  // reload. The denied context is finished, hence a whole new exchange with new handles.
  ASSERT_EQ(old.SetUser(u"ann", u"s3cret"), 0u);
  HandleValue client2, server2;
  std::vector<uint8_t> n2, c2, a2;
  ASSERT_EQ(package_.Initialize(&clientCred_, nullptr, u"", 0, {}, 4096, client2, n2, attributes),
            sec::kContinueNeeded);
  ASSERT_EQ(package.Accept(&serverCred, nullptr, n2, 0, 4096, server2, c2, attributes), sec::kContinueNeeded);
  ASSERT_EQ(package_.Initialize(&clientCred_, &client2, u"", 0, c2, 4096, client2, a2, attributes), sec::kOk);
  EXPECT_EQ(package.Accept(&serverCred, &server2, a2, 0, 4096, server2, none, attributes), sec::kOk);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sspd
