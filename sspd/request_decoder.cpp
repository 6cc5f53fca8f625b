#include "request_decoder.h"

#include <array>
#include <cstring>

#include "status.h"

namespace sspd {
namespace {

struct Layout {
  uint32_t recordSize;
  std::vector<Kind> fields;
};

// The account records, by operation (index 0 unused).
const std::array<Layout, 18>& Layouts() {
  using K = Kind;
  static const std::array<Layout, 18> layouts = {{
      {0, {}},
      {24, {K::WideText, K::WideText}},                                            // 1 set user info
      {24, {K::Word, K::WideText, K::WordRef}},                                    // 2 enumerate users
      {16, {K::WideText}},                                                         // 3 delete user
      {32, {K::WideText, K::Word, K::Bytes, K::WordRef}},                          // 4 user info
      {12, {K::Word}},                                                             // 5 save
      {16, {K::WideText}},                                                         // 6 add group
      {16, {K::WideText}},                                                         // 7 remove group
      {24, {K::Word, K::WideText, K::WordRef}},                                    // 8 enumerate groups
      {24, {K::WideText, K::WideText}},                                            // 9 add member
      {24, {K::WideText, K::WideText}},                                            // 10 remove member
      {28, {K::WideText, K::WideText, K::WordRef}},                                // 11 users of a group
      {28, {K::WideText, K::WideText, K::WordRef}},                                // 12 groups of a user
      {52, {K::Word, K::WideText, K::WideText, K::Blob, K::Blob, K::WordRef, K::Word}},  // 13 blob
      {36, {K::Word, K::WideText, K::WideText, K::Word, K::WordRef}},              // 14 match target
      {36, {K::Word, K::WideText, K::WideText, K::Word, K::WordRef}},              // 15 match user
      {16, {K::Word, K::Word}},                                                    // 16 load
      {16, {K::Word, K::Word}},                                                    // 17 unload
  }};
  return layouts;
}

bool Counted(Kind kind) { return kind == Kind::WideText || kind == Kind::Bytes || kind == Kind::Blob; }

uint64_t Align(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

uint32_t ReadLe32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t DecodeRequest(std::span<const uint8_t> buffer, Request& request) {
  request = Request{};
  if (buffer.size() < 8 || buffer.size() > 0xFFFFFFFFu) return kInvalidParameter;
  const uint16_t operation = static_cast<uint16_t>(buffer[0] | (buffer[1] << 8));
  if (operation == 0 || operation > 39) return kInvalidParameter;
  if (operation > 17) return kNotSupported;

  const Layout& layout = Layouts()[operation];
  if (buffer.size() < layout.recordSize) return kInvalidParameter;
  request.operation = operation;

  // Every block must sit where the format puts it: right after the previous
  // one, padded to its alignment, inside the buffer; nothing may follow the last.
  uint64_t slot = 8;
  uint64_t end = layout.recordSize;
  for (Kind kind : layout.fields) {
    Field field;
    field.kind = kind;
    const uint8_t* p = buffer.data() + slot;
    if (kind == Kind::Word) {
      field.value = ReadLe32(p);
      slot += 4;
    } else if (kind == Kind::WordRef) {
      field.offset = ReadLe32(p);
      slot += 4;
      if (field.offset != 0) {
        if (field.offset != Align(end, 4)) return kInvalidParameter;
        end = uint64_t(field.offset) + 4;
      }
    } else {
      field.offset = ReadLe32(p);
      field.length = ReadLe32(p + 4);
      slot += 8;
      const uint64_t unit = kind == Kind::WideText ? 2 : 1;
      const uint64_t alignment = kind == Kind::WideText ? 2 : kind == Kind::Blob ? 16 : 1;
      const uint64_t bytes = uint64_t(field.length) * unit;
      if (field.offset != Align(end, alignment)) return kInvalidParameter;
      end = uint64_t(field.offset) + bytes;
      if (end > buffer.size()) return kInvalidParameter;
      field.bytes = static_cast<uint32_t>(bytes);
    }
    if (end > buffer.size()) return kInvalidParameter;
    request.fields.push_back(field);
  }
  if (slot != layout.recordSize || end != buffer.size()) return kInvalidParameter;
  return kOk;
}

bool ReadText(std::span<const uint8_t> buffer, const Field& field, std::optional<std::u16string>& text) {
  text.reset();
  if (!Counted(field.kind) || field.kind != Kind::WideText) return false;
  if (field.length == 0) return true;
  std::u16string units(field.length, u'\0');
  memcpy(units.data(), buffer.data() + field.offset, field.bytes);
  if (units.back() != u'\0') return false;
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return false;
  text = std::move(units);
  return true;
}

void WriteText(std::span<uint8_t> buffer, const Field& field, const std::u16string& units) {
  size_t bytes = std::min<size_t>(units.size() * 2, field.bytes);
  memcpy(buffer.data() + field.offset, units.data(), bytes);
}

void WriteBytes(std::span<uint8_t> buffer, const Field& field, const std::vector<uint8_t>& bytes) {
  memcpy(buffer.data() + field.offset, bytes.data(), std::min<size_t>(bytes.size(), field.bytes));
}

void WriteWordRef(std::span<uint8_t> buffer, const Field& field, uint32_t value) {
  if (field.kind != Kind::WordRef || field.offset == 0) return;
  for (int i = 0; i < 4; ++i) buffer[field.offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void ClearBlock(std::span<uint8_t> buffer, const Field& field) {
  if (Counted(field.kind) && field.bytes != 0) memset(buffer.data() + field.offset, 0, field.bytes);
}

}  // namespace sspd
