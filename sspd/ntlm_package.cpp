#include "ntlm_package.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "byte_order.h"
#include "ntlm_crypto.h"
#include "ntlm_messages.h"
#include "status.h"

namespace sspd {
namespace {

using namespace ntlm;

constexpr uint32_t kCredentialTag = 0x44455243;  // "CRED"
constexpr uint32_t kContextTag = 0x54585443;     // "CTXT"
constexpr uint32_t kCredInbound = 1;
constexpr uint32_t kCredOutbound = 2;
constexpr uint32_t kSecBufferData = 1;
constexpr uint32_t kSecBufferToken = 2;
constexpr uint32_t kTypeMask = 0x0FFFFFFF;          // the type without its read-only flags
constexpr uint32_t kReadOnlyFlags = 0xF0000000;     // signed, never sealed
constexpr uint32_t kRequestReplay = 0x4;            // ISC_REQ_ / ASC_REQ_REPLAY_DETECT
constexpr uint32_t kRequestSequence = 0x8;          // ISC_REQ_ / ASC_REQ_SEQUENCE_DETECT
constexpr uint32_t kRequestConfidentiality = 0x10;  // ISC_REQ_ / ASC_REQ_CONFIDENTIALITY
constexpr uint32_t kClientIntegrity = 0x10000;      // ISC_REQ_INTEGRITY
constexpr uint32_t kServerIntegrity = 0x20000;      // ASC_REQ_INTEGRITY
constexpr size_t kMaxNameUnits = 256;

// What a client offers: NTLMv2 with extended session security, 128-bit keys
// and key exchange; signing always (the MIC needs the keys anyway), sealing
// when confidentiality is asked for.
constexpr uint32_t kClientFlags = kUnicode | kRequestTarget | kNtlm | kAlwaysSign | kExtendedSessionSecurity |
                                  kTargetInfo | kVersion | k128 | k56 | kKeyExchange | kSign;
// What a server grants of what a client offers.
constexpr uint32_t kServerGrantable = kUnicode | kRequestTarget | kSign | kSeal | kNtlm | kAlwaysSign |
                                      kExtendedSessionSecurity | kVersion | k128 | k56 | kKeyExchange | kIdentify;
// What a server insists on: the rest is the weak forms this package refuses.
// (Some NTLMv2-only clients leave out the NTLM flag, and offer only OEM in
// the NEGOTIATE; the CHALLENGE then settles on Unicode.)
constexpr uint32_t kRequiredFlags = kUnicode | kNtlm | kExtendedSessionSecurity;
constexpr uint32_t kNegotiateRequired = kExtendedSessionSecurity;

// The flags whose keys are used: the sealing key seals, and with key
// exchange it also seals every signature's checksum. Without 128 they would
// be 40- or 56-bit keys, which this package never makes; a negotiation that
// needs none of them (curl's: no signing, no sealing) has no weak key to use.
constexpr uint32_t kKeysUsed = kSign | kSeal | kKeyExchange;
bool WeakKeys(uint32_t flags) { return !(flags & k128) && (flags & kKeysUsed); }

// The context attributes of the flags a side settled on: a protection is
// returned only when it was negotiated. A client gets what it asked for of
// that; a server what the client negotiated, whatever it asked for.
uint32_t ContextAttributes(bool client, uint32_t requested, uint32_t flags) {
  const uint32_t integrity = client ? kClientIntegrity : kServerIntegrity;
  const uint32_t protection = kRequestReplay | kRequestSequence | kRequestConfidentiality | integrity;
  uint32_t granted = 0;
  if (flags & (kSign | kSeal)) granted |= kRequestReplay | kRequestSequence | integrity;
  if (flags & kSeal) granted |= kRequestConfidentiality;
  const uint32_t asked = requested & NtlmPackage::kSupportedFlags;
  return client ? asked & (~protection | granted) : (asked & ~protection) | granted;
}

// A name from a peer as it can go into a log line: printable ASCII, '?' for the rest.
std::string Printable(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x7F && c >= 0x20 && c != u'"' ? static_cast<char>(c) : '?';
  return out;
}

bool Random(uint8_t* p, size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

// Now, as a FILETIME (100 ns since 1601).
uint64_t FileTimeNow() {
  const auto since1970 =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return (static_cast<uint64_t>(since1970.count()) + 11644473600ull * 1000000ull) * 10ull;
}

std::u16string LowerCase(std::u16string text) {
  for (auto& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

AvPair Pair(uint16_t id, std::vector<uint8_t> value) { return {id, std::move(value)}; }

std::vector<uint8_t> Le32Bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  StoreLe32(bytes.data(), value);
  return bytes;
}

// Clears a secret held in a vector or string.
template <typename T>
void Cleanse(T& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size() * sizeof(secret[0]));
}

}  // namespace

Identity::~Identity() { Cleanse(password); }

struct NtlmPackage::Credential {
  uint32_t use = 0;
  std::optional<Identity> identity;
  std::u16string principal;
};

struct NtlmPackage::Context {
  enum State { kNegotiateSent, kChallengeSent, kComplete, kFailed };

  std::mutex lock;
  bool client = false;
  State state = kNegotiateSent;
  std::shared_ptr<Credential> credential;  // the client's, for its password in the second leg
  std::u16string user, domain, target;     // the client's identity; the server: as the AUTHENTICATE names it
  std::u16string accountName;              // the server's: the user's name as the accounts file keeps it
  uint32_t attributes = 0;
  uint32_t flags = 0;              // the NTLM flags settled on
  std::vector<uint8_t> negotiate;  // the first two messages, for the MIC
  std::vector<uint8_t> challenge;
  uint8_t serverChallenge[kChallengeBytes] = {};
  uint8_t sessionKey[kKeyBytes] = {};  // the exported session key
  bool hasBindings = false;            // the server's: the application gave channel bindings
  uint8_t bindings[kKeyBytes] = {};    // their hash
  MessageDirection send, receive;

  ~Context() { OPENSSL_cleanse(sessionKey, sizeof sessionKey); }

  // Keys of both directions from the exported session key.
  bool StartMessages() {
    const bool exchange = (flags & kKeyExchange) != 0;
    return send.Init(sessionKey, client, exchange) && receive.Init(sessionKey, !client, exchange);
  }
};

// Over all connections, to bound the memory they can take together.
constexpr size_t kAllHandles = 1u << 16;

NtlmPackage::NtlmPackage(AccountDatabase& accounts, NtlmNames names, size_t maxHandles)
    : accounts_(accounts),
      names_(std::move(names)),
      credentials_(kCredentialTag, maxHandles, kAllHandles),
      contexts_(kContextTag, maxHandles, kAllHandles) {}

void NtlmPackage::ReleaseConnection(uint64_t connection) {
  credentials_.EraseOwner(connection);
  contexts_.EraseOwner(connection);
}

NtlmPackage::~NtlmPackage() = default;

std::shared_ptr<NtlmPackage::Credential> NtlmPackage::FindCredential(const HandleValue* handle) const {
  return handle ? credentials_.Find(*handle) : nullptr;
}

std::shared_ptr<NtlmPackage::Context> NtlmPackage::FindContext(HandleValue handle) const {
  return contexts_.Find(handle);
}

NtlmPackage::CompleteContextLock NtlmPackage::CompleteContext(HandleValue handle) const {
  CompleteContextLock held;
  auto context = FindContext(handle);
  if (!context) return held;
  held.lock = std::unique_lock(context->lock);
  if (context->state != Context::kComplete) return {};
  held.context = std::move(context);
  return held;
}

uint32_t NtlmPackage::AddContext(std::shared_ptr<Context> context, HandleValue& handle) {
  return contexts_.Add(std::move(context), handle);
}

void NtlmPackage::SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

uint32_t NtlmPackage::Refuse(const std::string& line, uint32_t status) const {
  if (log_)
    log_(line);
  else
    std::fprintf(stderr, "sspd: %s\n", line.c_str());
  return status;
}

uint32_t NtlmPackage::AcquireCredentials(uint32_t use, std::optional<Identity> identity,
                                         const std::u16string& principal, HandleValue& handle) {
  if (use == 0 || use > 3) return sec::kUnknownCredentials;
  // There is no logged-on user to fall back on, and no anonymous logon: a client names one.
  if ((use & kCredOutbound) && (!identity || identity->user.empty())) return sec::kNoCredentials;
  if (identity && (identity->user.size() > kMaxNameUnits || identity->domain.size() > kMaxNameUnits))
    return sec::kUnknownCredentials;
  if (!LoadCryptoProviders()) return sec::kInternalError;
  auto credential = std::make_shared<Credential>();
  credential->use = use;
  credential->identity = std::move(identity);
  credential->principal = principal;
  return credentials_.Add(std::move(credential), handle);
}

uint32_t NtlmPackage::FreeCredentials(HandleValue handle) {
  return credentials_.Erase(handle) ? sec::kOk : sec::kInvalidHandle;
}

uint32_t NtlmPackage::DeleteContext(HandleValue handle) {
  return contexts_.Erase(handle) ? sec::kOk : sec::kInvalidHandle;
}

uint32_t NtlmPackage::CheckContext(HandleValue handle) { return FindContext(handle) ? sec::kOk : sec::kInvalidHandle; }

uint32_t NtlmPackage::Initialize(const HandleValue* credentialHandle, const HandleValue* contextHandle,
                                 const std::u16string& target, uint32_t requirements, std::span<const uint8_t> input,
                                 size_t outputCapacity, HandleValue& newContext, std::vector<uint8_t>& output,
                                 uint32_t& attributes, std::span<const uint8_t> bindings) {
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
    context->flags = kClientFlags | ((requirements & kRequestConfidentiality) ? uint32_t{kSeal} : 0u);
    context->attributes = ContextAttributes(true, requirements, context->flags);
    context->negotiate = WriteNegotiate(context->flags);
    if (context->negotiate.size() > outputCapacity) return sec::kBufferTooSmall;
    uint32_t status = AddContext(context, newContext);
    if (status != sec::kOk) return status;
    output = context->negotiate;
    attributes = context->attributes;
    return sec::kContinueNeeded;
  }

  // Second leg: CHALLENGE in, AUTHENTICATE out.
  auto context = FindContext(*contextHandle);
  if (!context || !context->client) return sec::kInvalidHandle;
  std::lock_guard guard(context->lock);
  if (context->state != Context::kNegotiateSent) return sec::kOutOfSequence;
  ChallengeMessage challenge;
  std::vector<AvPair> targetInfo;
  if (!ReadChallenge(input, challenge) || !ReadAvPairs(challenge.targetInfo, targetInfo)) return sec::kInvalidToken;
  // The server may take away, never add; and it must leave what this package needs.
  const uint32_t flags = context->flags & challenge.flags;
  if ((flags & kRequiredFlags) != kRequiredFlags || !(challenge.flags & kTargetInfo)) return sec::kUnsupportedFunction;
  if ((context->flags & kSeal) && !(flags & kSeal)) return sec::kUnsupportedFunction;
  if (WeakKeys(flags)) return sec::kAlgorithmMismatch;

  // The client's blob: the server's target information with the MIC flag
  // (and the server's time stamp, when it sent one).
  uint64_t timestamp = FileTimeNow();
  std::vector<AvPair> blobInfo;
  uint32_t avFlags = kAvFlagMicPresent;
  for (auto& pair : targetInfo) {
    if (pair.id == kAvFlags) {
      avFlags |= LoadLe32(pair.value.data());
      continue;
    }
    if (pair.id == kAvTimestamp) timestamp = LoadLe64(pair.value.data());
    blobInfo.push_back(pair);
  }
  blobInfo.push_back(Pair(kAvFlags, Le32Bytes(avFlags)));
  if (!target.empty() && target.size() <= kMaxNameUnits) blobInfo.push_back(Pair(kAvTargetName, Utf16Bytes(target)));
  if (!bindings.empty()) {
    uint8_t hash[kKeyBytes];
    if (!ChannelBindingsHash(bindings, hash)) return sec::kBadBindings;
    blobInfo.push_back(Pair(kAvChannelBindings, std::vector<uint8_t>(hash, hash + kKeyBytes)));
  }
  uint8_t clientChallenge[kChallengeBytes];
  uint8_t ntHash[kKeyBytes], responseKey[kKeyBytes], proof[kKeyBytes], baseKey[kKeyBytes];
  bool ok = Random(clientChallenge, sizeof clientChallenge) && Random(context->sessionKey, kKeyBytes);
  const std::vector<uint8_t> blob = ClientBlob(timestamp, clientChallenge, WriteAvPairs(blobInfo));
  ok = ok && NtHash(context->credential->identity->password, ntHash) &&
       NtOwfV2(ntHash, context->user, context->domain, responseKey) &&
       NtProof(responseKey, challenge.serverChallenge, blob, proof) && SessionBaseKey(responseKey, proof, baseKey);

  AuthenticateMessage message;
  message.flags = flags;
  message.lmResponse.assign(24, 0);  // with a time stamp, the LMv2 response is left out (zeros)
  message.ntResponse.assign(proof, proof + kKeyBytes);
  message.ntResponse.insert(message.ntResponse.end(), blob.begin(), blob.end());
  message.domain = Utf16Bytes(context->domain);
  message.user = Utf16Bytes(context->user);
  message.workstation = Utf16Bytes(names_.computer);
  if (flags & kKeyExchange) {
    message.encryptedSessionKey.assign(context->sessionKey, context->sessionKey + kKeyBytes);
    ok = ok && Rc4Once(baseKey, message.encryptedSessionKey);
  } else {
    memcpy(context->sessionKey, baseKey, kKeyBytes);
  }
  std::vector<uint8_t> token = WriteAuthenticate(message);
  uint8_t mic[kKeyBytes];
  ok = ok && HmacMd5(context->sessionKey, {context->negotiate, input, token}, mic);
  if (ok) memcpy(token.data() + kMicOffset, mic, kMicBytes);
  for (uint8_t* secret : {ntHash, responseKey, proof, baseKey}) OPENSSL_cleanse(secret, kKeyBytes);
  Cleanse(message.ntResponse);
  if (!ok) return sec::kInternalError;
  if (token.size() > outputCapacity) return sec::kBufferTooSmall;
  context->flags = flags;
  if (!context->StartMessages()) return sec::kInternalError;
  output = std::move(token);
  context->state = Context::kComplete;
  context->credential.reset();  // the password is needed no longer
  context->attributes = ContextAttributes(true, requirements, flags);
  newContext = *contextHandle;
  attributes = context->attributes;
  return sec::kOk;
}

uint32_t NtlmPackage::Accept(const HandleValue* credentialHandle, const HandleValue* contextHandle,
                             std::span<const uint8_t> input, uint32_t requirements, size_t outputCapacity,
                             HandleValue& newContext, std::vector<uint8_t>& output, uint32_t& attributes,
                             std::span<const uint8_t> bindings) {
  if (!contextHandle) {
    // First leg: NEGOTIATE in, CHALLENGE out.
    auto credential = FindCredential(credentialHandle);
    if (!credential) return sec::kInvalidHandle;
    if (!(credential->use & kCredInbound)) return sec::kNoCredentials;
    NegotiateMessage negotiate;
    if (!ReadNegotiate(input, negotiate))
      return Refuse("NTLM negotiation refused: not a NEGOTIATE message", sec::kInvalidToken);
    // Unicode or OEM may be offered; the answer is always Unicode (OEM is refused from here on).
    if ((negotiate.flags & kNegotiateRequired) != kNegotiateRequired)
      return Refuse("NTLM negotiation refused: no extended session security", sec::kUnsupportedFunction);
    if (!(negotiate.flags & (kUnicode | kOem)))
      return Refuse("NTLM negotiation refused: neither Unicode nor OEM strings", sec::kUnsupportedFunction);
    if (WeakKeys(negotiate.flags))
      return Refuse("NTLM negotiation refused: key strength: signing, sealing or key exchange without 128-bit keys",
                    sec::kAlgorithmMismatch);
    auto context = std::make_shared<Context>();
    if (!bindings.empty() && !ChannelBindingsHash(bindings, context->bindings))
      return Refuse("NTLM negotiation refused: the application's channel bindings are malformed", sec::kBadBindings);
    context->hasBindings = !bindings.empty();
    context->negotiate.assign(input.begin(), input.end());
    context->target = credential->principal;
    context->flags = (negotiate.flags & kServerGrantable) | kUnicode | kNtlm | kTargetInfo | kTargetTypeServer;
    context->attributes = ContextAttributes(false, requirements, context->flags);

    ChallengeMessage challenge;
    challenge.flags = context->flags;
    if (!Random(context->serverChallenge, kChallengeBytes)) return sec::kInternalError;
    memcpy(challenge.serverChallenge, context->serverChallenge, kChallengeBytes);
    challenge.targetName = Utf16Bytes(names_.computer);
    const uint64_t now = FileTimeNow();
    std::vector<uint8_t> timestamp;
    for (int i = 0; i < 8; ++i) timestamp.push_back(static_cast<uint8_t>(now >> (8 * i)));
    const std::u16string dnsDomain = LowerCase(names_.domain);
    challenge.targetInfo = WriteAvPairs({
        Pair(kAvNbDomainName, Utf16Bytes(names_.domain)),
        Pair(kAvNbComputerName, Utf16Bytes(names_.computer)),
        Pair(kAvDnsDomainName, Utf16Bytes(dnsDomain)),
        Pair(kAvDnsComputerName, Utf16Bytes(LowerCase(names_.computer) + u'.' + dnsDomain)),
        Pair(kAvTimestamp, timestamp),
    });
    context->challenge = WriteChallenge(challenge);
    if (context->challenge.size() > outputCapacity) return sec::kBufferTooSmall;
    context->state = Context::kChallengeSent;
    uint32_t status = AddContext(context, newContext);
    if (status != sec::kOk) return status;
    output = context->challenge;
    attributes = context->attributes;
    return sec::kContinueNeeded;
  }

  // Second leg: AUTHENTICATE in; the NTLMv2 proof is checked against the NT hash.
  auto context = FindContext(*contextHandle);
  if (!context || context->client) return sec::kInvalidHandle;
  std::lock_guard guard(context->lock);
  if (context->state != Context::kChallengeSent) return sec::kOutOfSequence;
  AuthenticateMessage message;
  std::u16string user, domain;
  if (!ReadAuthenticate(input, message) || !FromUtf16Bytes(message.user, user) ||
      !FromUtf16Bytes(message.domain, domain) || user.size() > kMaxNameUnits || domain.size() > kMaxNameUnits)
    return Refuse("NTLM logon refused: not an AUTHENTICATE message", sec::kInvalidToken);
  if (!bindings.empty()) {
    if (!ChannelBindingsHash(bindings, context->bindings))
      return Refuse("NTLM logon refused: the application's channel bindings are malformed", sec::kBadBindings);
    context->hasBindings = true;
  }
  output.clear();
  newContext = *contextHandle;
  attributes = context->attributes;
  // "logon of "DOMAIN\user" denied: REASON", the names as the client sent them.
  const std::string who = "logon of \"" + Printable(domain.empty() ? user : domain + u'\\' + user) + "\"";
  auto deny = [&](const std::string& reason, const std::string& name = {}) {
    context->state = Context::kFailed;
    return Refuse((name.empty() ? who : name) + " denied: " + reason, sec::kLogonDenied);
  };
  // Anonymous, LM and NTLMv1 (a 24-byte NT response) are refused, as is a
  // client that changed its mind about the flags.
  const uint32_t flags = context->flags & message.flags;
  if (user.empty() || (message.flags & kAnonymous)) return deny("anonymous logon");
  if (message.ntResponse.size() < kMinNtlmV2Response) return deny("NTLMv1 or LM response");
  if (!(flags & kExtendedSessionSecurity)) return deny("no extended session security");
  if (!(flags & kUnicode)) return deny("no Unicode strings");
  if (WeakKeys(flags)) return deny("key strength: signing, sealing or key exchange without 128-bit keys");
  const std::span<const uint8_t> blob(message.ntResponse.data() + kKeyBytes, message.ntResponse.size() - kKeyBytes);
  std::vector<AvPair> blobInfo;
  if (blob[0] != 1 || blob[1] != 1 || !ReadAvPairs(blob.subspan(28), blobInfo))
    return deny("malformed NTLMv2 response");
  const AvPair* avFlags = FindAvPair(blobInfo, kAvFlags);
  const bool micAnnounced = avFlags && (LoadLe32(avFlags->value.data()) & kAvFlagMicPresent);
  if ((flags & kKeyExchange) && message.encryptedSessionKey.size() != kKeyBytes)
    return deny("malformed encrypted session key");

  // A user principal name with no domain beside it ("ann@AUTHDOM") names
  // the account; the proof stays over the names as sent.
  std::u16string accountUser = user, accountDomain = domain;
  if (const size_t at = user.rfind(u'@'); domain.empty() && at != std::u16string::npos && at > 0) {
    accountUser = user.substr(0, at);
    accountDomain = user.substr(at + 1);
  }

  // The same work for an unknown user, an account without an NT hash and a
  // known one: a random hash stands in, and the proof cannot match.
  std::string stored;
  std::u16string accountName;
  const auto lookup = accounts_.NtHashOf(accountUser, stored, accountName);
  uint8_t ntHash[kKeyBytes];
  bool ok = true;
  if (lookup == AccountDatabase::NtHashLookup::kFound)
    memcpy(ntHash, stored.data(), kKeyBytes);
  else
    ok = Random(ntHash, kKeyBytes);
  Cleanse(stored);
  uint8_t responseKey[kKeyBytes], proof[kKeyBytes], baseKey[kKeyBytes], mic[kKeyBytes];
  ok = ok && NtOwfV2(ntHash, user, domain, responseKey) &&
       NtProof(responseKey, context->serverChallenge, blob, proof) && SessionBaseKey(responseKey, proof, baseKey);
  if (ok && (flags & kKeyExchange)) {
    memcpy(context->sessionKey, message.encryptedSessionKey.data(), kKeyBytes);
    ok = Rc4Once(baseKey, context->sessionKey);
  } else if (ok) {
    memcpy(context->sessionKey, baseKey, kKeyBytes);
  }
  // The MIC over the three messages, the AUTHENTICATE's own MIC field as zeros.
  std::vector<uint8_t> authenticate(input.begin(), input.end());
  if (message.hasMic) memset(authenticate.data() + kMicOffset, 0, kMicBytes);
  ok = ok && HmacMd5(context->sessionKey, {context->negotiate, context->challenge, authenticate}, mic);
  const bool proofMatches = ok && CRYPTO_memcmp(proof, message.ntResponse.data(), kKeyBytes) == 0;
  // A MIC that the blob announces must be there and right. A client that
  // announces none (gss-ntlmssp, older clients) cannot have had it taken
  // away: the announcement is inside the blob, which the proof covers.
  const bool micMatches = !micAnnounced || (ok && message.hasMic && CRYPTO_memcmp(mic, message.mic, kMicBytes) == 0);
  for (uint8_t* secret : {ntHash, responseKey, proof, baseKey, mic}) OPENSSL_cleanse(secret, kKeyBytes);
  if (!ok) return sec::kInternalError;
  if (lookup != AccountDatabase::NtHashLookup::kFound || !proofMatches || !micMatches) {
    OPENSSL_cleanse(context->sessionKey, kKeyBytes);
    // One reason for an unknown user and a wrong password, as the client sees one status.
    if (lookup == AccountDatabase::NtHashLookup::kNoNtHash)
      return deny("the account has no NT hash (its password was set before sspd kept one); set the password again",
                  "logon of \"" + Printable(accountName) + "\"");
    return deny(lookup != AccountDatabase::NtHashLookup::kFound || !proofMatches ? "unknown user or wrong password"
                                                                                 : "bad MIC");
  }
  // Channel bindings, when the application gave some: the client's must be
  // for the same (all zeros is the same as none, as clients that have none send it).
  if (context->hasBindings) {
    const AvPair* theirs = FindAvPair(blobInfo, kAvChannelBindings);
    static constexpr uint8_t kNone[kKeyBytes] = {};
    const bool sent =
        theirs && theirs->value.size() == kKeyBytes && memcmp(theirs->value.data(), kNone, kKeyBytes) != 0;
    const char* refusal = nullptr;
    if (sent && CRYPTO_memcmp(theirs->value.data(), context->bindings, kKeyBytes) != 0)
      refusal = "channel bindings do not match";
    else if (!sent && requireBindings_)
      refusal = "no channel bindings, and they are required";
    else if (theirs && theirs->value.size() != kKeyBytes)
      refusal = "malformed channel bindings";
    if (refusal) {
      OPENSSL_cleanse(context->sessionKey, kKeyBytes);
      context->state = Context::kFailed;
      return Refuse(who + " denied: " + refusal, sec::kBadBindings);
    }
  }
  context->flags = flags;
  if (!context->StartMessages()) return sec::kInternalError;
  context->attributes = ContextAttributes(false, requirements, flags);
  attributes = context->attributes;
  context->user = accountUser;
  context->domain = accountDomain;
  context->accountName = accountName;
  context->negotiate.clear();
  context->challenge.clear();
  context->state = Context::kComplete;
  return sec::kOk;
}

uint32_t NtlmPackage::TextAttribute(HandleValue handle, Text which, std::u16string& text) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  switch (which) {
    case Text::Names:
      // The server names the account as its own domain keeps it.
      if (context->client)
        text = context->domain.empty() ? context->user : context->domain + u'\\' + context->user;
      else
        text = names_.domain + u'\\' + context->accountName;
      break;
    case Text::Target: text = context->target; break;
    case Text::Authority: text = context->client ? context->domain : names_.domain; break;
  }
  return sec::kOk;
}

uint32_t NtlmPackage::SessionKey(HandleValue handle, std::vector<uint8_t>& key) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  key.assign(context->sessionKey, context->sessionKey + kKeyBytes);
  return sec::kOk;
}

uint32_t NtlmPackage::NegotiatedFlags(HandleValue handle, uint32_t& flags) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  flags = context->flags;
  return sec::kOk;
}

namespace {

MessageBuffer* FindToken(std::vector<MessageBuffer>& buffers) {
  for (auto& b : buffers)
    if ((b.type & kTypeMask) == kSecBufferToken) return &b;
  return nullptr;
}

bool IsData(const MessageBuffer& b) { return (b.type & kTypeMask) == kSecBufferData; }
bool IsSealed(const MessageBuffer& b) { return IsData(b) && !(b.type & kReadOnlyFlags); }

// The bytes a buffer holds as the caller describes them.
std::span<uint8_t> Used(MessageBuffer& b) { return b.data.first(std::min<size_t>(b.length, b.data.size())); }

std::vector<std::span<const uint8_t>> DataParts(std::vector<MessageBuffer>& buffers) {
  std::vector<std::span<const uint8_t>> parts;
  for (auto& b : buffers)
    if (IsData(b)) parts.push_back(Used(b));
  return parts;
}

}  // namespace

uint32_t NtlmPackage::Sign(HandleValue handle, uint32_t qop, std::vector<MessageBuffer>& buffers, uint32_t) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  if (qop != 0) return sec::kQopNotSupported;
  MessageBuffer* token = FindToken(buffers);
  if (!token) return sec::kInvalidToken;
  if (token->data.size() < kSignatureSize) return sec::kBufferTooSmall;
  uint8_t signature[kSignatureBytes];
  if (!MakeSignature(context->send, DataParts(buffers), signature)) return sec::kInternalError;
  ++context->send.sequence;
  memcpy(token->data.data(), signature, kSignatureSize);
  token->length = kSignatureSize;
  return sec::kOk;
}

namespace {

// Checks a received signature against the direction; the direction moves on
// only when it is right. `unseal` first runs the sealed buffers through the
// stream (into `plain`, the buffers stay as they are).
uint32_t CheckMessage(MessageDirection& receive, std::vector<MessageBuffer>& buffers, bool unseal,
                      std::vector<std::vector<uint8_t>>& plain) {
  MessageBuffer* token = FindToken(buffers);
  if (!token || Used(*token).size() < kSignatureBytes) return sec::kInvalidToken;
  const uint8_t* signature = token->data.data();
  if (signature[0] != 1 || signature[1] != 0 || signature[2] != 0 || signature[3] != 0) return sec::kInvalidToken;
  const uint32_t sequence = LoadLe32(signature + 12);
  if (sequence != receive.sequence) return sec::kOutOfSequence;
  MessageDirection trial;
  memcpy(trial.signingKey, receive.signingKey, kKeyBytes);
  trial.sequence = receive.sequence;
  trial.keyExchange = receive.keyExchange;
  if (!trial.sealing.CopyFrom(receive.sealing)) return sec::kInternalError;
  std::vector<std::span<const uint8_t>> parts;
  for (auto& b : buffers) {
    if (!IsData(b)) continue;
    if (unseal && IsSealed(b)) {
      auto used = Used(b);
      plain.emplace_back(used.begin(), used.end());
      if (!trial.sealing.Apply(plain.back())) return sec::kInternalError;
      parts.push_back(plain.back());
    } else {
      parts.push_back(Used(b));
    }
  }
  uint8_t expected[kSignatureBytes];
  if (!MakeSignature(trial, parts, expected)) return sec::kInternalError;
  if (CRYPTO_memcmp(expected, signature, kSignatureBytes) != 0) return sec::kMessageAltered;
  if (!receive.sealing.CopyFrom(trial.sealing)) return sec::kInternalError;
  ++receive.sequence;
  return sec::kOk;
}

void ClearAll(std::vector<std::vector<uint8_t>>& plain) {
  for (auto& p : plain) Cleanse(p);
}

}  // namespace

uint32_t NtlmPackage::Verify(HandleValue handle, std::vector<MessageBuffer>& buffers, uint32_t) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  std::vector<std::vector<uint8_t>> none;
  return CheckMessage(context->receive, buffers, false, none);
}

uint32_t NtlmPackage::Seal(HandleValue handle, uint32_t qop, std::vector<MessageBuffer>& buffers, uint32_t) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  if (qop != 0) return sec::kQopNotSupported;
  if (!(context->flags & kSeal)) return sec::kUnsupportedFunction;
  MessageBuffer* token = FindToken(buffers);
  if (!token) return sec::kInvalidToken;
  if (token->data.size() < kTrailerSize) return sec::kBufferTooSmall;
  // The signature is over the plain text, after it in the stream.
  std::vector<std::vector<uint8_t>> plain;
  for (auto& b : buffers)
    if (IsData(b)) plain.emplace_back(Used(b).begin(), Used(b).end());
  bool ok = true;
  for (auto& b : buffers)
    if (ok && IsSealed(b)) ok = context->send.sealing.Apply(Used(b));
  std::vector<std::span<const uint8_t>> parts(plain.begin(), plain.end());
  uint8_t signature[kSignatureBytes];
  ok = ok && MakeSignature(context->send, parts, signature);
  ClearAll(plain);
  if (!ok) return sec::kInternalError;
  ++context->send.sequence;
  memcpy(token->data.data(), signature, kTrailerSize);
  token->length = kTrailerSize;
  return sec::kOk;
}

uint32_t NtlmPackage::Unseal(HandleValue handle, std::vector<MessageBuffer>& buffers, uint32_t) {
  auto context = CompleteContext(handle);
  if (!context) return sec::kInvalidHandle;
  if (!(context->flags & kSeal)) return sec::kUnsupportedFunction;
  // Nothing unauthenticated reaches the caller: the plain text is put in
  // place only once the signature is right.
  std::vector<std::vector<uint8_t>> plain;
  const uint32_t status = CheckMessage(context->receive, buffers, true, plain);
  if (status == sec::kOk) {
    size_t next = 0;
    for (auto& b : buffers) {
      if (!IsSealed(b)) continue;
      auto used = Used(b);
      if (!used.empty()) memcpy(used.data(), plain[next].data(), used.size());
      ++next;
    }
  }
  ClearAll(plain);
  return status;
}

std::vector<uint8_t> NtlmPackage::PackageArray() {
  std::vector<uint8_t> out;
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(kCapabilities);
  put16(1);
  put16(kRpcId);
  put32(kMaxToken);
  put32(0);  // Name and Comment: set by the library
  put32(0);
  for (const char16_t* text : {kName, kComment}) {
    put16(1);
    const auto bytes = Utf16Bytes(std::u16string(text) + u'\0');
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

size_t NtlmPackage::LiveCredentials() const { return credentials_.size(); }

size_t NtlmPackage::LiveContexts() const { return contexts_.size(); }

}  // namespace sspd
