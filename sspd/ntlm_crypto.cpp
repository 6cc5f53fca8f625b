/*
 * Computes NTLMv2 keys, proofs and message signatures with OpenSSL. MD4 and RC4 are fetched once,
 * on first need, and shared by the whole process. The keys form a chain: the result of NtHash
 * feeds NtOwfV2, whose key makes the proof, and key and proof together give the session base key.
 * From an exported session key, MessageDirection::Init derives a signing key and an RC4 stream for
 * MakeSignature, so it has to succeed before anything is signed. OpenSSL failures come back as
 * false.
 */
#include "ntlm_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace sspd::ntlm {
namespace {

// Load sets these once and they are kept for the life of the process.
EVP_MD* g_md4 = nullptr;
EVP_CIPHER* g_rc4 = nullptr;
std::string g_loadError;

void Load() {
  // Loading one provider by hand turns off the automatic default, so both.
  if (!OSSL_PROVIDER_load(nullptr, "default")) {
    g_loadError = "OpenSSL's default provider cannot be loaded";
    return;
  }
  if (!OSSL_PROVIDER_load(nullptr, "legacy")) {
    g_loadError = "OpenSSL's legacy provider (MD4, RC4) cannot be loaded; set OPENSSL_MODULES to its folder";
    // Takes the failure off this thread's OpenSSL error queue, where later, unrelated calls could
    // mistake it for their own.
    ERR_clear_error();
    return;
  }
  g_md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  g_rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  if (!g_md4 || !g_rc4) g_loadError = "MD4 or RC4 is missing from OpenSSL's legacy provider";
  ERR_clear_error();
}

// call_once makes concurrent first callers wait for Load, so the globals can be read without a
// lock afterwards. A failed load is final: later calls return false without trying again.
bool Ready() {
  static std::once_flag once;
  std::call_once(once, Load);
  return g_md4 && g_rc4;
}

}  // namespace

bool LoadCryptoProviders(std::string* error) {
  const bool ok = Ready();
  if (!ok && error) *error = g_loadError;
  return ok;
}

bool NtHash(const std::u16string& password, uint8_t (&hash)[kKeyBytes]) {
  if (!Ready()) return false;
  std::vector<uint8_t> bytes(password.size() * 2);
  for (size_t i = 0; i < password.size(); ++i) {
    // Low byte first, whatever the machine's byte order: u'A' (0x0041) becomes 41 00.
    bytes[2 * i] = static_cast<uint8_t>(password[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
  }
  unsigned int length = 0;
  const bool ok = EVP_Digest(bytes.data(), bytes.size(), hash, &length, g_md4, nullptr) == 1 && length == kKeyBytes;
  // Wipes the copy of the password before the vector frees it; a plain memset here could be
  // optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ok;
}

bool HmacMd5(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
             uint8_t (&mac)[kKeyBytes]) {
  std::vector<uint8_t> data;
  // The parts are joined without separators or lengths, so only the combined bytes count, not
  // where one part ends.
  for (auto part : parts) data.insert(data.end(), part.begin(), part.end());
  unsigned int length = 0;
  const bool ok = HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac, &length) &&
                  length == kKeyBytes;
  OPENSSL_cleanse(data.data(), data.size());
  return ok;
}

bool Md5(std::initializer_list<std::span<const uint8_t>> parts, uint8_t (&digest)[kKeyBytes]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  // Once a step fails, ok skips the remaining ones, yet control still reaches the free below.
  for (auto part : parts) ok = ok && (part.empty() || EVP_DigestUpdate(ctx, part.data(), part.size()) == 1);
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == kKeyBytes;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::u16string UpperCase(std::u16string text) {
  // In Latin-1 the lower-case letters also lie 0x20 above their capitals: 0xE9 becomes 0xC9. 0xF7
  // is the division sign, and 0xFF is left out because its capital lies outside Latin-1.
  for (auto& c : text)
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c = static_cast<char16_t>(c - 0x20);
  return text;
}

bool NtOwfV2(const uint8_t (&ntHash)[kKeyBytes], const std::u16string& user, const std::u16string& domain,
             uint8_t (&key)[kKeyBytes]) {
  // Only the user name is folded. The domain goes in as given, so a different case there gives a
  // different key.
  const std::u16string text = UpperCase(user) + domain;
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return HmacMd5(ntHash, {bytes}, key);
}

Rc4::~Rc4() { EVP_CIPHER_CTX_free(ctx_); }

bool Rc4::Init(std::span<const uint8_t> key) {
  if (!Ready()) return false;
  // A second Init drops the old stream and starts a new one; freeing null does nothing.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  // The cipher is chosen first, without a key, because the key length can only be set on a context
  // that has a cipher and must be set before the key is read.
  bool ok = EVP_EncryptInit_ex(ctx_, g_rc4, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx_, static_cast<int>(key.size())) == 1 &&
            EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr) == 1;
  // A half-prepared context is dropped, so ready() reports false and Apply refuses to run.
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  return ok;
}

bool Rc4::Apply(std::span<uint8_t> data) {
  if (!ctx_) return false;
  size_t done = 0;
  while (done < data.size()) {  // EVP takes int lengths
    // Works in pieces of at most 1 GiB; 2.5 GiB takes three calls. The key stream runs on between
    // them, so the split does not change the result.
    const int n = static_cast<int>(std::min<size_t>(data.size() - done, 1u << 30));
    int out = 0;
    if (EVP_EncryptUpdate(ctx_, data.data() + done, &out, data.data() + done, n) != 1 || out != n) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Rc4::CopyFrom(const Rc4& other) {
  // A source without a key is refused before this object is touched.
  if (!other.ctx_) return false;
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  return ctx_ && EVP_CIPHER_CTX_copy(ctx_, other.ctx_) == 1;
}

// RC4 XORs data with its key stream, so the same call both encrypts and decrypts, in place.
bool Rc4Once(std::span<const uint8_t> key, std::span<uint8_t> data) {
  Rc4 rc4;
  return rc4.Init(key) && rc4.Apply(data);
}

std::vector<uint8_t> ClientBlob(uint64_t timestamp, const uint8_t (&clientChallenge)[kChallengeBytes],
                                std::span<const uint8_t> targetInfo) {
  std::vector<uint8_t> blob = {1, 1, 0, 0, 0, 0, 0, 0};
  // Least significant byte first: 0x0102 is stored as 02 01 and six zeros. The blob comes to 32
  // bytes plus the target information.
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<uint8_t>(timestamp >> (8 * i)));
  blob.insert(blob.end(), clientChallenge, clientChallenge + kChallengeBytes);
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), targetInfo.begin(), targetInfo.end());
  blob.insert(blob.end(), 4, 0);
  return blob;
}

bool NtProof(const uint8_t (&responseKey)[kKeyBytes], const uint8_t (&serverChallenge)[kChallengeBytes],
             std::span<const uint8_t> blob, uint8_t (&proof)[kKeyBytes]) {
  return HmacMd5(responseKey, {serverChallenge, blob}, proof);
}

bool SessionBaseKey(const uint8_t (&responseKey)[kKeyBytes], const uint8_t (&proof)[kKeyBytes],
                    uint8_t (&key)[kKeyBytes]) {
  return HmacMd5(responseKey, {proof}, key);
}

namespace {

// The magic constants of the key derivation, each with its terminating zero.
bool DeriveKey(const uint8_t (&exportedKey)[kKeyBytes], const char* magic, uint8_t (&key)[kKeyBytes]) {
  const std::span<const uint8_t> constant(reinterpret_cast<const uint8_t*>(magic), strlen(magic) + 1);
  return Md5({exportedKey, constant}, key);
}

}  // namespace

// The flag names the direction of travel, not the caller's role: both ends must pass the same
// value for the same messages.
bool SigningKey(const uint8_t (&exportedKey)[kKeyBytes], bool clientToServer, uint8_t (&key)[kKeyBytes]) {
  return DeriveKey(exportedKey,
                   clientToServer ? "session key to client-to-server signing key magic constant"
                                  : "session key to server-to-client signing key magic constant",
                   key);
}

bool SealingKey(const uint8_t (&exportedKey)[kKeyBytes], bool clientToServer, uint8_t (&key)[kKeyBytes]) {
  return DeriveKey(exportedKey,
                   clientToServer ? "session key to client-to-server sealing key magic constant"
                                  : "session key to server-to-client sealing key magic constant",
                   key);
}

MessageDirection::~MessageDirection() { OPENSSL_cleanse(signingKey, sizeof signingKey); }

bool MessageDirection::Init(const uint8_t (&exportedKey)[kKeyBytes], bool clientToServer, bool exchange) {
  uint8_t sealingKey[kKeyBytes];
  const bool ok = SigningKey(exportedKey, clientToServer, signingKey) &&
                  SealingKey(exportedKey, clientToServer, sealingKey) && sealing.Init(sealingKey);
  // The RC4 context has taken in the key by now, so the local copy can go, on failure too.
  OPENSSL_cleanse(sealingKey, sizeof sealingKey);
  keyExchange = exchange;
  sequence = 0;
  return ok;
}

bool MakeSignature(MessageDirection& direction, const std::vector<std::span<const uint8_t>>& parts,
                   uint8_t (&signature)[kSignatureBytes]) {
  uint8_t sequence[4];
  for (int i = 0; i < 4; ++i) sequence[i] = static_cast<uint8_t>(direction.sequence >> (8 * i));
  std::vector<uint8_t> data(sequence, sequence + 4);
  for (auto part : parts) data.insert(data.end(), part.begin(), part.end());
  uint8_t mac[kKeyBytes];
  // The sequence number comes first in the hashed data, so equal messages get different checksums
  // under different numbers.
  bool ok = HmacMd5(direction.signingKey, {data}, mac);
  OPENSSL_cleanse(data.data(), data.size());
  // Encrypts just the 8 checksum bytes that are sent, using up 8 bytes of key stream. Both ends
  // must therefore sign and seal in the same order to stay in step.
  if (ok && direction.keyExchange) ok = direction.sealing.Apply(std::span<uint8_t>(mac, 8));
  // Layout: version 1 in bytes 0 to 3, checksum in 4 to 11, sequence number in 12 to 15. Number 5
  // ends the signature with 05 00 00 00.
  signature[0] = 1, signature[1] = signature[2] = signature[3] = 0;
  memcpy(signature + 4, mac, 8);
  memcpy(signature + 12, sequence, 4);
  OPENSSL_cleanse(mac, sizeof mac);
  return ok;
}

bool MakeSignature(MessageDirection& direction, std::initializer_list<std::span<const uint8_t>> parts,
                   uint8_t (&signature)[kSignatureBytes]) {
  // Copies only the spans, not the bytes they point to.
  return MakeSignature(direction, std::vector<std::span<const uint8_t>>(parts), signature);
}

}  // namespace sspd::ntlm
