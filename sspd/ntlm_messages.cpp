/*
 * Converts between NTLM wire bytes and the message structs. The readers first pass a message
 * through Header, which makes the fixed part addressable, and then take variable parts through
 * Field, which copies them out, so results don't point into the input. The writers run a Builder:
 * fixed values go in by position, and payloads are appended behind the header. The functions keep
 * no state between calls. A reader that returns false may already have filled part of its output,
 * so callers must check the result first.
 */
#include "ntlm_messages.h"

#include <cstring>

#include "byte_order.h"
namespace sspd::ntlm {
namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

bool Header(std::span<const uint8_t> message, uint32_t type, size_t headerBytes) {
  // The size tests must come first: they guard the signature compare and the type load at bytes 8
  // to 11. Callers pass at least 32 for headerBytes, so both stay inside.
  return message.size() >= headerBytes && message.size() <= kMaxMessageBytes &&
         memcmp(message.data(), kSignature, sizeof kSignature) == 0 && LoadLe32(message.data() + 8) == type;
}

// One (length, maximum, offset) field. An empty field's offset is not looked
// at; a field with bytes must lie after the fixed header and inside the message.
bool Field(std::span<const uint8_t> message, size_t at, size_t headerBytes, std::vector<uint8_t>& out) {
  const uint16_t length = LoadLe16(message.data() + at);
  const uint32_t offset = LoadLe32(message.data() + at + 4);
  out.clear();
  if (length == 0) return true;
  // Comparing by subtraction, after offset is known to be within the message, avoids a sum that
  // could wrap. With 100 bytes, offset 90 and length 20, 10 remain and the field is refused. The
  // maximum length at at + 2 is not consulted.
  if (offset < headerBytes || offset > message.size() || message.size() - offset < length) return false;
  out.assign(message.begin() + offset, message.begin() + offset + length);
  return true;
}

// Writes the fixed fields and appends the payloads in order.
class Builder {
 public:
  // Zero filling matters: header bytes that no later call sets, such as reserved ones, go out as
  // zeros.
  Builder(uint32_t type, size_t headerBytes) : bytes_(headerBytes, 0) {
    memcpy(bytes_.data(), kSignature, sizeof kSignature);
    StoreLe32(bytes_.data() + 8, type);
  }
  void Word(size_t at, uint32_t value) { StoreLe32(bytes_.data() + at, value); }
  void Raw(size_t at, const void* p, size_t n) { memcpy(bytes_.data() + at, p, n); }
  void Payload(size_t at, const std::vector<uint8_t>& data) {
    // The current end becomes this payload's offset, so it must be read before the insert. The
    // insert may reallocate, which is why each store asks for data() afresh.
    const size_t offset = bytes_.size();
    StoreLe16(bytes_.data() + at, static_cast<uint16_t>(data.size()));
    StoreLe16(bytes_.data() + at + 2, static_cast<uint16_t>(data.size()));
    StoreLe32(bytes_.data() + at + 4, static_cast<uint32_t>(offset));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

bool ReadAvPairs(std::span<const uint8_t> bytes, std::vector<AvPair>& pairs) {
  pairs.clear();
  size_t at = 0;
  // Here at never passes bytes.size(), so the unsigned subtraction cannot wrap. Fewer than 4
  // remaining bytes cannot hold a pair's head and end the loop as a failure.
  while (bytes.size() - at >= 4) {
    AvPair pair;
    pair.id = LoadLe16(bytes.data() + at);
    const uint16_t length = LoadLe16(bytes.data() + at + 2);
    at += 4;
    if (bytes.size() - at < length) return false;
    // Bytes after the end marker are ignored. Four zero bytes alone are a valid, empty list.
    if (pair.id == kAvEol) return length == 0;
    // Callers load 4 or 8 bytes from these values without checking their size again, so they
    // depend on this test.
    if ((pair.id == kAvFlags && length != 4) || (pair.id == kAvTimestamp && length != 8)) return false;
    pair.value.assign(bytes.begin() + at, bytes.begin() + at + length);
    at += length;
    pairs.push_back(std::move(pair));
  }
  return false;  // no end marker
}

std::vector<uint8_t> WriteAvPairs(const std::vector<AvPair>& pairs) {
  std::vector<uint8_t> out;
  for (const auto& pair : pairs) {
    // An end marker among the pairs would cut the list short for a reader; the only one is
    // appended after the loop.
    if (pair.id == kAvEol) continue;
    uint8_t head[4];
    StoreLe16(head, pair.id);
    StoreLe16(head + 2, static_cast<uint16_t>(pair.value.size()));
    out.insert(out.end(), head, head + 4);
    out.insert(out.end(), pair.value.begin(), pair.value.end());
  }
  out.insert(out.end(), 4, 0);
  return out;
}

// With duplicate ids the first one wins. The pointer refers into pairs and holds only while that
// vector is unchanged.
const AvPair* FindAvPair(const std::vector<AvPair>& pairs, uint16_t id) {
  for (const auto& pair : pairs)
    if (pair.id == id) return &pair;
  return nullptr;
}

bool ReadNegotiate(std::span<const uint8_t> message, NegotiateMessage& out) {
  if (!Header(message, 1, kNegotiateHeaderBytes)) return false;
  out.flags = LoadLe32(message.data() + 12);
  // Domain and workstation are only hints; they must still lie inside.
  std::vector<uint8_t> ignored;
  return Field(message, 16, kNegotiateHeaderBytes, ignored) && Field(message, 24, kNegotiateHeaderBytes, ignored);
}

bool ReadChallenge(std::span<const uint8_t> message, ChallengeMessage& out) {
  // Servers that do not negotiate the version end the header after the
  // target information's field; the version is there only with its flag.
  if (!Header(message, 2, kShortChallengeHeaderBytes)) return false;
  out.flags = LoadLe32(message.data() + 20);
  memcpy(out.serverChallenge, message.data() + 24, kChallengeBytes);
  // The version flag moves the earliest permitted payload offset from 48 to 56. A 50-byte message
  // with the flag set passes Header but fails the size test below.
  const size_t headerBytes = (out.flags & kVersion) ? kChallengeHeaderBytes : kShortChallengeHeaderBytes;
  if (message.size() < headerBytes) return false;
  return Field(message, 12, headerBytes, out.targetName) && Field(message, 40, headerBytes, out.targetInfo);
}

bool ReadAuthenticate(std::span<const uint8_t> message, AuthenticateMessage& out) {
  // Older clients end the header at the version or before; they have no MIC.
  constexpr size_t kShortestHeader = 64;
  if (!Header(message, 3, kShortestHeader)) return false;
  out.flags = LoadLe32(message.data() + 60);
  // The header ends where the first payload starts.
  size_t headerEnd = message.size();
  // Visits the six fields at 12, 20, 28, 36, 44 and 52, skipping empty ones because their offsets
  // mean nothing. A lowest offset of 72 leaves no room for a MIC; 88 does.
  for (size_t at = 12; at <= 52; at += 8)
    if (LoadLe16(message.data() + at) != 0) headerEnd = std::min<size_t>(headerEnd, LoadLe32(message.data() + at + 4));
  if (headerEnd < kShortestHeader) return false;
  out.hasMic = headerEnd >= kAuthenticateHeaderBytes;
  // In bounds because headerEnd starts at the message size and only shrinks, so hasMic implies at
  // least 88 bytes.
  if (out.hasMic) memcpy(out.mic, message.data() + kMicOffset, kMicBytes);
  return Field(message, 12, kShortestHeader, out.lmResponse) && Field(message, 20, kShortestHeader, out.ntResponse) &&
         Field(message, 28, kShortestHeader, out.domain) && Field(message, 36, kShortestHeader, out.user) &&
         Field(message, 44, kShortestHeader, out.workstation) &&
         Field(message, 52, kShortestHeader, out.encryptedSessionKey);
}

std::vector<uint8_t> WriteNegotiate(uint32_t flags) {
  Builder b(1, kNegotiateHeaderBytes + sizeof kVersionField);
  b.Word(12, flags);
  // Empty domain and workstation fields point at the end of the header.
  b.Word(20, kNegotiateHeaderBytes + sizeof kVersionField);
  // Both lengths stay zero from the constructor; the offsets are 32 + 8 = 40.
  b.Word(28, kNegotiateHeaderBytes + sizeof kVersionField);
  b.Raw(kNegotiateHeaderBytes, kVersionField, sizeof kVersionField);
  return b.Take();
}

std::vector<uint8_t> WriteChallenge(const ChallengeMessage& message) {
  Builder b(2, kChallengeHeaderBytes);
  b.Word(20, message.flags);
  b.Raw(24, message.serverChallenge, kChallengeBytes);
  b.Raw(48, kVersionField, sizeof kVersionField);
  // The name starts at 56 and the target information right behind it: a 12-byte name puts that at
  // 68.
  b.Payload(12, message.targetName);
  b.Payload(40, message.targetInfo);
  return b.Take();
}

std::vector<uint8_t> WriteAuthenticate(const AuthenticateMessage& message) {
  Builder b(3, kAuthenticateHeaderBytes);
  b.Word(60, message.flags);
  b.Raw(64, kVersionField, sizeof kVersionField);
  // Payload order is independent of field order, since each field records its own offset. The
  // first payload lands at 88, which is how ReadAuthenticate recognizes the room for a MIC.
  b.Payload(28, message.domain);
  b.Payload(36, message.user);
  b.Payload(44, message.workstation);
  b.Payload(12, message.lmResponse);
  b.Payload(20, message.ntResponse);
  b.Payload(52, message.encryptedSessionKey);
  return b.Take();
}

bool ChannelBindingsHash(std::span<const uint8_t> bindings, uint8_t (&hash)[kKeyBytes]) {
  if (bindings.size() < kChannelBindingsHeaderBytes) return false;
  std::vector<uint8_t> flat;
  auto word = [&](uint32_t v) {
    uint8_t b[4];
    StoreLe32(b, v);
    flat.insert(flat.end(), b, b + 4);
  };
  // Each part: (type word or none, length at, offset at).
  struct Part {
    int typeAt;
    size_t lengthAt;
  };
  // A typeAt of -1 marks the application data, which has no address type. The last word read is at
  // 28, within the 32 bytes checked above.
  for (const Part part : {Part{0, 4}, Part{12, 16}, Part{-1, 24}}) {
    const uint32_t length = LoadLe32(bindings.data() + part.lengthAt);
    const uint32_t offset = LoadLe32(bindings.data() + part.lengthAt + 4);
    if (length != 0 && (offset > bindings.size() || bindings.size() - offset < length)) return false;
    if (part.typeAt >= 0) word(LoadLe32(bindings.data() + part.typeAt));
    // The length is hashed even when zero, so three empty parts still give two type words and
    // three lengths, 20 bytes in all.
    word(length);
    if (length != 0) flat.insert(flat.end(), bindings.begin() + offset, bindings.begin() + offset + length);
  }
  return Md5({flat}, hash);
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> out(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Low byte first whatever the host's order: 0x20AC becomes AC 20. Surrogates pass through as
    // separate units.
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return out;
}

bool FromUtf16Bytes(std::span<const uint8_t> bytes, std::u16string& text) {
  // On an odd length text keeps its former content.
  if (bytes.size() % 2) return false;
  text.assign(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return true;
}

}  // namespace sspd::ntlm
