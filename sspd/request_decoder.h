// sspd's own decoder of the account requests: a second implementation of the
// request format, written from the record tables, that checks every size,
// offset, alignment and length before anything is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sspd {

enum class Kind { Word, WordRef, WideText, Bytes, Blob };

struct Field {
  Kind kind = Kind::Word;
  uint32_t value = 0;   // Word: the value
  uint32_t offset = 0;  // WordRef: the block's offset, 0 = none; counted: the block's offset
  uint32_t length = 0;  // counted: length in the kind's units
  uint32_t bytes = 0;   // counted: the block's size in bytes
};

struct Request {
  uint16_t operation = 0;
  std::vector<Field> fields;  // in record order
};

// Decodes a request of operations 1 to 17. Returns 0, kNotSupported for a
// well-numbered operation outside the account calls (18 to 39), or
// kInvalidParameter when the request is malformed: too short, an unknown
// operation, a block that is not where the format puts it, out of the
// buffer, misaligned, or bytes left over.
uint32_t DecodeRequest(std::span<const uint8_t> buffer, Request& request);

// A decoded text argument: nullopt for a null one (length 0); false when the
// text is not one terminated string (no terminator, or a zero inside).
bool ReadText(std::span<const uint8_t> buffer, const Field& field, std::optional<std::u16string>& text);

// Copies `units` into a text block (as many as the block holds). The caller
// checks that they fit.
void WriteText(std::span<uint8_t> buffer, const Field& field, const std::u16string& units);
void WriteBytes(std::span<uint8_t> buffer, const Field& field, const std::vector<uint8_t>& bytes);
// Stores a value into a WordRef block; nothing when the caller sent none.
void WriteWordRef(std::span<uint8_t> buffer, const Field& field, uint32_t value);
// Clears a block (a password that must not travel back in the reply).
void ClearBlock(std::span<uint8_t> buffer, const Field& field);

uint32_t ReadLe32(const uint8_t* p);

}  // namespace sspd
