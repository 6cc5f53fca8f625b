/*
 * Carries out a challenge-response logon for both client and server, then signs and seals messages
 * with the keys it yields. A logon is three tokens: Initialize() writes NEGOTIATE, Accept()
 * answers with CHALLENGE, and a second call to each writes and checks AUTHENTICATE. Both sides
 * hash the same nonces and user name with a key made from the password, so they reach equal keys
 * without sending it. Message and attribute calls need a context whose logon is complete. One lock
 * guards the handle tables and the id counter, and each context has its own for its state.
 */
#include "standin_package.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "status.h"

namespace sspd {
namespace {

// A handle carries one of these tags in its upper half, so a credential handle passed as a context
// is refused before any table is searched.
constexpr uint32_t kCredentialTag = 0x44455243;  // "CRED"
constexpr uint32_t kContextTag = 0x54585443;     // "CTXT"
constexpr uint32_t kCredInbound = 1;
constexpr uint32_t kCredOutbound = 2;
constexpr uint32_t kSecBufferData = 1;
constexpr uint32_t kSecBufferToken = 2;
// A buffer of type 0x80000001 masks to 1: it is a data buffer, and its top bit marks it read-only.
constexpr uint32_t kTypeMask = 0x0FFFFFFF;  // the type without its read-only flags
constexpr uint32_t kReadOnlyFlags = 0xF0000000;
constexpr size_t kNonceBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kSessionKeyBytes = 16;
constexpr size_t kIvBytes = 12;
constexpr size_t kTagBytes = 16;
// The client holds a challenge to this limit too, which bounds the hashing a server can ask of it.
constexpr uint32_t kMaxIterations = 100000000;  // as the accounts file allows
constexpr uint32_t kUnknownUserIterations = 1000;
// Counted in UTF-16 units. Within this limit a name's length fits the 16-bit fields of the
// NEGOTIATE token.
constexpr size_t kMaxNameUnits = 256;

enum TokenType : uint16_t { kNegotiate = 1, kChallenge = 2, kAuthenticate = 3 };

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}
// Writes neither a length nor a terminator; the caller adds what the reader needs to find the end.
void PutText(std::vector<uint8_t>& out, const std::u16string& text) { PutBytes(out, text.data(), text.size() * 2); }

// Reads a token field by field; any read past the end fails the token.
class TokenReader {
 public:
  // The token is not copied, so its bytes must outlive the reader and the pointers that Take()
  // returns.
  explicit TokenReader(std::span<const uint8_t> token) : token_(token) {}
  // A wrong magic, version or type returns false but does not fail the reader, so callers must
  // keep this result and test it beside Done().
  bool Header(uint16_t type) {
    const uint8_t* p = Take(8);
    return p && memcmp(p, "SSPD", 4) == 0 && (p[4] | p[5] << 8) == 1 && (p[6] | p[7] << 8) == type;
  }
  // A failure sticks: after one short read each later one gives null or 0, so a caller can read
  // all fields and check once at the end. Comparing with the bytes left, rather than adding n to
  // the position, cannot overflow.
  const uint8_t* Take(size_t n) {
    if (!ok_ || token_.size() - pos_ < n) return ok_ = false, nullptr;
    const uint8_t* p = token_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint16_t U16() {
    const uint8_t* p = Take(2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p ? ReadLe32(p) : 0;
  }
  // Copied with memcpy because the text may start at an odd address, where reading it as char16_t
  // would be undefined.
  bool Text(size_t units, std::u16string& text) {
    const uint8_t* p = Take(units * 2);
    if (!p) return false;
    text.assign(units, u'\0');
    if (units) memcpy(text.data(), p, units * 2);
    return true;
  }
  // Everything read, nothing left over.
  bool Done() const { return ok_ && pos_ == token_.size(); }

 private:
  std::span<const uint8_t> token_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::vector<uint8_t> TokenHeader(uint16_t type) {
  std::vector<uint8_t> out = {'S', 'S', 'P', 'D'};
  Put16(out, 1);
  Put16(out, type);
  return out;
}

// HMAC-SHA-256. On false, `out` holds nothing usable.
bool Hmac(const uint8_t* key, size_t keyBytes, const std::vector<uint8_t>& data, uint8_t (&out)[32]) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(keyBytes), data.data(), data.size(), out, &length) && length == 32;
}

// The label goes in front without its terminator. Different labels give unrelated results from one
// key and transcript, so a proof sent in the open does not show the session key.
std::vector<uint8_t> Labelled(const char* label, const std::vector<uint8_t>& transcript) {
  std::vector<uint8_t> data(label, label + strlen(label));
  data.insert(data.end(), transcript.begin(), transcript.end());
  return data;
}

bool Random(uint8_t* p, size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

}  // namespace

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away. The size is in bytes, two for each unit.
Identity::~Identity() {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size() * 2);
}

// AcquireCredentials() makes sure that an outbound credential has an identity with a user name, so
// Initialize() reads it without a check. An inbound one may have none.
struct StandInPackage::Credential {
  uint32_t use = 0;
  std::optional<Identity> identity;
  std::u16string principal;
};

struct StandInPackage::Context {
  // A client context goes from kNegotiateSent to kComplete, a server context from kChallengeSent
  // to kComplete or kFailed. No state leads back.
  enum State { kNegotiateSent, kChallengeSent, kComplete, kFailed };

  // Guards the fields below once the context is in the table; before that only the creating call
  // can reach it.
  std::mutex lock;
  bool client = false;
  State state = kNegotiateSent;
  std::shared_ptr<Credential> credential;  // the client's, for its password in the second leg
  std::u16string user, domain, target;     // user and domain as the client sent them
  std::u16string accountName;              // the server's: the user's name as the accounts file keeps it
  uint8_t clientNonce[kNonceBytes] = {};
  uint8_t serverNonce[kNonceBytes] = {};
  bool knownUser = false;
  PasswordHash verifier;  // the server's copy of the user's stored hash
  uint32_t attributes = 0;
  uint8_t sessionKey[kSessionKeyBytes] = {};
  // Named from this side's view: the client's sendSign equals the server's receiveSign, and
  // likewise for sealing.
  uint8_t sendSign[kKeyBytes] = {}, receiveSign[kKeyBytes] = {};
  uint8_t sendSeal[kKeyBytes] = {}, receiveSeal[kKeyBytes] = {};

  ~Context() {
    OPENSSL_cleanse(sessionKey, sizeof sessionKey);
    OPENSSL_cleanse(sendSign, sizeof sendSign);
    OPENSSL_cleanse(receiveSign, sizeof receiveSign);
    OPENSSL_cleanse(sendSeal, sizeof sendSeal);
    OPENSSL_cleanse(receiveSeal, sizeof receiveSeal);
    if (!verifier.hash.empty()) OPENSSL_cleanse(verifier.hash.data(), verifier.hash.size());
  }

  // What both sides prove and derive their keys from.
  std::vector<uint8_t> Transcript() const {
    // Both sides must build identical bytes, so the name is the one the client sent, not the
    // stored spelling. For "ann" that is 7 + 16 + 16 + 4 + 6 = 49 bytes.
    std::vector<uint8_t> t = {'s', 's', 'p', 'd', '-', 'v', '1'};
    PutBytes(t, clientNonce, kNonceBytes);
    PutBytes(t, serverNonce, kNonceBytes);
    Put32(t, static_cast<uint32_t>(user.size()));
    PutText(t, user);
    return t;
  }

  bool Proof(const std::string& k, uint8_t (&proof)[32]) const {
    return Hmac(reinterpret_cast<const uint8_t*>(k.data()), k.size(), Labelled("client proof", Transcript()), proof);
  }

  // The session key and the four direction keys, from K.
  bool DeriveKeys(const std::string& k) {
    uint8_t full[32];
    if (!Hmac(reinterpret_cast<const uint8_t*>(k.data()), k.size(), Labelled("session key", Transcript()), full))
      return false;
    // The first 16 of the 32 bytes become the session key.
    memcpy(sessionKey, full, kSessionKeyBytes);
    OPENSSL_cleanse(full, sizeof full);
    const std::vector<uint8_t> none;
    uint8_t c2sSign[32], s2cSign[32], c2sSeal[32], s2cSeal[32];
    // These use labels alone, since the session key already depends on the transcript.
    bool ok = Hmac(sessionKey, kSessionKeyBytes, Labelled("client-to-server signing", none), c2sSign) &&
              Hmac(sessionKey, kSessionKeyBytes, Labelled("server-to-client signing", none), s2cSign) &&
              Hmac(sessionKey, kSessionKeyBytes, Labelled("client-to-server sealing", none), c2sSeal) &&
              Hmac(sessionKey, kSessionKeyBytes, Labelled("server-to-client sealing", none), s2cSeal);
    // The roles swap here: the client sends with the client-to-server keys and the server receives
    // with them.
    memcpy(sendSign, client ? c2sSign : s2cSign, kKeyBytes);
    memcpy(receiveSign, client ? s2cSign : c2sSign, kKeyBytes);
    memcpy(sendSeal, client ? c2sSeal : s2cSeal, kKeyBytes);
    memcpy(receiveSeal, client ? s2cSeal : c2sSeal, kKeyBytes);
    for (uint8_t* key : {c2sSign, s2cSign, c2sSeal, s2cSeal}) OPENSSL_cleanse(key, kKeyBytes);
    return ok;
  }
};

// The limit applies to credentials and to contexts separately, not to their sum.
StandInPackage::StandInPackage(AccountDatabase& accounts, size_t maxHandles)
    : accounts_(accounts), maxHandles_(maxHandles) {}

StandInPackage::~StandInPackage() = default;

// The returned reference keeps the credential alive after the table lock is released, even if
// another thread frees the handle meanwhile.
std::shared_ptr<StandInPackage::Credential> StandInPackage::FindCredential(const HandleValue* handle) const {
  if (!handle || handle->upper != kCredentialTag) return nullptr;
  std::lock_guard guard(lock_);
  auto it = credentials_.find(handle->lower);
  return it == credentials_.end() ? nullptr : it->second;
}

std::shared_ptr<StandInPackage::Context> StandInPackage::FindContext(HandleValue handle) const {
  if (handle.upper != kContextTag) return nullptr;
  std::lock_guard guard(lock_);
  auto it = contexts_.find(handle.lower);
  return it == contexts_.end() ? nullptr : it->second;
}

// Returns the context with its lock held, so the caller has it alone until the result goes out of
// scope. An unknown handle or an unfinished or failed logon gives an empty result. The table lock
// is already released here, so waiting for one busy context does not hold up the others.
StandInPackage::CompleteContextLock StandInPackage::CompleteContext(HandleValue handle) const {
  CompleteContextLock held;
  auto context = FindContext(handle);
  if (!context) return held;
  held.lock = std::unique_lock(context->lock);
  if (context->state != Context::kComplete) return {};
  held.context = std::move(context);
  return held;
}

uint32_t StandInPackage::AddContext(std::shared_ptr<Context> context, HandleValue& handle) {
  std::lock_guard guard(lock_);
  if (contexts_.size() >= maxHandles_) return sec::kInsufficientMemory;
  const uint32_t id = nextId_++;
  // Credentials and contexts draw on the same counter. When it wraps, it goes on at 1, so 0 is not
  // given out.
  if (nextId_ == 0) nextId_ = 1;
  contexts_[id] = std::move(context);
  handle = {id, kContextTag};
  return sec::kOk;
}

uint32_t StandInPackage::AcquireCredentials(uint32_t use, std::optional<Identity> identity,
                                            const std::u16string& principal, HandleValue& handle) {
  // A bit mask: 1 is inbound, 2 outbound and 3 both.
  if (use == 0 || use > 3) return sec::kUnknownCredentials;
  // There is no logged-on user to fall back on: a client names one.
  if ((use & kCredOutbound) && (!identity || identity->user.empty())) return sec::kNoCredentials;
  if (identity && (identity->user.size() > kMaxNameUnits || identity->domain.size() > kMaxNameUnits))
    return sec::kUnknownCredentials;
  auto credential = std::make_shared<Credential>();
  credential->use = use;
  credential->identity = std::move(identity);
  credential->principal = principal;
  std::lock_guard guard(lock_);
  if (credentials_.size() >= maxHandles_) return sec::kInsufficientMemory;
  const uint32_t id = nextId_++;
  if (nextId_ == 0) nextId_ = 1;
  credentials_[id] = std::move(credential);
  handle = {id, kCredentialTag};
  return sec::kOk;
}

// Removes only the table's reference. A client context between its two legs holds its own and can
// still finish.
uint32_t StandInPackage::FreeCredentials(HandleValue handle) {
  if (handle.upper != kCredentialTag) return sec::kInvalidHandle;
  std::lock_guard guard(lock_);
  return credentials_.erase(handle.lower) ? sec::kOk : sec::kInvalidHandle;
}

// A call already working on this context keeps its own reference and runs to its end; later calls
// find no handle.
uint32_t StandInPackage::DeleteContext(HandleValue handle) {
  if (handle.upper != kContextTag) return sec::kInvalidHandle;
  std::lock_guard guard(lock_);
  return contexts_.erase(handle.lower) ? sec::kOk : sec::kInvalidHandle;
}

// Says only that the handle exists; a context whose logon is unfinished or failed also passes.
uint32_t StandInPackage::CheckContext(HandleValue handle) {
  return FindContext(handle) ? sec::kOk : sec::kInvalidHandle;
}

// A null context handle selects the first leg. The second works from the context alone and ignores
// the credential handle.
uint32_t StandInPackage::Initialize(const HandleValue* credentialHandle, const HandleValue* contextHandle,
                                    const std::u16string& target, uint32_t requirements, std::span<const uint8_t> input,
                                    size_t outputCapacity, HandleValue& newContext, std::vector<uint8_t>& output,
                                    uint32_t& attributes) {
  if (!contextHandle) {
    // First leg: NEGOTIATE.
    auto credential = FindCredential(credentialHandle);
    if (!credential) return sec::kInvalidHandle;
    if (!(credential->use & kCredOutbound)) return sec::kNoCredentials;
    auto context = std::make_shared<Context>();
    context->client = true;
    context->credential = credential;
    context->user = credential->identity->user;
    context->domain = credential->identity->domain;
    context->target = target;
    context->attributes = requirements & kSupportedFlags;
    if (!Random(context->clientNonce, kNonceBytes)) return sec::kInternalError;
    std::vector<uint8_t> token = TokenHeader(kNegotiate);
    // The token carries the requirements as asked, while the context keeps only the supported
    // ones.
    Put32(token, requirements);
    PutBytes(token, context->clientNonce, kNonceBytes);
    Put16(token, static_cast<uint16_t>(context->user.size()));
    Put16(token, static_cast<uint16_t>(context->domain.size()));
    PutText(token, context->user);
    PutText(token, context->domain);
    // Checked before the context enters the table, so a buffer that is too small leaves no handle
    // behind. The fixed part is 32 bytes; "ann" without a domain makes 38.
    if (token.size() > outputCapacity) return sec::kBufferTooSmall;
    uint32_t status = AddContext(context, newContext);
    if (status != sec::kOk) return status;
    output = std::move(token);
    attributes = context->attributes;
    return sec::kContinueNeeded;
  }

  // Second leg: CHALLENGE in, AUTHENTICATE out.
  auto context = FindContext(*contextHandle);
  if (!context || !context->client) return sec::kInvalidHandle;
  std::lock_guard guard(context->lock);
  // A repeated second leg ends here, because the first success moved the state on.
  if (context->state != Context::kNegotiateSent) return sec::kOutOfSequence;
  TokenReader reader(input);
  PasswordHash challenge;
  bool ok = reader.Header(kChallenge);
  const uint8_t* nonce = reader.Take(kNonceBytes);
  challenge.iterations = reader.U32();
  const uint16_t saltBytes = reader.U16();
  const uint8_t* salt = reader.Take(saltBytes);
  // Only after Done() are the nonce and salt pointers known to be non-null. The iteration count is
  // checked before any hashing starts.
  if (!ok || !reader.Done() || challenge.iterations == 0 || challenge.iterations > kMaxIterations)
    return sec::kInvalidToken;
  const size_t tokenBytes = 8 + 32;
  // The token is always 8 + 32 = 40 bytes. Nothing in the context has changed yet, so the caller
  // can try again with a larger buffer.
  if (tokenBytes > outputCapacity) return sec::kBufferTooSmall;
  memcpy(context->serverNonce, nonce, kNonceBytes);
  challenge.salt.assign(reinterpret_cast<const char*>(salt), saltBytes);

  std::string k;
  uint8_t proof[32];
  // Hashing the password with the server's salt and iteration count gives the value that the
  // server has stored, if the password is right. That value is the key for the proof and for the
  // session key.
  if (!AccountDatabase::DerivePasswordHash(context->credential->identity->password, challenge, k) ||
      !context->Proof(k, proof) || !context->DeriveKeys(k)) {
    OPENSSL_cleanse(k.data(), k.size());
    return sec::kInternalError;
  }
  OPENSSL_cleanse(k.data(), k.size());
  output = TokenHeader(kAuthenticate);
  PutBytes(output, proof, sizeof proof);
  // The client does not wait for a verdict: a wrong password shows up only on the server, as
  // kLogonDenied.
  context->state = Context::kComplete;
  context->credential.reset();  // the password is needed no longer
  newContext = *contextHandle;
  attributes = context->attributes;
  return sec::kOk;
}

// Takes its leg from the context handle as Initialize() does. A context made by one cannot be
// continued by the other, since both check `client`.
uint32_t StandInPackage::Accept(const HandleValue* credentialHandle, const HandleValue* contextHandle,
                                std::span<const uint8_t> input, uint32_t requirements, size_t outputCapacity,
                                HandleValue& newContext, std::vector<uint8_t>& output, uint32_t& attributes) {
  if (!contextHandle) {
    // First leg: NEGOTIATE in, CHALLENGE out.
    auto credential = FindCredential(credentialHandle);
    if (!credential) return sec::kInvalidHandle;
    if (!(credential->use & kCredInbound)) return sec::kNoCredentials;
    TokenReader reader(input);
    auto context = std::make_shared<Context>();
    bool ok = reader.Header(kNegotiate);
    reader.U32();  // the client's requirements: the server keeps its own
    const uint8_t* nonce = reader.Take(kNonceBytes);
    const uint16_t userUnits = reader.U16();
    const uint16_t domainUnits = reader.U16();
    // The lengths are checked before the names are read, and Done() refuses trailing bytes.
    ok = ok && userUnits <= kMaxNameUnits && domainUnits <= kMaxNameUnits && reader.Text(userUnits, context->user) &&
         reader.Text(domainUnits, context->domain) && reader.Done();
    if (!ok) return sec::kInvalidToken;
    memcpy(context->clientNonce, nonce, kNonceBytes);
    context->attributes = requirements & kSupportedFlags;
    context->target = credential->principal;
    std::u16string storedName;
    // The stored name is kept apart from the sent one: the first is reported to callers, the
    // second goes into the transcript.
    context->knownUser = accounts_.PasswordVerifier(context->user, context->verifier, storedName);
    if (context->knownUser) {
      context->accountName = storedName;
    } else {
      // An unknown user gets a challenge all the same; the last leg fails.
      context->verifier.iterations = kUnknownUserIterations;
      // The zeros only make room; the random bytes replace them on the next line.
      context->verifier.salt.assign(16, '\0');
      if (!Random(reinterpret_cast<uint8_t*>(context->verifier.salt.data()), 16)) return sec::kInternalError;
    }
    if (!Random(context->serverNonce, kNonceBytes)) return sec::kInternalError;
    std::vector<uint8_t> token = TokenHeader(kChallenge);
    PutBytes(token, context->serverNonce, kNonceBytes);
    Put32(token, context->verifier.iterations);
    Put16(token, static_cast<uint16_t>(context->verifier.salt.size()));
    PutBytes(token, context->verifier.salt.data(), context->verifier.salt.size());
    // With a 16-byte salt the challenge is 8 + 16 + 4 + 2 + 16 = 46 bytes. As in Initialize(), a
    // short buffer is refused before a handle exists.
    if (token.size() > outputCapacity) return sec::kBufferTooSmall;
    // Must be set, since a new context starts as kNegotiateSent and the second leg would refuse
    // that.
    context->state = Context::kChallengeSent;
    uint32_t status = AddContext(context, newContext);
    if (status != sec::kOk) return status;
    output = std::move(token);
    attributes = context->attributes;
    return sec::kContinueNeeded;
  }

  // Second leg: AUTHENTICATE in; the proof is checked against the stored hash.
  auto context = FindContext(*contextHandle);
  if (!context || context->client) return sec::kInvalidHandle;
  std::lock_guard guard(context->lock);
  if (context->state != Context::kChallengeSent) return sec::kOutOfSequence;
  TokenReader reader(input);
  bool ok = reader.Header(kAuthenticate);
  const uint8_t* proof = reader.Take(32);
  // A malformed token leaves the state alone, so a well-formed one may still follow.
  if (!ok || !reader.Done()) return sec::kInvalidToken;
  output.clear();
  newContext = *contextHandle;
  attributes = context->attributes;
  uint8_t expected[32];
  // An unknown user has no stored hash, so that test comes first. CRYPTO_memcmp takes the same
  // time wherever the bytes differ.
  if (!context->knownUser || !context->Proof(context->verifier.hash, expected) ||
      CRYPTO_memcmp(expected, proof, sizeof expected) != 0) {
    // A wrong proof ends this context for good: another try is out of sequence and needs a new
    // challenge.
    context->state = Context::kFailed;
    return sec::kLogonDenied;
  }
  if (!context->DeriveKeys(context->verifier.hash)) return sec::kInternalError;
  context->state = Context::kComplete;
  return sec::kOk;
}

uint32_t StandInPackage::TextAttribute(HandleValue handle, Text which, std::u16string& text) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  switch (which) {
    case Text::Names: {
      // The server reports the name as the accounts file spells it. With domain "D" the text is
      // "D\ann", without one just "ann".
      const std::u16string& user = context->client ? context->user : context->accountName;
      text = context->domain.empty() ? user : context->domain + u'\\' + user;
      break;
    }
    case Text::Target: text = context->target; break;
    case Text::Authority: text = context->domain; break;
  }
  return sec::kOk;
}

uint32_t StandInPackage::SessionKey(HandleValue handle, std::vector<uint8_t>& key) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  key.assign(context->sessionKey, context->sessionKey + kSessionKeyBytes);
  return sec::kOk;
}

namespace {

// Returns the first token buffer, whatever its flags, or null. The pointer is into the vector and
// lasts only while that is not resized.
MessageBuffer* FindToken(std::vector<MessageBuffer>& buffers) {
  for (auto& b : buffers)
    if ((b.type & kTypeMask) == kSecBufferToken) return &b;
  return nullptr;
}

bool IsData(const MessageBuffer& b) { return (b.type & kTypeMask) == kSecBufferData; }

// The bytes a buffer holds as the caller describes them.
std::span<uint8_t> Used(MessageBuffer& b) { return b.data.first(std::min<size_t>(b.length, b.data.size())); }

// Covers the sequence number and then the data buffers in order, read-only ones included, so both
// sides must pass them in the same order. Token buffers are left out, as the result is written
// there.
bool Signature(const uint8_t* key, uint32_t sequence, std::vector<MessageBuffer>& buffers, uint8_t (&mac)[32]) {
  std::vector<uint8_t> data;
  Put32(data, sequence);
  for (auto& b : buffers)
    if (IsData(b)) {
      auto used = Used(b);
      data.insert(data.end(), used.begin(), used.end());
    }
  return Hmac(key, kKeyBytes, data, mac);
}

// Frees the cipher state on each way out of Gcm(); freeing null does nothing.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM over the data buffers: read-only ones and the sequence
// number are authenticated only. `out` receives the processed bytes of each
// buffer that is transformed, in order.
bool Gcm(bool encrypt, const uint8_t* key, const uint8_t* iv, uint32_t sequence, std::vector<MessageBuffer>& buffers,
         std::vector<std::vector<uint8_t>>& out, uint8_t* tag) {
  CipherContext c;
  if (!c.ctx) return false;
  int n = 0;
  // GCM expects a 12-byte IV by default, which is what kIvBytes gives, so no length is set.
  bool ok = (encrypt ? EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, iv)
                     : EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, iv)) == 1;
  uint8_t seq[4];
  WriteLe32(seq, sequence);
  // With a null `to`, the bytes are authenticated but produce no output. Empty buffers are skipped
  // and count as success.
  auto update = [&](uint8_t* to, const uint8_t* from, size_t bytes) {
    return bytes == 0 || (encrypt ? EVP_EncryptUpdate(c.ctx, to, &n, from, static_cast<int>(bytes))
                                  : EVP_DecryptUpdate(c.ctx, to, &n, from, static_cast<int>(bytes))) == 1;
  };
  ok = ok && update(nullptr, seq, sizeof seq);
  // GCM takes all authenticated-only data before the first byte to transform, so read-only buffers
  // get a pass of their own, wherever they stand in the list.
  for (auto& b : buffers)
    if (ok && IsData(b) && (b.type & kReadOnlyFlags)) ok = update(nullptr, Used(b).data(), Used(b).size());
  for (auto& b : buffers) {
    if (!ok || !IsData(b) || (b.type & kReadOnlyFlags)) continue;
    auto used = Used(b);
    // An empty buffer gets an entry too, which keeps the entries in step with the buffers for
    // PutBack().
    out.emplace_back(used.size());
    ok = update(out.back().data(), used.data(), used.size());
  }
  if (!ok) return false;
  if (encrypt) {
    // The tag can be read only after the final call.
    return EVP_EncryptFinal_ex(c.ctx, nullptr, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  }
  uint8_t scratch[16];
  // When opening, the expected tag must be set before the final call, which succeeds only if it
  // matches.
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, scratch, &n) == 1;
}

void PutBack(std::vector<MessageBuffer>& buffers, std::vector<std::vector<uint8_t>>& processed) {
  size_t next = 0;
  for (auto& b : buffers) {
    // This must skip exactly the buffers that Gcm() skips, or the results would land in the wrong
    // ones.
    if (!IsData(b) || (b.type & kReadOnlyFlags)) continue;
    auto used = Used(b);
    if (!used.empty()) memcpy(used.data(), processed[next].data(), used.size());
    OPENSSL_cleanse(processed[next].data(), processed[next].size());
    ++next;
  }
}

}  // namespace

uint32_t StandInPackage::Sign(HandleValue handle, uint32_t qop, std::vector<MessageBuffer>& buffers,
                              uint32_t sequence) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  if (qop != 0) return sec::kQopNotSupported;
  MessageBuffer* token = FindToken(buffers);
  if (!token) return sec::kInvalidToken;
  // Tests the buffer's capacity, not its stated length, since the signature is about to be
  // written.
  if (token->data.size() < kSignatureSize) return sec::kBufferTooSmall;
  uint8_t mac[32];
  if (!Signature(context->sendSign, sequence, buffers, mac)) return sec::kInternalError;
  // Layout: version 1 in bytes 0 to 3, the first 8 bytes of the MAC in 4 to 11, the sequence
  // number in 12 to 15.
  WriteLe32(token->data.data(), 1);
  memcpy(token->data.data() + 4, mac, 8);
  WriteLe32(token->data.data() + 12, sequence);
  token->length = kSignatureSize;
  return sec::kOk;
}

uint32_t StandInPackage::Verify(HandleValue handle, std::vector<MessageBuffer>& buffers, uint32_t sequence) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  MessageBuffer* token = FindToken(buffers);
  // Here the stated length counts, since the signature must already be there.
  if (!token || Used(*token).size() < kSignatureSize) return sec::kInvalidToken;
  const uint8_t* signature = token->data.data();
  if (ReadLe32(signature) != 1) return sec::kInvalidToken;
  uint8_t mac[32];
  if (!Signature(context->receiveSign, sequence, buffers, mac)) return sec::kInternalError;
  // Tested before the MAC, which was made with the expected number and would differ as well; so a
  // message out of order is told apart from a changed one.
  if (ReadLe32(signature + 12) != sequence) return sec::kOutOfSequence;
  if (CRYPTO_memcmp(mac, signature + 4, 8) != 0) return sec::kMessageAltered;
  return sec::kOk;
}

uint32_t StandInPackage::Seal(HandleValue handle, uint32_t qop, std::vector<MessageBuffer>& buffers,
                              uint32_t sequence) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  if (qop != 0) return sec::kQopNotSupported;
  MessageBuffer* token = FindToken(buffers);
  if (!token) return sec::kInvalidToken;
  if (token->data.size() < kTrailerSize) return sec::kBufferTooSmall;
  uint8_t iv[kIvBytes], tag[kTagBytes];
  std::vector<std::vector<uint8_t>> sealed;
  // GCM must not use an IV twice under one key, so each message gets a new random one, sent along
  // in the token.
  if (!Random(iv, sizeof iv) || !Gcm(true, context->sendSeal, iv, sequence, buffers, sealed, tag))
    return sec::kInternalError;
  // Reached only when the whole encryption has succeeded, so a failure leaves the caller's data as
  // it was.
  PutBack(buffers, sealed);
  // The trailer is the 12-byte IV followed by the 16-byte tag, 28 bytes in all.
  memcpy(token->data.data(), iv, kIvBytes);
  memcpy(token->data.data() + kIvBytes, tag, kTagBytes);
  token->length = kTrailerSize;
  return sec::kOk;
}

// The sequence number is part of what the tag covers, so a wrong one is reported as
// kMessageAltered, unlike in Verify().
uint32_t StandInPackage::Unseal(HandleValue handle, std::vector<MessageBuffer>& buffers, uint32_t sequence) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  MessageBuffer* token = FindToken(buffers);
  if (!token || Used(*token).size() < kTrailerSize) return sec::kInvalidToken;
  uint8_t iv[kIvBytes], tag[kTagBytes];
  memcpy(iv, token->data.data(), kIvBytes);
  memcpy(tag, token->data.data() + kIvBytes, kTagBytes);
  // Nothing unauthenticated reaches the caller: the plain text is put in
  // place only once the tag is right.
  std::vector<std::vector<uint8_t>> plain;
  if (!Gcm(false, context->receiveSeal, iv, sequence, buffers, plain, tag)) {
    // By now these may hold decrypted bytes that failed the check, so they are wiped before being
    // freed.
    for (auto& p : plain) OPENSSL_cleanse(p.data(), p.size());
    return sec::kMessageAltered;
  }
  PutBack(buffers, plain);
  return sec::kOk;
}

// Builds a fixed part of 4 + 2 + 2 + 4 + 4 + 4 = 20 bytes, with the two texts behind it.
std::vector<uint8_t> StandInPackage::PackageArray() {
  std::vector<uint8_t> out;
  Put32(out, kCapabilities);
  Put16(out, 1);
  Put16(out, kRpcId);
  Put32(out, kMaxToken);
  Put32(out, 0);  // Name and Comment: set by the library
  Put32(out, 0);
  for (const char16_t* text : {kName, kComment}) {
    Put16(out, 1);
    // PutText() adds no terminator, so it is appended to the text here.
    PutText(out, std::u16string(text) + u'\0');
  }
  return out;
}

size_t StandInPackage::LiveCredentials() const {
  std::lock_guard guard(lock_);
  return credentials_.size();
}

// Counts table entries only: a deleted context that a running call still holds is not included.
size_t StandInPackage::LiveContexts() const {
  std::lock_guard guard(lock_);
  return contexts_.size();
}

}  // namespace sspd
