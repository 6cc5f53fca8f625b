// sspd's own decoder of the requests: a second implementation of the request
// format, written from the record tables, that checks every size, offset,
// alignment and length before anything is read. Every block must sit where
// the format puts it: right after the previous one, padded to its
// alignment, inside the buffer, with nothing left over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sspd {

enum class Kind {
  Word,
  WordRef,       // 4-byte block, offset 0 = none
  HandleRef,     // 8-byte block: lower, upper
  TimeStampRef,  // 8-byte block, aligned to 8
  SizesRef,      // 16-byte block
  WideText,      // length in UTF-16 code units
  Bytes,         // length in bytes
  IdentityText,  // length in bytes, aligned to 2
  ResultBlock,   // length in bytes, aligned to 4
  Blob,          // length in bytes, aligned to 16
  QuadList,      // count of 8-byte items, aligned to 8
  BufferDesc,    // 7 words: a message buffer descriptor with its buffers
  PackageInfo,   // 5 words: a package record with its name and comment areas
};

// One message buffer of a decoded descriptor.
struct MessageBufferField {
  uint32_t entryOffset = 0;    // of its 12-byte entry in the buffer array (cbBuffer, BufferType, pvBuffer)
  uint32_t cbBuffer = 0;       // as sent
  uint32_t type = 0;           // as sent
  uint32_t contentOffset = 0;  // of its content block
  uint32_t contentLength = 0;  // 0: the buffer has no data
};

struct Field {
  Kind kind = Kind::Word;
  uint32_t value = 0;   // Word: the value
  uint32_t offset = 0;  // reference kinds: the block's offset, 0 = none; counted: the block's offset;
                        // BufferDesc: the descriptor block (0 = none); PackageInfo: the record (0 = none)
  uint32_t length = 0;  // counted: length in the kind's units
  uint32_t bytes = 0;   // counted: the block's size in bytes
  // BufferDesc: the buffer count sent and the buffers whose contents travel
  // (all of them, or none when the count word is 0).
  uint32_t cBuffers = 0;
  uint32_t count = 0;
  std::vector<MessageBufferField> buffers;
  // PackageInfo: the name and comment areas.
  uint32_t nameOffset = 0, nameSize = 0, commentOffset = 0, commentSize = 0;
};

struct Request {
  uint16_t operation = 0;
  std::vector<Field> fields;  // in record order
};

// Decodes a request of operations 1 to 39. Returns 0, or kInvalidParameter
// when the request is malformed: too short, an unknown operation, a block
// that is not where the format puts it, out of the buffer, misaligned, or
// bytes left over.
uint32_t DecodeRequest(std::span<const uint8_t> buffer, Request& request);

// A decoded text argument (WideText): nullopt for a null one (length 0);
// false when the text is not one terminated string (no terminator, or a
// zero inside).
bool ReadText(std::span<const uint8_t> buffer, const Field& field, std::optional<std::u16string>& text);
// A narrow text argument (Bytes), widened one to one, with the same rules.
bool ReadNarrowText(std::span<const uint8_t> buffer, const Field& field, std::optional<std::u16string>& text);
// The bytes of a counted block.
std::span<uint8_t> Block(std::span<uint8_t> buffer, const Field& field);

// Copies `units` into a text block (as many as the block holds). The caller
// checks that they fit.
void WriteText(std::span<uint8_t> buffer, const Field& field, const std::u16string& units);
void WriteBytes(std::span<uint8_t> buffer, const Field& field, const std::vector<uint8_t>& bytes);
// Stores a value into a WordRef block; nothing when the caller sent none.
void WriteWordRef(std::span<uint8_t> buffer, const Field& field, uint32_t value);
// Clears a block (a password that must not travel back in the reply).
void ClearBlock(std::span<uint8_t> buffer, const Field& field);

struct HandleValue {
  uint32_t lower = 0;
  uint32_t upper = 0;
};
// A HandleRef's value; false when the caller sent none.
bool ReadHandle(std::span<const uint8_t> buffer, const Field& field, HandleValue& handle);
// Reference kinds: nothing is written when the caller sent no block.
void WriteHandle(std::span<uint8_t> buffer, const Field& field, HandleValue handle);
void WriteTimeStamp(std::span<uint8_t> buffer, const Field& field, uint64_t value);
void WriteSizes(std::span<uint8_t> buffer, const Field& field, const uint32_t (&sizes)[4]);

}  // namespace sspd
