// The stand-in security package that sspd answers the table operations with.
// It calls itself "NTLM" because that is the package the library serves, but
// it is NOT NTLM and NOT a security product: a small challenge-response
// exchange over the accounts file, built only from OpenSSL's primitives
// (PBKDF2-HMAC-SHA256, HMAC-SHA256, AES-256-GCM, the random generator), so
// that the library's calls can be run end to end on a host.
//
// The exchange, three tokens (all numbers little-endian):
//   client -> server  NEGOTIATE     "SSPD" u16 1 u16 1, client nonce (16), u16 user units,
//                                   u16 domain units, user, domain (UTF-16)
//   server -> client  CHALLENGE     "SSPD" u16 1 u16 2, server nonce (16), u32 iterations,
//                                   u16 salt bytes, salt        (the user's, from the accounts file)
//   client -> server  AUTHENTICATE  "SSPD" u16 1 u16 3, proof (32)
// The client derives K = PBKDF2-HMAC-SHA256(password, salt, iterations),
// which is what the accounts file stores, and proves it knows K with
// HMAC-SHA256(K, "client proof" | transcript); the server checks the proof
// against the stored hash. Both sides then derive a 16-byte session key and
// one signing and one sealing key per direction from K and the transcript.
//
// Signatures (16 bytes): u32 1, the first 8 bytes of HMAC-SHA256 over the
// sequence number and the data buffers, u32 sequence number. Sealing:
// AES-256-GCM over the data buffers in place (read-only ones authenticated
// only), the sequence number as additional data, trailer = IV (12) | tag (16).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accounts.h"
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

class StandInPackage {
 public:
  static constexpr char16_t kName[] = u"NTLM";
  static constexpr char16_t kComment[] = u"sspd stand-in package";  // fits the 46-byte comment area
  static constexpr uint32_t kCapabilities = 0x13;                   // integrity, privacy, connection
  static constexpr uint16_t kRpcId = 10;
  static constexpr uint32_t kMaxToken = 2048;
  static constexpr uint32_t kSignatureSize = 16;
  static constexpr uint32_t kTrailerSize = 28;
  static constexpr uint32_t kSupportedFlags = 0x0001081Cu;  // replay, sequence, confidentiality, connection, integrity
  static constexpr uint64_t kNeverExpires = 0x7FFFFFFFFFFFFFFFull;

  explicit StandInPackage(AccountDatabase& accounts, size_t maxHandles = 1024);
  ~StandInPackage();

  // Credentials: use 1 inbound (a server), 2 outbound (a client, needs an
  // identity), 3 both.
  uint32_t AcquireCredentials(uint32_t use, std::optional<Identity> identity, const std::u16string& principal,
                              HandleValue& handle);
  uint32_t FreeCredentials(HandleValue handle);

  // One leg of the exchange. `output` receives the next token (at most
  // `outputCapacity` bytes; kBufferTooSmall, with nothing changed, when it
  // would not fit).
  uint32_t Initialize(const HandleValue* credential, const HandleValue* context, const std::u16string& target,
                      uint32_t requirements, std::span<const uint8_t> input, size_t outputCapacity,
                      HandleValue& newContext, std::vector<uint8_t>& output, uint32_t& attributes);
  uint32_t Accept(const HandleValue* credential, const HandleValue* context, std::span<const uint8_t> input,
                  uint32_t requirements, size_t outputCapacity, HandleValue& newContext, std::vector<uint8_t>& output,
                  uint32_t& attributes);
  uint32_t DeleteContext(HandleValue handle);
  // 0 for a context this package issued, else kInvalidHandle.
  uint32_t CheckContext(HandleValue handle);

  // Attributes of a complete context.
  enum class Text { Names, Target, Authority };
  uint32_t TextAttribute(HandleValue handle, Text which, std::u16string& text);
  uint32_t SessionKey(HandleValue handle, std::vector<uint8_t>& key);

  uint32_t Sign(HandleValue handle, uint32_t qop, std::vector<MessageBuffer>& buffers, uint32_t sequence);
  uint32_t Verify(HandleValue handle, std::vector<MessageBuffer>& buffers, uint32_t sequence);
  uint32_t Seal(HandleValue handle, uint32_t qop, std::vector<MessageBuffer>& buffers, uint32_t sequence);
  uint32_t Unseal(HandleValue handle, std::vector<MessageBuffer>& buffers, uint32_t sequence);

  // The package array of the enumeration: one 20-byte record and its tagged
  // UTF-16 strings.
  static std::vector<uint8_t> PackageArray();

  size_t LiveCredentials() const;
  size_t LiveContexts() const;

 private:
  struct Credential;
  struct Context;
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

  AccountDatabase& accounts_;
  const size_t maxHandles_;
  mutable std::mutex lock_;
  uint32_t nextId_ = 1;
  std::map<uint32_t, std::shared_ptr<Credential>> credentials_;
  std::map<uint32_t, std::shared_ptr<Context>> contexts_;
};

}  // namespace sspd
