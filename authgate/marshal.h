// The request format: one buffer per call, a fixed request record at offset 0
// followed by out-of-line blocks that the record points to by offset. The
// same encoder runs twice, against a writer that only counts (the sizing
// pass) and against one that owns the buffer (the writing pass); after the
// service has answered, the read-back copies the results from the buffer
// into the caller's variables.
//
// Two layouts are kept apart: the request buffer is the wire format (32-bit
// little-endian fields on every host); the call record holds the caller's
// native pointers and values. Nothing native is ever written into the wire.
#pragma once

#include <cstddef>

#include "byte_order.h"  // the records' little-endian fields
#include "ceplatform.h"
#include "ssp_operations.h"
#include "service_channel.h"

// ------------------------------------------------------- operation codes
// OperationCode, OP_FIRST and OP_LAST: ssp_operations.h.

// Records are 12 to 100 bytes long; every one starts with this header.
#define REQUEST_HEADER_SIZE 8
#define MAX_RECORD_SIZE 100

// ------------------------------------------------------------- writers
class MarshalWriter {
 public:
  // Slot 0: the address of `size` bytes at `offset` in the buffer, or null
  // when there is no buffer or the bytes do not lie inside it.
  virtual BYTE* Resolve(DWORD offset, DWORD size) = 0;
  // Slot 1: bytes reserved so far (sizing) or the buffer's size (writing).
  virtual DWORD Size() = 0;
  // Slot 2: whether `n` more bytes can be reserved.
  virtual BOOL CanGrow(DWORD n) = 0;
  // Slot 3: copies `length` bytes to `offset` (nothing while sizing).
  virtual void Write(DWORD offset, const void* source, DWORD length) = 0;

  // Reserves `n` bytes at the end; their offset goes to `offset` when given.
  // ERROR_OUTOFMEMORY when they do not fit.
  DWORD Reserve(DWORD n, DWORD* offset);
  // Pads to `alignment`, reserves and writes one block; its offset goes to
  // `offset`. Padding is not written: the buffer is zero-filled.
  DWORD AppendBlock(DWORD alignment, const void* source, DWORD length, DWORD* offset);
  // Pads to `alignment` and reserves `length` bytes without writing them
  // (for a block that is written piece by piece); its offset goes to `offset`.
  DWORD AppendSpace(DWORD alignment, DWORD length, DWORD* offset);

  DWORD total;  // bytes reserved so far
  // Set by a read-back that found its slots in range but refused what they
  // hold (a package record of another version, an unterminated name): the
  // block stays as allocated and the call keeps the service's status.
  BOOL contentRefused;

 protected:
  MarshalWriter() : total(0), contentRefused(FALSE) {}
  ~MarshalWriter() = default;
};

// Counts only; lives on the stack for the sizing pass.
class SizingWriter final : public MarshalWriter {
 public:
  BYTE* Resolve(DWORD offset, DWORD size) override;
  DWORD Size() override;
  // True while the running size stays within 32 bits.
  BOOL CanGrow(DWORD n) override;
  void Write(DWORD offset, const void* source, DWORD length) override;
};

// Owns the request buffer for the writing pass and the read-back.
class BufferWriter final : public MarshalWriter {
 public:
  BufferWriter(BYTE* buffer, DWORD capacity);
  BYTE* Resolve(DWORD offset, DWORD size) override;
  DWORD Size() override;
  BOOL CanGrow(DWORD n) override;
  void Write(DWORD offset, const void* source, DWORD length) override;

  BYTE* buffer;
  DWORD capacity;
};

// The shared operations, once for every writer type: `Writer` is
// MarshalWriter (the operations go through the virtual slots) or one of the
// two final writers (the encoder's passes, which call theirs directly).
template <class Writer>
inline DWORD ReserveIn(Writer* writer, DWORD n, DWORD* offset) {
  if (!writer->CanGrow(n)) return ERROR_OUTOFMEMORY;
  if (offset) *offset = writer->total;
  writer->total += n;
  return 0;
}

template <class Writer>
inline DWORD AppendSpaceIn(Writer* writer, DWORD alignment, DWORD length, DWORD* offset) {
  // Every alignment in use is a power of two: a mask instead of two divisions.
  const DWORD total = writer->total;
  const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
  DWORD pad = powerOfTwo ? (0u - total) & (alignment - 1) : (alignment - total % alignment) % alignment;
  if (length > 0xFFFFFFFFu - pad) return ERROR_OUTOFMEMORY;  // the block alone passes 32 bits
  DWORD start;
  DWORD status = ReserveIn(writer, pad + length, &start);
  if (status != 0) return status;
  *offset = start + pad;
  return 0;
}

template <class Writer>
inline DWORD AppendBlockIn(Writer* writer, DWORD alignment, const void* source, DWORD length, DWORD* offset) {
  DWORD status = AppendSpaceIn(writer, alignment, length, offset);
  if (status != 0) return status;
  if (length != 0) writer->Write(*offset, source, length);
  return 0;
}

inline DWORD MarshalWriter::Reserve(DWORD n, DWORD* offset) { return ReserveIn(this, n, offset); }
inline DWORD MarshalWriter::AppendSpace(DWORD alignment, DWORD length, DWORD* offset) {
  return AppendSpaceIn(this, alignment, length, offset);
}
inline DWORD MarshalWriter::AppendBlock(DWORD alignment, const void* source, DWORD length, DWORD* offset) {
  return AppendBlockIn(this, alignment, source, length, offset);
}

// The writer object and a zero-filled buffer of `size` bytes, both from the
// local heap; null (nothing left allocated) when either allocation fails.
BufferWriter* NewBufferWriter(DWORD size);
// Clears the buffer (it may carry a password) and frees it and the writer.
void FreeBufferWriter(BufferWriter* writer);

// ------------------------------------------------------ argument kinds
enum ArgKind : BYTE {
  KIND_WORD,           // one 32-bit value in the record
  KIND_WORD_REF,       // 4-byte block, inout
  KIND_HANDLE_REF,     // 8-byte block: lower, upper word
  KIND_TIMESTAMP_REF,  // 8-byte block, aligned to 8
  KIND_SIZES_REF,      // 16-byte block: four 32-bit values
  KIND_WIDE_TEXT,      // offset, length in UTF-16 code units
  KIND_BYTES,          // offset, length in bytes
  KIND_IDENTITY_TEXT,  // offset, length in bytes; never read back
  KIND_RESULT_BLOCK,   // offset, length in bytes; aligned to 4
  KIND_BLOB,           // offset, length in bytes; aligned to 16
  KIND_QUAD_LIST,      // offset, count of 8-byte items; never read back
  KIND_BUFFER_DESC,    // composite, 7 words
  KIND_PACKAGE_INFO,   // composite, 5 words
  KIND_COUNT
};

enum Direction : BYTE { DIR_IN, DIR_INOUT };

// ----------------------------------------------------------- call forms
// A call record is a plain structure that starts with CallHeader and holds
// one of these per field, in the order of the request record.
struct CallHeader {
  DWORD opWord;             // operation code in the low 16 bits
  DWORD contextWord;        // the channel's context field
  ServiceChannel* channel;  // set by BeginCall: the slot is read once per call
};
struct WordArg {
  DWORD value;
};
// Reference kinds: the caller's pointer to its value (SecHandle,
// TimeStamp, SecPkgContext_Sizes or DWORD); null sends no block.
struct RefArg {
  void* ptr;
};
// Counted kinds: the caller's text or buffer and its length in the kind's
// units (0 when the pointer is null). Inout kinds are written back through
// `ptr`, so it must then point to writable memory.
struct CountedArg {
  const void* ptr;
  DWORD length;
};

class MarshalWriter;
// A composite kind encodes and reads back its own slot; `callForm` is the
// field in the call record, `slot` the field in the request record.
struct CompositeKind {
  WORD slotSize;
  DWORD (*encode)(BYTE* slot, MarshalWriter* writer, const void* callForm);
  DWORD (*readBack)(const void* callForm, MarshalWriter* writer, BYTE* slot, BYTE direction);
};

struct FieldSpec {
  BYTE kind;                       // ArgKind
  BYTE direction;                  // Direction
  WORD wireOffset;                 // offset of the slot in the request record
  WORD callOffset;                 // offset of the argument in the call record
  const CompositeKind* composite;  // KIND_BUFFER_DESC and KIND_PACKAGE_INFO only
};

struct RecordSpec {
  WORD size;  // request record size, header included
  WORD fieldCount;
  const FieldSpec* fields;  // in increasing wire offset
};

// Slot size of a field in the request record (4, 8 or the composite's).
DWORD FieldSlotSize(const FieldSpec* field);

// The shared pieces every record is built from.
DWORD EncodeRecord(const RecordSpec* spec, BYTE* dest, MarshalWriter* writer, const void* call);
DWORD SizeRecord(const RecordSpec* spec, const void* call, DWORD* size);
DWORD ReadBackRecord(const RecordSpec* spec, const void* call, MarshalWriter* writer, BYTE* record);
DWORD CallRecord(const RecordSpec* spec, ServiceChannel* channel, const void* call);

#define FIELD(kind, direction, wireOffset, CallType, member) \
  { kind, direction, wireOffset, static_cast<WORD>(offsetof(CallType, member)), nullptr }
// A composite field: `composite` is its CompositeKind (encoder and read-back).
#define COMPOSITE_FIELD(kind, direction, wireOffset, CallType, member, composite) \
  { kind, direction, wireOffset, static_cast<WORD>(offsetof(CallType, member)), &(composite) }
// The field count and table of a RecordSpec.
#define FIELDS_OF(table) static_cast<WORD>(sizeof(table) / sizeof((table)[0])), table

// Counted forms of the entry functions' arguments.
CountedArg WideTextArg(LPCWSTR text);   // character count + 1, or 0 for null
CountedArg NarrowTextArg(LPCSTR text);  // byte count + 1, or 0 for null
// An output buffer with its count variable; length 0 when either is null.
CountedArg OutBufferArg(void* buffer, const DWORD* count);

// Makes sure the channel exists and fills the header of a call record,
// the channel included. 0, or the status of EnsureChannel.
DWORD BeginCall(CallHeader* header, WORD operation);
