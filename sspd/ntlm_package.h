// sspd's security package "NTLM": NTLM as the protocol's public
// documentation describes it, in both roles, over the accounts file.
//
//   client -> server  NEGOTIATE     the flags the client offers (extended session security needed)
//   server -> client  CHALLENGE     the flags both use, a random server challenge, and
//                                   the target information (NetBIOS and DNS names of the
//                                   service's domain and computer, a time stamp)
//   client -> server  AUTHENTICATE  the NTLMv2 response (NTProofStr and the client's blob:
//                                   time stamp, random client challenge, the target
//                                   information with the MIC flag), the user and domain,
//                                   the random session key under RC4 with the key
//                                   exchange key, and the MIC over the three messages
//
// Only NTLMv2 with extended session security, 128-bit keys and key exchange
// is spoken: LM and NTLMv1 responses and anonymous logons are refused, as are
// clients that do not offer extended session security or Unicode (those are
// the forms whose keys and responses can be broken offline). The server
// checks the NTLMv2 proof against the NT hash the accounts file keeps, and
// the MIC whenever the client's blob announces one.
//
// Messages: 16-byte signatures (u32 1, the first 8 bytes of HMAC-MD5 over the
// sequence number and the data under the direction's signing key, sealed
// with the direction's RC4 state, u32 sequence number). Sealing: RC4 over the
// data buffers, in the direction's stream, then the signature as the trailer.
// Each direction counts its own sequence numbers (a connection context): the
// caller's sequence number argument is not used, and a message that arrives
// out of order is SEC_E_OUT_OF_SEQUENCE.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accounts.h"
#include "handle_table.h"
#include "request_decoder.h"

namespace sspd {

struct Identity {
  std::u16string user;
  std::u16string domain;
  std::u16string password;
  ~Identity();
};

// One buffer of a message: its type as sent, its data (the content the
// caller sent, at its full length) and its cbBuffer (in: as sent; out: as
// the service reports it).
struct MessageBuffer {
  uint32_t type = 0;
  std::span<uint8_t> data;
  uint32_t length = 0;
};

// The names the service gives itself in the CHALLENGE's target information.
struct NtlmNames {
  std::u16string domain = u"SSPD";
  std::u16string computer = u"SSPD-HOST";
};

class NtlmPackage {
 public:
  static constexpr char16_t kName[] = u"NTLM";
  static constexpr char16_t kComment[] = u"sspd NTLM (NTLMv2)";  // fits the 46-byte comment area
  // Integrity, privacy, token only (no SSL-style framing), connection,
  // multiple legs required.
  static constexpr uint32_t kCapabilities = 0x37;
  static constexpr uint16_t kRpcId = 10;
  static constexpr uint32_t kMaxToken = 2888;
  static constexpr uint32_t kSignatureSize = 16;
  static constexpr uint32_t kTrailerSize = 16;
  // Replay, sequence, confidentiality, connection, integrity (client's and server's bit).
  static constexpr uint32_t kSupportedFlags = 0x0003081Cu;
  static constexpr uint64_t kNeverExpires = 0x7FFFFFFFFFFFFFFFull;

  // `maxHandles` credentials and as many contexts per connection (see handle_table.h).
  explicit NtlmPackage(AccountDatabase& accounts, NtlmNames names = {}, size_t maxHandles = 1024);
  ~NtlmPackage();
  // At most `total` credentials (and as many contexts) over all connections,
  // `perUser` over those of one connecting user with a share.
  void SetHandleLimits(size_t total, size_t perUser) {
    credentials_.SetLimits(total, perUser);
    contexts_.SetLimits(total, perUser);
  }
  // The handles of a connection that has closed.
  void ReleaseConnection(uint64_t connection);
  // Where the acceptor's refusals go, one line each naming the reason (never
  // a password, hash or key); by default "sspd: LINE" on standard error.
  void SetLog(std::function<void(const std::string&)> log);

  // Credentials: use 1 inbound (a server), 2 outbound (a client, needs an
  // identity), 3 both.
  uint32_t AcquireCredentials(uint32_t use, std::optional<Identity> identity, const std::u16string& principal,
                              HandleValue& handle);
  uint32_t FreeCredentials(HandleValue handle);

  // One leg of the exchange. `output` receives the next token (at most
  // `outputCapacity` bytes; kBufferTooSmall, with nothing changed, when it
  // would not fit). `bindings`: the application's SEC_CHANNEL_BINDINGS, if
  // it gave any. The client puts their hash in its AUTHENTICATE; the server
  // refuses a client whose hash is for other bindings (kBadBindings), and one
  // without a hash when RequireChannelBindings is on.
  uint32_t Initialize(const HandleValue* credential, const HandleValue* context, const std::u16string& target,
                      uint32_t requirements, std::span<const uint8_t> input, size_t outputCapacity,
                      HandleValue& newContext, std::vector<uint8_t>& output, uint32_t& attributes,
                      std::span<const uint8_t> bindings = {});
  uint32_t Accept(const HandleValue* credential, const HandleValue* context, std::span<const uint8_t> input,
                  uint32_t requirements, size_t outputCapacity, HandleValue& newContext, std::vector<uint8_t>& output,
                  uint32_t& attributes, std::span<const uint8_t> bindings = {});
  // Set before the service answers anything.
  void RequireChannelBindings(bool required) { requireBindings_ = required; }
  uint32_t DeleteContext(HandleValue handle);
  // 0 for a context this package issued, else kInvalidHandle.
  uint32_t CheckContext(HandleValue handle);

  // Attributes of a complete context.
  enum class Text { Names, Target, Authority };
  uint32_t TextAttribute(HandleValue handle, Text which, std::u16string& text);
  uint32_t SessionKey(HandleValue handle, std::vector<uint8_t>& key);
  // The NTLM flags the exchange settled on.
  uint32_t NegotiatedFlags(HandleValue handle, uint32_t& flags);

  uint32_t Sign(HandleValue handle, uint32_t qop, std::vector<MessageBuffer>& buffers, uint32_t sequence);
  uint32_t Verify(HandleValue handle, std::vector<MessageBuffer>& buffers, uint32_t sequence);
  uint32_t Seal(HandleValue handle, uint32_t qop, std::vector<MessageBuffer>& buffers, uint32_t sequence);
  uint32_t Unseal(HandleValue handle, std::vector<MessageBuffer>& buffers, uint32_t sequence);

  // The package array of the enumeration: one 20-byte record and its tagged
  // UTF-16 strings.
  static std::vector<uint8_t> PackageArray();

  size_t LiveCredentials() const;
  size_t LiveContexts() const;

  struct Context;

 private:
  struct Credential;
  std::shared_ptr<Credential> FindCredential(const HandleValue* handle) const;
  std::shared_ptr<Context> FindContext(HandleValue handle) const;
  // The context of `handle` once its exchange is complete, held under its
  // lock for as long as the result lives; empty otherwise.
  struct CompleteContextLock {
    std::shared_ptr<Context> context;
    std::unique_lock<std::mutex> lock;
    explicit operator bool() const { return context != nullptr; }
    Context* operator->() const { return context.get(); }
  };
  CompleteContextLock CompleteContext(HandleValue handle) const;
  uint32_t AddContext(std::shared_ptr<Context> context, HandleValue& handle);
  // Logs the line and returns `status`.
  uint32_t Refuse(const std::string& line, uint32_t status) const;

  AccountDatabase& accounts_;
  const NtlmNames names_;
  std::function<void(const std::string&)> log_;
  bool requireBindings_ = false;
  HandleTable<Credential> credentials_;
  HandleTable<Context> contexts_;
};

}  // namespace sspd
