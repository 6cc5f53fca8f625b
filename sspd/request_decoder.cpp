#include "request_decoder.h"

#include <array>
#include <cstring>

#include "byte_order.h"
#include "operations.h"
#include "status.h"

namespace sspd {
namespace {

// recordSize counts the 8-byte header plus the slots of the fields, so the two members must change
// together: set user info is 8 + 8 + 8 = 24. DecodeRequest refuses requests whose row disagrees
// with itself.
struct Layout {
  uint32_t recordSize;
  std::vector<Kind> fields;
};

// Every record, by operation (index 0 unused).
const std::array<Layout, kLastOperation + 1>& Layouts() {
  using K = Kind;
  // Built once, on the first call, and only read afterwards. A row that copies another must come
  // after it, because the copy takes what the source holds at that moment.
  static const std::array<Layout, kLastOperation + 1> layouts = [] {
    std::array<Layout, kLastOperation + 1> l;
    l[OP_NTLM_SET_USER_INFO] = {24, {K::WideText, K::WideText}};                                  // set user info
    l[OP_NTLM_ENUM_USER] = {24, {K::Word, K::WideText, K::WordRef}};                              // enumerate users
    l[OP_NTLM_DELETE_USER] = {16, {K::WideText}};                                                 // delete user
    l[OP_NTLM_GET_USER_INFO] = {32, {K::WideText, K::Word, K::Bytes, K::WordRef}};                // user info
    l[OP_NTLM_SAVE_PASSWORD] = {12, {K::Word}};                                                   // save
    l[OP_NTLM_ADD_GROUP] = l[OP_NTLM_REMOVE_GROUP] = {16, {K::WideText}};                         // add / remove group
    l[OP_NTLM_ENUM_GROUPS] = l[OP_NTLM_ENUM_USER];                                                // enumerate groups
    l[OP_NTLM_ADD_USER_TO_GROUP] = l[OP_NTLM_REMOVE_USER_FROM_GROUP] = l[OP_NTLM_SET_USER_INFO];  // add / remove member
    l[OP_NTLM_GET_USER_LIST] =
        l[OP_NTLM_GET_GROUP_LIST] = {28, {K::WideText, K::WideText, K::WordRef}};  // user / group lists
    l[OP_HANDLE_BLOB] = {52, {K::Word, K::WideText, K::WideText, K::Blob, K::Blob, K::WordRef, K::Word}};  // blob
    l[OP_MATCH_TARGET] =
        l[OP_MATCH_USER] = {36, {K::Word, K::WideText, K::WideText, K::Word, K::WordRef}};  // match target / user
    l[OP_LOAD] = l[OP_UNLOAD] = {16, {K::Word, K::Word}};                                   // load / unload
    l[OP_ENUMERATE_PACKAGES_W] =
        l[OP_ENUMERATE_PACKAGES_A] = {28, {K::WordRef, K::ResultBlock, K::WordRef, K::WordRef}};  // enumerate packages
    // The slots take 8 + 8 + 4 + 8 + 4 + 8 + 8 + 8 + 4 + 4 + 4 = 68 bytes, with the header 76.
    // Their order must match the positions in namespace acquire_credentials.
    l[OP_ACQUIRE_CREDENTIALS_W] = {
        76,
        {K::WideText, K::WideText, K::Word, K::QuadList, K::Word, K::IdentityText, K::IdentityText, K::IdentityText,
         K::Word, K::HandleRef, K::TimeStampRef}};  // acquire credentials
    l[OP_ACQUIRE_CREDENTIALS_A] = l[OP_ACQUIRE_CREDENTIALS_W];
    // Only principal and package become byte strings; the identity texts are counted in bytes in
    // both forms. The size of 76 still holds, because WideText and Bytes both take an 8-byte slot.
    l[OP_ACQUIRE_CREDENTIALS_A].fields[0] = l[OP_ACQUIRE_CREDENTIALS_A].fields[1] = K::Bytes;
    l[OP_FREE_CREDENTIALS] = l[OP_DELETE_CONTEXT] = {16, {K::Word, K::Word}};  // free / delete
    l[OP_INITIALIZE_CONTEXT_W] = {100,
                                  {K::HandleRef, K::HandleRef, K::WideText, K::Word, K::Word, K::BufferDesc,
                                   K::HandleRef, K::BufferDesc, K::WordRef, K::TimeStampRef}};  // initialize
    l[OP_INITIALIZE_CONTEXT_A] = l[OP_INITIALIZE_CONTEXT_W];
    l[OP_INITIALIZE_CONTEXT_A].fields[2] = K::Bytes;
    l[OP_ACCEPT_CONTEXT] = {92,
                            {K::HandleRef, K::HandleRef, K::BufferDesc, K::Word, K::Word, K::HandleRef, K::BufferDesc,
                             K::WordRef, K::TimeStampRef}};                                       // accept
    l[OP_COMPLETE_AUTH_TOKEN] = l[OP_APPLY_CONTROL_TOKEN] = {40, {K::HandleRef, K::BufferDesc}};  // complete / control
    l[OP_QUERY_ATTRIBUTE_NAMES] = l[OP_QUERY_ATTRIBUTE_TOKEN_STATUS] = l[OP_QUERY_ATTRIBUTE_CLIENT_TARGET] = {
        28, {K::HandleRef, K::WideText, K::WordRef, K::WordRef}};                                // text attributes
    l[OP_QUERY_ATTRIBUTE_SIZES] = {16, {K::HandleRef, K::SizesRef}};                             // sizes
    l[OP_QUERY_ATTRIBUTE_SESSION_KEY] = {28, {K::HandleRef, K::Bytes, K::WordRef, K::WordRef}};  // session key
    l[OP_MAKE_SIGNATURE] =
        l[OP_ENCRYPT_MESSAGE] = {48, {K::HandleRef, K::Word, K::BufferDesc, K::Word}};  // sign / seal
    l[OP_VERIFY_SIGNATURE] =
        l[OP_DECRYPT_MESSAGE] = {48, {K::HandleRef, K::BufferDesc, K::Word, K::WordRef}};  // verify / unseal
    l[OP_QUERY_PACKAGE_INFO_W] = {36, {K::WideText, K::PackageInfo}};                      // package information
    l[OP_QUERY_PACKAGE_INFO_A] = {36, {K::Bytes, K::PackageInfo}};
    return l;
  }();
  return layouts;
}

// Word, BufferDesc and PackageInfo have alignment 0 and need their own branches in DecodeRequest:
// Align divides by the alignment, so a 0 must not get there.
struct KindRule {
  uint32_t slot;       // bytes in the record
  uint32_t alignment;  // of the block
  uint32_t unit;       // reference: block size; counted: bytes per unit
  bool counted;
};

KindRule Rule(Kind kind) {
  // There is no default, so a compiler that warns about unhandled enumerators can point here when
  // a Kind is added.
  switch (kind) {
    case Kind::Word: return {4, 0, 0, false};
    case Kind::WordRef: return {4, 4, 4, false};
    case Kind::HandleRef: return {4, 4, 8, false};
    case Kind::TimeStampRef: return {4, 8, 8, false};
    case Kind::SizesRef: return {4, 4, 16, false};
    case Kind::WideText: return {8, 2, 2, true};
    case Kind::Bytes: return {8, 1, 1, true};
    case Kind::IdentityText: return {8, 2, 1, true};
    case Kind::ResultBlock: return {8, 4, 1, true};
    case Kind::Blob: return {8, 16, 1, true};
    case Kind::QuadList: return {8, 8, 8, true};
    case Kind::BufferDesc: return {28, 0, 0, false};
    case Kind::PackageInfo: return {20, 0, 0, false};
  }
  return {0, 0, 0, false};
}

// Rounds up to a multiple and leaves an aligned value alone: with alignment 4, 85 gives 88 / 4 * 4
// = 88, and 88 gives 91 / 4 * 4 = 88 again.
uint64_t Align(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Places one block of `bytes` at `offset`, which must be the next aligned
// position after `end`; `end` moves past it.
bool Place(uint64_t offset, uint64_t alignment, uint64_t bytes, uint64_t size, uint64_t& end) {
  // The sums cannot wrap: offsets are 32-bit values and sizes at most a 32-bit count times 12,
  // added in 64 bits. An empty block must still name the aligned position, and moves `end` there.
  // On failure `end` stays as it was.
  if (offset != Align(end, alignment) || offset + bytes > size) return false;
  end = offset + bytes;
  return true;
}

bool DecodeBufferDesc(std::span<const uint8_t> buffer, const uint8_t* slot, Field& field, uint64_t& end) {
  uint32_t words[7];
  for (int i = 0; i < 7; ++i) words[i] = LoadLe32(slot + 4 * i);
  if (words[5] != 0 || words[6] != 0) return false;
  field.offset = words[0];
  if (words[0] == 0) return words[1] == 0 && words[2] == 0 && words[3] == 0 && words[4] == 0;
  field.cBuffers = words[2];
  field.count = words[3];
  if (field.count != 0 && field.count != field.cBuffers) return false;
  const uint64_t size = buffer.size();
  if (!Place(words[0], 4, 12, size, end)) return false;
  if (!Place(words[1], 4, uint64_t(field.cBuffers) * 12, size, end)) return false;
  // The pair list follows the contents; read it first to find them.
  const uint64_t pairsBytes = uint64_t(field.count) * 8;
  if (uint64_t(words[4]) + pairsBytes > size) return false;
  const uint8_t* pairs = buffer.data() + words[4];
  field.buffers.reserve(field.count);
  for (uint32_t i = 0; i < field.count; ++i) {
    MessageBufferField b;
    b.entryOffset = words[1] + 12 * i;
    b.cbBuffer = LoadLe32(buffer.data() + b.entryOffset);
    b.type = LoadLe32(buffer.data() + b.entryOffset + 4);
    b.contentOffset = LoadLe32(pairs + 8 * i);
    b.contentLength = LoadLe32(pairs + 8 * i + 4);
    if (!Place(b.contentOffset, 16, b.contentLength, size, end)) return false;
    field.buffers.push_back(b);
  }
  return Place(words[4], 4, pairsBytes, size, end);
}

bool DecodePackageInfo(std::span<const uint8_t> buffer, const uint8_t* slot, Field& field, uint64_t& end) {
  field.offset = LoadLe32(slot);
  field.nameOffset = LoadLe32(slot + 4);
  field.nameSize = LoadLe32(slot + 8);
  field.commentOffset = LoadLe32(slot + 12);
  field.commentSize = LoadLe32(slot + 16);
  if (field.offset == 0)
    return field.nameOffset == 0 && field.nameSize == 0 && field.commentOffset == 0 && field.commentSize == 0;
  const uint64_t size = buffer.size();
  return Place(field.offset, 4, 20, size, end) && Place(field.nameOffset, 1, field.nameSize, size, end) &&
         Place(field.commentOffset, 1, field.commentSize, size, end);
}

}  // namespace

uint32_t DecodeRequest(std::span<const uint8_t> buffer, Request& request) {
  request = Request{};
  if (buffer.size() < 8 || buffer.size() > 0xFFFFFFFFu) return kInvalidParameter;
  const uint16_t operation = LoadLe16(buffer.data());
  if (operation < kFirstOperation || operation > kLastOperation) return kInvalidParameter;

  const Layout& layout = Layouts()[operation];
  if (buffer.size() < layout.recordSize) return kInvalidParameter;
  request.operation = operation;

  uint64_t slot = 8;
  uint64_t end = layout.recordSize;
  for (Kind kind : layout.fields) {
    const KindRule rule = Rule(kind);
    Field field;
    field.kind = kind;
    const uint8_t* p = buffer.data() + slot;
    slot += rule.slot;
    if (slot > layout.recordSize) return kInvalidParameter;
    if (kind == Kind::Word) {
      field.value = LoadLe32(p);
    } else if (kind == Kind::BufferDesc) {
      if (!DecodeBufferDesc(buffer, p, field, end)) return kInvalidParameter;
    } else if (kind == Kind::PackageInfo) {
      if (!DecodePackageInfo(buffer, p, field, end)) return kInvalidParameter;
    } else if (!rule.counted) {
      field.offset = LoadLe32(p);
      if (field.offset != 0 && !Place(field.offset, rule.alignment, rule.unit, buffer.size(), end))
        return kInvalidParameter;
    } else {
      field.offset = LoadLe32(p);
      field.length = LoadLe32(p + 4);
      const uint64_t bytes = uint64_t(field.length) * rule.unit;
      if (!Place(field.offset, rule.alignment, bytes, buffer.size(), end)) return kInvalidParameter;
      field.bytes = static_cast<uint32_t>(bytes);
    }
    request.fields.push_back(std::move(field));
  }
  if (slot != layout.recordSize || end != buffer.size()) return kInvalidParameter;
  return kOk;
}

// Length 0 is a null text, whereas length 1 with just the terminator is an empty string. The units
// are copied as they stand, which gives the right text on a little-endian host.
bool ReadText(std::span<const uint8_t> buffer, const Field& field, std::optional<std::u16string>& text) {
  text.reset();
  if (field.kind != Kind::WideText) return false;
  if (field.length == 0) return true;
  std::u16string units(field.length, u'\0');
  memcpy(units.data(), buffer.data() + field.offset, field.bytes);
  if (units.back() != u'\0') return false;
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return false;
  text = std::move(units);
  return true;
}

// Each byte becomes the code unit of the same number, so 0xE9 turns into U+00E9; no code page is
// applied.
bool ReadNarrowText(std::span<const uint8_t> buffer, const Field& field, std::optional<std::u16string>& text) {
  text.reset();
  if (field.kind != Kind::Bytes) return false;
  if (field.length == 0) return true;
  const uint8_t* bytes = buffer.data() + field.offset;
  if (bytes[field.length - 1] != 0) return false;
  std::u16string units;
  for (uint32_t i = 0; i + 1 < field.length; ++i) {
    if (bytes[i] == 0) return false;
    units += static_cast<char16_t>(bytes[i]);
  }
  text = std::move(units);
  return true;
}

// The span aliases the buffer, so writes through it land in the request itself. DecodeRequest sets
// `bytes` for counted kinds only; other fields give an empty span.
std::span<uint8_t> Block(std::span<uint8_t> buffer, const Field& field) {
  return buffer.subspan(field.offset, field.bytes);
}

// No terminator is added, so `units` must include it if the reader expects one. Bytes behind a
// shorter text keep their old content.
void WriteText(std::span<uint8_t> buffer, const Field& field, const std::u16string& units) {
  size_t bytes = std::min<size_t>(units.size() * 2, field.bytes);
  if (bytes) memcpy(buffer.data() + field.offset, units.data(), bytes);
}

// The check keeps the possibly null data() of an empty vector away from memcpy. Input longer than
// the block is cut.
void WriteBytes(std::span<uint8_t> buffer, const Field& field, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) memcpy(buffer.data() + field.offset, bytes.data(), std::min<size_t>(bytes.size(), field.bytes));
}

void WriteWordRef(std::span<uint8_t> buffer, const Field& field, uint32_t value) {
  if (field.kind != Kind::WordRef || field.offset == 0) return;
  StoreLe32(buffer.data() + field.offset, value);
}

// Clears the full block, not just the text up to its terminator. Reference kinds are left alone.
void ClearBlock(std::span<uint8_t> buffer, const Field& field) {
  if (Rule(field.kind).counted && field.bytes != 0) memset(buffer.data() + field.offset, 0, field.bytes);
}

bool ReadHandle(std::span<const uint8_t> buffer, const Field& field, HandleValue& handle) {
  if (field.kind != Kind::HandleRef || field.offset == 0) return false;
  handle.lower = LoadLe32(buffer.data() + field.offset);
  handle.upper = LoadLe32(buffer.data() + field.offset + 4);
  return true;
}

void WriteHandle(std::span<uint8_t> buffer, const Field& field, HandleValue handle) {
  if (field.kind != Kind::HandleRef || field.offset == 0) return;
  StoreLe32(buffer.data() + field.offset, handle.lower);
  StoreLe32(buffer.data() + field.offset + 4, handle.upper);
}

void WriteTimeStamp(std::span<uint8_t> buffer, const Field& field, uint64_t value) {
  if (field.kind != Kind::TimeStampRef || field.offset == 0) return;
  StoreLe32(buffer.data() + field.offset, static_cast<uint32_t>(value));
  StoreLe32(buffer.data() + field.offset + 4, static_cast<uint32_t>(value >> 32));
}

void WriteSizes(std::span<uint8_t> buffer, const Field& field, const uint32_t (&sizes)[4]) {
  if (field.kind != Kind::SizesRef || field.offset == 0) return;
  for (int i = 0; i < 4; ++i) StoreLe32(buffer.data() + field.offset + 4 * i, sizes[i]);
}

}  // namespace sspd
