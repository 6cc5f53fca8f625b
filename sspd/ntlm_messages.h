// The three NTLM messages and the target information's AV pairs: readers
// that check every offset and length against the message before anything
// is taken, and writers. All numbers little-endian.
//
//   NEGOTIATE     "NTLMSSP\0" u32 1, u32 flags, domain (8), workstation (8), [version (8)]
//   CHALLENGE     "NTLMSSP\0" u32 2, target name (8), u32 flags, challenge (8), reserved (8),
//                 target information (8), [version (8)], payload
//   AUTHENTICATE  "NTLMSSP\0" u32 3, LM response (8), NT response (8), domain (8), user (8),
//                 workstation (8), encrypted session key (8), u32 flags, version (8), MIC (16), payload
// where each (8) field is u16 length, u16 maximum length, u32 offset from the message's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ntlm_crypto.h"

namespace sspd::ntlm {

enum NegotiateFlag : uint32_t {
  kUnicode = 0x00000001,
  kOem = 0x00000002,
  kRequestTarget = 0x00000004,
  kSign = 0x00000010,
  kSeal = 0x00000020,
  kDatagram = 0x00000040,
  kLmKey = 0x00000080,
  kNtlm = 0x00000200,
  kAnonymous = 0x00000800,
  kAlwaysSign = 0x00008000,
  kTargetTypeDomain = 0x00010000,
  kTargetTypeServer = 0x00020000,
  kExtendedSessionSecurity = 0x00080000,
  kIdentify = 0x00100000,
  kTargetInfo = 0x00800000,
  kVersion = 0x02000000,
  k128 = 0x20000000,
  kKeyExchange = 0x40000000,
  k56 = 0x80000000,
};

enum AvId : uint16_t {
  kAvEol = 0,
  kAvNbComputerName = 1,
  kAvNbDomainName = 2,
  kAvDnsComputerName = 3,
  kAvDnsDomainName = 4,
  kAvDnsTreeName = 5,
  kAvFlags = 6,
  kAvTimestamp = 7,
  kAvSingleHost = 8,
  kAvTargetName = 9,
  kAvChannelBindings = 10,
};
constexpr uint32_t kAvFlagMicPresent = 0x2;

constexpr size_t kNegotiateHeaderBytes = 32;
constexpr size_t kChallengeHeaderBytes = 56;
constexpr size_t kShortChallengeHeaderBytes = 48;  // without the version
constexpr size_t kAuthenticateHeaderBytes = 88;
constexpr size_t kMicOffset = 72;
constexpr size_t kMicBytes = 16;
// NTProofStr (16) and the fixed part of the client's blob (28) at least.
constexpr size_t kMinNtlmV2Response = 16 + 28;
// The largest message either side accepts or makes.
constexpr size_t kMaxMessageBytes = 2888;

// Our version field: 10.0 build 0, NTLM revision 15.
constexpr uint8_t kVersionField[8] = {10, 0, 0, 0, 0, 0, 0, 15};

struct AvPair {
  uint16_t id = 0;
  std::vector<uint8_t> value;
};
// Reads a list up to its end marker; false when a pair runs past the end,
// the marker is missing or has a length, or a pair of ours is malformed
// (flags or time stamp of the wrong size).
bool ReadAvPairs(std::span<const uint8_t> bytes, std::vector<AvPair>& pairs);
// The list with its end marker.
std::vector<uint8_t> WriteAvPairs(const std::vector<AvPair>& pairs);
const AvPair* FindAvPair(const std::vector<AvPair>& pairs, uint16_t id);

struct NegotiateMessage {
  uint32_t flags = 0;
};
struct ChallengeMessage {
  uint32_t flags = 0;
  uint8_t serverChallenge[kChallengeBytes] = {};
  std::vector<uint8_t> targetName;
  std::vector<uint8_t> targetInfo;  // the AV pairs as sent
};
struct AuthenticateMessage {
  uint32_t flags = 0;
  std::vector<uint8_t> lmResponse, ntResponse, domain, user, workstation, encryptedSessionKey;
  bool hasMic = false;  // the header has room for a MIC (the payload starts after it)
  uint8_t mic[kMicBytes] = {};
};

// False for anything that is not a whole message of its type: short, wrong
// signature or type, a field outside the message, a header field overlapping
// a payload, or longer than kMaxMessageBytes.
bool ReadNegotiate(std::span<const uint8_t> message, NegotiateMessage& out);
bool ReadChallenge(std::span<const uint8_t> message, ChallengeMessage& out);
bool ReadAuthenticate(std::span<const uint8_t> message, AuthenticateMessage& out);

std::vector<uint8_t> WriteNegotiate(uint32_t flags);
std::vector<uint8_t> WriteChallenge(const ChallengeMessage& message);
// With a zero MIC field; the MIC is put at kMicOffset once it is known.
std::vector<uint8_t> WriteAuthenticate(const AuthenticateMessage& message);

// The MsvAvChannelBindings value of the application's SEC_CHANNEL_BINDINGS
// (eight u32: initiator address type, length, offset; acceptor address
// type, length, offset; application data length, offset; the offsets from
// the structure's start): MD5 over the address types and the three byte
// strings, each after its u32 length. False when a part lies outside.
constexpr size_t kChannelBindingsHeaderBytes = 32;
bool ChannelBindingsHash(std::span<const uint8_t> bindings, uint8_t (&hash)[kKeyBytes]);

// UTF-16LE bytes and back (an odd length is refused).
std::vector<uint8_t> Utf16Bytes(const std::u16string& text);
bool FromUtf16Bytes(std::span<const uint8_t> bytes, std::u16string& text);

}  // namespace sspd::ntlm
