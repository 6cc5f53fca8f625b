// sspd's NTLM against independent implementations, run as black boxes by
// interop/ntlm_peer.py with Debian's python3: gss-ntlmssp (python3-gssapi)
// as acceptor of our client and as initiator against our server, and
// python3-ntlm-auth as a further client. In each direction: the logon, a
// wrong password, sealing and signing across, and a changed byte.
//
// Where the peers are not installed the tests are skipped, except under CI
// (CI set in the environment), where a missing peer is a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "accounts.h"
#include "ntlm_package.h"
#include "status.h"
#include "test_support.h"

namespace sspd {
namespace {

// One path for the availability check and the spawned peer, so the interpreter whose modules were
// tested is the one that runs.
constexpr char kPython[] = "/usr/bin/python3";
// Asked for by both of our roles: OurStep passes it to Initialize and to Accept, so sealing and
// signing are wanted in either direction.
constexpr uint32_t kRequirements = 0x10 | 0x8 | 0x4 | 0x10000;  // confidentiality, sequence, replay, integrity

// Encodes a token as one argument of a peer command. No bytes become "-", because an empty
// argument would vanish from a line split at spaces.
std::string Base64(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return "-";
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 16 bytes need 24 + 1 = 25. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reverse of Base64, with "-" and "" both giving no bytes. Text that does not decode also gives an
// empty vector, so a caller sees bad input as an empty token.
std::vector<uint8_t> FromBase64(const std::string& text) {
  if (text == "-" || text.empty()) return {};
  std::vector<uint8_t> out(3 * text.size() / 4 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock yields three bytes per four characters whatever the padding. A 16-byte
  // signature arrives as 24 characters ending in "==", decodes to 18, and the two '=' bring it
  // back to 16.
  size_t length = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;  // DecodeBlock counts the padding
  out.resize(length);
  return out;
}

// Returns false with the reason in `why` at the first thing missing. It starts a shell and an
// interpreter, and SetUp calls it before each test.
bool PeersInstalled(std::string& why) {
  const std::string check = std::string(kPython) + " -c 'import gssapi, ntlm_auth' 2>/dev/null";
  if (!std::filesystem::exists(kPython) || std::system(check.c_str()) != 0) {
    why = "python3-gssapi or python3-ntlm-auth is not installed for /usr/bin/python3";
    return false;
  }
  // Looked for separately because the gssapi module can be imported without this mechanism being
  // configured.
  if (!std::filesystem::exists("/etc/gss/mech.d/mech.ntlmssp.conf")) {
    why = "gss-ntlmssp is not installed";
    return false;
  }
  return true;
}

// The peer program: one command a line in, one answer a line out.
class Peer {
 public:
  // Starts the peer with its stdin and stdout on two pipes and waits for its first line. If the
  // program cannot be run, the child exits, the pipe closes, Read gives "" and ready() stays
  // false.
  Peer(const std::vector<std::string>& args, const std::string& userFile) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // Set after the fork, so only the child sees it and the test process keeps its own
      // environment.
      if (!userFile.empty()) ::setenv("NTLM_USER_FILE", userFile.c_str(), 1);
      std::vector<std::string> all = {kPython, SOURCE_DIR "/interop/ntlm_peer.py"};
      all.insert(all.end(), args.begin(), args.end());
      // The pointers refer into the strings of `all`, so `all` must be complete before they are
      // taken and must live until execv.
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    // Blocks until the peer has started, so no command is sent before it can answer.
    ready_ = Read() == "ready";
  }
  ~Peer() {
    // Closing our end gives the child end of input. This has to come before waitpid, or a peer
    // still waiting for a command would never exit and the wait would hang.
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    // pid_ is still -1 when a pipe or the fork failed, and waitpid(-1) would wait for any child of
    // the process.
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }

  // Strictly one line out, then one line back. An empty result means the peer closed its output or
  // sent an empty line.
  std::string Ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    // A stream on a pipe is fully buffered. Without the flush the command would stay here while
    // both processes wait to read.
    std::fflush(to_);
    return Read();
  }

 private:
  std::string Read() {
    char* text = nullptr;
    size_t capacity = 0;
    const ssize_t n = from_ ? ::getline(&text, &capacity, from_) : -1;
    std::string line = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    // getline may allocate even when it fails, so the buffer is freed on both paths; free accepts
    // null.
    std::free(text);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

// "word rest": the rest when the answer starts with `word`, else nullopt.
std::optional<std::string> Answer(const std::string& line, const std::string& word) {
  // A bare word succeeds with empty text: "ok" asked for "ok" gives "", which still tests true as
  // an optional.
  if (line == word) return std::string();
  // The space belongs to the match, so a longer word with the same beginning is not taken. "token
  // abcd" asked for "token" gives "abcd".
  if (line.rfind(word + " ", 0) != 0) return std::nullopt;
  return line.substr(word.size() + 1);
}

class NtlmInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!PeersInstalled(why)) {
      // FAIL and GTEST_SKIP both return from SetUp, so the account and user file are made only
      // when the peers are there.
      if (std::getenv("CI")) FAIL() << why << " (CI installs them: .ci/run, scripts/setup.sh)";
      GTEST_SKIP() << why;
    }
    // The same user and password go to both sides: this database serves the tests of our server,
    // the file below the gssapi acceptor.
    ASSERT_EQ(accounts_.SetUser(u"ann", u"s3cret"), 0u);
    userFile_ = dir_.path() / "ntlm_users";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test starts its peer.
    std::ofstream(userFile_) << "LAB:ann:s3cret\n";
  }

  // One of our package's sides.
  struct Side {
    // Credential and context of one logon. `started` decides whether the next leg opens a context
    // or continues this one.
    HandleValue credential, context;
    bool started = false;
  };

  // Runs one leg of the handshake in either role. A null context opens a new one, whose handle
  // lands in side.context for later legs and for sealing and signing.
  uint32_t OurStep(Side& side, bool client, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    uint32_t attributes = 0;
    out.clear();
    const HandleValue* context = side.started ? &side.context : nullptr;
    uint32_t status =
        client ? package_.Initialize(&side.credential, context, u"host/sspd", kRequirements, in, 4096, side.context,
                                     out, attributes)
               : package_.Accept(&side.credential, context, in, kRequirements, 4096, side.context, out, attributes);
    // Set even when the leg failed, so a Side serves one logon and a new attempt needs a new Side.
    side.started = true;
    return status;
  }

  // Our client against the peer acceptor; the status of our last leg, or the
  // peer's error. `peerDone` tells whether the peer accepted.
  uint32_t LogOnToPeer(Peer& peer, Side& side, const std::u16string& password, std::string& peerAnswer) {
    Identity id;
    id.user = u"ann";
    id.domain = u"LAB";
    id.password = password;
    EXPECT_EQ(package_.AcquireCredentials(2, std::move(id), u"", side.credential), sec::kOk);
    std::vector<uint8_t> negotiate, authenticate;
    EXPECT_EQ(OurStep(side, true, {}, negotiate), sec::kContinueNeeded);
    const std::string challenge = peer.Ask("step " + Base64(negotiate));
    auto token = Answer(challenge, "token");
    // The peer refused our NEGOTIATE. Its line goes back in peerAnswer and the error status makes
    // the caller's check for kOk fail.
    if (!token) {
      peerAnswer = challenge;
      return sec::kInternalError;
    }
    uint32_t status = OurStep(side, true, FromBase64(*token), authenticate);
    if (status != sec::kOk) return status;
    // Our client is finished once it has built the AUTHENTICATE, before the acceptor has judged
    // the password. The verdict is therefore in peerAnswer, not in the returned status.
    peerAnswer = peer.Ask("step " + Base64(authenticate));
    return status;
  }

  // The peer initiator against our server: our last status.
  uint32_t LogOnFromPeer(Peer& peer, Side& side) {
    EXPECT_EQ(package_.AcquireCredentials(1, std::nullopt, u"host/sspd", side.credential), sec::kOk);
    // "step -" hands the initiator an empty token, which makes it produce its NEGOTIATE.
    auto negotiate = Answer(peer.Ask("step -"), "token");
    if (!negotiate) return sec::kInternalError;
    std::vector<uint8_t> challenge, none;
    uint32_t status = OurStep(side, false, FromBase64(*negotiate), challenge);
    if (status != sec::kContinueNeeded) return status;
    const std::string line = peer.Ask("step " + Base64(challenge));
    // An initiator may count itself finished on sending the AUTHENTICATE ("done") or expect more
    // ("token"). The message is carried the same way in both.
    auto authenticate = Answer(line, "done");
    if (!authenticate) authenticate = Answer(line, "token");
    // Recorded as a failure here, so a peer that stopped early is not mistaken for a logon our
    // server denied.
    if (!authenticate) {
      ADD_FAILURE() << "the peer did not answer the CHALLENGE: " << line;
      return sec::kInternalError;
    }
    return OurStep(side, false, FromBase64(*authenticate), none);
  }

  // Our sealing: signature (16) then the sealed bytes, as a GSS wrap token lays them out.
  uint32_t OurSeal(Side& side, const std::string& text, std::vector<uint8_t>& wrapped) {
    std::vector<uint8_t> data(text.begin(), text.end()), signature(16);
    std::vector<MessageBuffer> buffers = {{2, signature, 16}, {1, data, static_cast<uint32_t>(data.size())}};
    uint32_t status = package_.Seal(side.context, 0, buffers, 0);
    // Signature and data are read after the call, so this relies on Seal writing its results
    // through the buffers into both vectors.
    wrapped = signature;
    wrapped.insert(wrapped.end(), data.begin(), data.end());
    return status;
  }
  uint32_t OurUnseal(Side& side, std::vector<uint8_t> wrapped, std::string& text) {
    // Too short to hold a signature, and the split at byte 16 would run past the end. A peer
    // answer that did not decode also ends here.
    if (wrapped.size() < 16) return sec::kInvalidToken;
    std::vector<uint8_t> signature(wrapped.begin(), wrapped.begin() + 16), data(wrapped.begin() + 16, wrapped.end());
    std::vector<MessageBuffer> buffers = {{2, signature, 16}, {1, data, static_cast<uint32_t>(data.size())}};
    uint32_t status = package_.Unseal(side.context, buffers, 0);
    // Copied whatever the status, so `text` means something only after kOk.
    text.assign(data.begin(), data.end());
    return status;
  }
  uint32_t OurSign(Side& side, const std::string& text, std::vector<uint8_t>& signature) {
    std::vector<uint8_t> data(text.begin(), text.end());
    signature.assign(16, 0);
    std::vector<MessageBuffer> buffers = {{1, data, static_cast<uint32_t>(data.size())}, {2, signature, 16}};
    return package_.Sign(side.context, 0, buffers, 0);
  }
  uint32_t OurVerify(Side& side, const std::string& text, std::vector<uint8_t> signature) {
    std::vector<uint8_t> data(text.begin(), text.end());
    // Keeps a short or undecodable peer signature from reaching Verify. A longer one is passed on
    // with its real size.
    if (signature.size() < 16) return sec::kInvalidToken;
    std::vector<MessageBuffer> buffers = {{1, data, static_cast<uint32_t>(data.size())},
                                          {2, signature, static_cast<uint32_t>(signature.size())}};
    return package_.Verify(side.context, buffers, 0);
  }

  static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

  // Messages both ways over a complete context: sealing, signing, changed bytes.
  void MessagesBothWays(Peer& peer, Side& side) {
    // Ours sealed, the peer unseals.
    std::vector<uint8_t> wrapped;
    // From here on the order matters: each direction has a running sequence number and RC4 state,
    // so a message skipped or handled twice puts the two sides out of step.
    ASSERT_EQ(OurSeal(side, "sealed by sspd", wrapped), sec::kOk);
    EXPECT_EQ(peer.Ask("unwrap " + Base64(wrapped)), "ok " + Base64(Bytes("sealed by sspd")));
    // The peer sealed, ours unseals.
    auto theirs = Answer(peer.Ask("wrap " + Base64(Bytes("sealed by the peer"))), "ok");
    // ASSERT rather than EXPECT, because the value is dereferenced next.
    ASSERT_TRUE(theirs);
    std::string text;
    EXPECT_EQ(OurUnseal(side, FromBase64(*theirs), text), sec::kOk);
    EXPECT_EQ(text, "sealed by the peer");

    // Ours signed, the peer verifies; the peer signed, ours verifies.
    std::vector<uint8_t> signature;
    ASSERT_EQ(OurSign(side, "signed by sspd", signature), sec::kOk);
    EXPECT_EQ(peer.Ask("verify " + Base64(Bytes("signed by sspd")) + " " + Base64(signature)), "ok");
    auto theirSignature = Answer(peer.Ask("sign " + Base64(Bytes("signed by the peer"))), "ok");
    ASSERT_TRUE(theirSignature);
    EXPECT_EQ(OurVerify(side, "signed by the peer", FromBase64(*theirSignature)), sec::kOk);

    // A changed byte of the peer's: refused, and the unchanged message after
    // it still comes through (the refused one moved nothing).
    theirs = Answer(peer.Ask("wrap " + Base64(Bytes("changed on the way"))), "ok");
    ASSERT_TRUE(theirs);
    auto changed = FromBase64(*theirs);
    // The signature takes the first 16 bytes, so the last byte belongs to the sealed text.
    changed.back() ^= 1;
    EXPECT_EQ(OurUnseal(side, changed, text), sec::kMessageAltered);
    // The same token again. It opens only if the refused attempt left the receiving cipher and
    // sequence number where they were.
    EXPECT_EQ(OurUnseal(side, FromBase64(*theirs), text), sec::kOk);
    EXPECT_EQ(text, "changed on the way");
    theirSignature = Answer(peer.Ask("sign " + Base64(Bytes("signed, then changed"))), "ok");
    ASSERT_TRUE(theirSignature);
    EXPECT_EQ(OurVerify(side, "signed, then chanced", FromBase64(*theirSignature)), sec::kMessageAltered);
    EXPECT_EQ(OurVerify(side, "signed, then changed", FromBase64(*theirSignature)), sec::kOk);

    // A changed byte of ours: the peer refuses it, sealed or signed.
    ASSERT_EQ(OurSeal(side, "changed on the way", wrapped), sec::kOk);
    // Our own changed messages come last, since nothing after them needs the peer's receiving
    // state to be in step.
    wrapped.back() ^= 1;
    EXPECT_TRUE(Answer(peer.Ask("unwrap " + Base64(wrapped)), "error")) << "the peer took a changed message";
    ASSERT_EQ(OurSign(side, "signed, then changed", signature), sec::kOk);
    EXPECT_TRUE(Answer(peer.Ask("verify " + Base64(Bytes("signed, then chanced")) + " " + Base64(signature)), "error"))
        << "the peer took a changed signed message";

    uint32_t flags = 0;
    // The flags go to the test output to show what the two implementations agreed on; only the
    // call's status is checked.
    EXPECT_EQ(package_.NegotiatedFlags(side.context, flags), sec::kOk);
    std::printf("negotiated NTLM flags 0x%08X\n", flags);
  }

  testsupport::TempDir dir_;
  std::filesystem::path userFile_;
  AccountDatabase accounts_{"", 1000};
  // Declared after accounts_ because it is built from it. The user added later in SetUp must be
  // visible to it.
  NtlmPackage package_{accounts_, NtlmNames{u"LAB", u"SSPD-TEST"}};
};

TEST_F(NtlmInterop, OurClientLogsOnToGssNtlmsspAndMessagesCross) {
  Peer peer({"--peer", "gssapi", "--role", "acceptor"}, userFile_);
  ASSERT_TRUE(peer.ready());
  Side side;
  std::string answer;
  ASSERT_EQ(LogOnToPeer(peer, side, u"s3cret", answer), sec::kOk);
  ASSERT_TRUE(Answer(answer, "done")) << answer;
  // The acceptor's own view of who logged on, so domain and user both crossed intact.
  EXPECT_EQ(peer.Ask("name"), "ok LAB\\ann");
  MessagesBothWays(peer, side);
}

TEST_F(NtlmInterop, GssNtlmsspRefusesOurClientsWrongPassword) {
  Peer peer({"--peer", "gssapi", "--role", "acceptor"}, userFile_);
  ASSERT_TRUE(peer.ready());
  Side side;
  std::string answer;
  ASSERT_EQ(LogOnToPeer(peer, side, u"guess", answer), sec::kOk);  // the client cannot tell
  EXPECT_TRUE(Answer(answer, "error")) << answer;
}

// The initiator gets its identity on the command line and needs no user file, hence the empty
// path.
TEST_F(NtlmInterop, GssNtlmsspLogsOnToOurServerAndMessagesCross) {
  Peer peer({"--peer", "gssapi", "--role", "initiator", "--user", "ann", "--domain", "LAB", "--password", "s3cret"},
            "");
  ASSERT_TRUE(peer.ready());
  Side side;
  ASSERT_EQ(LogOnFromPeer(peer, side), sec::kOk);
  std::u16string name;
  // Read from the server's context: the name comes from the logon itself, not from our credential.
  ASSERT_EQ(package_.TextAttribute(side.context, NtlmPackage::Text::Names, name), sec::kOk);
  EXPECT_EQ(name, u"LAB\\ann");
  MessagesBothWays(peer, side);
}

TEST_F(NtlmInterop, OurServerDeniesGssNtlmsspWithAWrongPasswordOrUnknownUser) {
  // A known user with a wrong password and an unknown user must end in the same status. Each round
  // has its own peer, which is ended before the next starts.
  for (const char* user : {"ann", "zed"}) {
    Peer peer({"--peer", "gssapi", "--role", "initiator", "--user", user, "--domain", "LAB", "--password", "guess"},
              "");
    ASSERT_TRUE(peer.ready());
    Side side;
    EXPECT_EQ(LogOnFromPeer(peer, side), sec::kLogonDenied) << user;
  }
}

// A second client implementation with its own message and sealing code, so agreement does not rest
// on gss-ntlmssp alone.
TEST_F(NtlmInterop, NtlmAuthLogsOnToOurServerAndMessagesCross) {
  Peer peer({"--peer", "ntlm-auth", "--role", "initiator", "--user", "ann", "--domain", "LAB", "--password", "s3cret"},
            "");
  ASSERT_TRUE(peer.ready());
  Side side;
  ASSERT_EQ(LogOnFromPeer(peer, side), sec::kOk);
  MessagesBothWays(peer, side);
}

TEST_F(NtlmInterop, OurServerDeniesNtlmAuthWithAWrongPassword) {
  Peer peer({"--peer", "ntlm-auth", "--role", "initiator", "--user", "ann", "--domain", "LAB", "--password", "guess"},
            "");
  ASSERT_TRUE(peer.ready());
  Side side;
  EXPECT_EQ(LogOnFromPeer(peer, side), sec::kLogonDenied);
}

}  // namespace
}  // namespace sspd
