// The NTLM package's primitives, all from OpenSSL's libcrypto. MD4 and RC4
// live in its legacy provider, which LoadCryptoProviders loads explicitly
// (with the default provider beside it).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace sspd::ntlm {

constexpr size_t kKeyBytes = 16;

// Loads the legacy and default providers once; false (with the reason in
// `error`) when MD4 or RC4 cannot be had.
bool LoadCryptoProviders(std::string* error = nullptr);

// MD4 of the UTF-16LE password: the NT hash.
bool NtHash(const std::u16string& password, uint8_t (&hash)[kKeyBytes]);
// HMAC-MD5 over the parts in order.
bool HmacMd5(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
             uint8_t (&mac)[kKeyBytes]);
bool Md5(std::initializer_list<std::span<const uint8_t>> parts, uint8_t (&digest)[kKeyBytes]);
// NTOWFv2: HMAC-MD5(NT hash, UTF-16LE(upper-case user + domain)).
bool NtOwfV2(const uint8_t (&ntHash)[kKeyBytes], const std::u16string& user, const std::u16string& domain,
             uint8_t (&key)[kKeyBytes]);
// The NTLMv2 "upper case" of a user name: ASCII and Latin-1 letters.
std::u16string UpperCase(std::u16string text);

// An RC4 key stream that keeps its state from call to call.
class Rc4 {
 public:
  Rc4() = default;
  ~Rc4();
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  bool Init(std::span<const uint8_t> key);
  bool Apply(std::span<uint8_t> data);
  // Copies the state (so that a message that fails its check changes nothing).
  bool CopyFrom(const Rc4& other);
  bool ready() const { return ctx_ != nullptr; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// RC4 with a fresh key over one block (the key exchange).
bool Rc4Once(std::span<const uint8_t> key, std::span<uint8_t> data);

constexpr size_t kChallengeBytes = 8;

// The client's blob ("temp"): 01 01, 6 zero bytes, time stamp, client
// challenge, 4 zero bytes, target information, 4 zero bytes.
std::vector<uint8_t> ClientBlob(uint64_t timestamp, const uint8_t (&clientChallenge)[kChallengeBytes],
                                std::span<const uint8_t> targetInfo);
// NTProofStr = HMAC-MD5(ResponseKeyNT, server challenge | blob).
bool NtProof(const uint8_t (&responseKey)[kKeyBytes], const uint8_t (&serverChallenge)[kChallengeBytes],
             std::span<const uint8_t> blob, uint8_t (&proof)[kKeyBytes]);
// Session base key = HMAC-MD5(ResponseKeyNT, NTProofStr); with NTLMv2 it is
// also the key exchange key.
bool SessionBaseKey(const uint8_t (&responseKey)[kKeyBytes], const uint8_t (&proof)[kKeyBytes],
                    uint8_t (&key)[kKeyBytes]);
// The signing and sealing keys of one direction from the exported session key.
bool SigningKey(const uint8_t (&exportedKey)[kKeyBytes], bool clientToServer, uint8_t (&key)[kKeyBytes]);
bool SealingKey(const uint8_t (&exportedKey)[kKeyBytes], bool clientToServer, uint8_t (&key)[kKeyBytes]);

constexpr size_t kSignatureBytes = 16;

// One direction of a context's message protection: its signing key, its RC4
// stream (keyed with its sealing key) and its next sequence number.
struct MessageDirection {
  uint8_t signingKey[kKeyBytes] = {};
  Rc4 sealing;
  uint32_t sequence = 0;
  bool keyExchange = true;  // the checksum goes through the RC4 stream
  ~MessageDirection();
  bool Init(const uint8_t (&exportedKey)[kKeyBytes], bool clientToServer, bool keyExchange);
};
// The signature of the data `parts` (in order) with the direction's next
// sequence number; the RC4 stream moves on, the sequence number does not.
bool MakeSignature(MessageDirection& direction, std::initializer_list<std::span<const uint8_t>> parts,
                   uint8_t (&signature)[kSignatureBytes]);
bool MakeSignature(MessageDirection& direction, const std::vector<std::span<const uint8_t>>& parts,
                   uint8_t (&signature)[kSignatureBytes]);

}  // namespace sspd::ntlm
