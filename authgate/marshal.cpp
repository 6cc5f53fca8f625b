#include "marshal.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "sspi_types.h"
#include "ssp_status.h"

// ------------------------------------------------------------- writers

BYTE* SizingWriter::Resolve(DWORD, DWORD) { return nullptr; }
DWORD SizingWriter::Size() { return total; }
BOOL SizingWriter::CanGrow(DWORD n) { return static_cast<ULONGLONG>(total) + n <= 0xFFFFFFFFull; }
void SizingWriter::Write(DWORD, const void*, DWORD) {}

BufferWriter::BufferWriter(BYTE* b, DWORD c) : buffer(b), capacity(c) {}

BYTE* BufferWriter::Resolve(DWORD offset, DWORD size) {
  // Offsets come back from the service: nothing outside the buffer resolves.
  if (static_cast<ULONGLONG>(offset) + size > capacity) return nullptr;
  return buffer + offset;
}
DWORD BufferWriter::Size() { return capacity; }
BOOL BufferWriter::CanGrow(DWORD n) { return static_cast<ULONGLONG>(total) + n <= capacity; }
void BufferWriter::Write(DWORD offset, const void* source, DWORD length) {
  if (static_cast<ULONGLONG>(offset) + length <= capacity) memcpy(buffer + offset, source, length);
}

namespace {

// The steps of the call routine, which runs on every call, are inlined into
// it; NewBufferWriter and SizeRecord are the same code for everyone else.
inline BufferWriter* AllocateBufferWriter(DWORD size) {
  void* memory = LocalAlloc(LMEM_FIXED, sizeof(BufferWriter));
  if (!memory) return nullptr;
  BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!buffer) {
    LocalFree(memory);
    return nullptr;
  }
  return new (memory) BufferWriter(buffer, size);
}

}  // namespace

BufferWriter* NewBufferWriter(DWORD size) { return AllocateBufferWriter(size); }

namespace {

// Called through a volatile pointer, so that the clearing cannot be dropped
// as a dead store before the free (and runs at memset's speed).
void* (*volatile const g_clearBytes)(void*, int, size_t) = memset;

}  // namespace

void FreeBufferWriter(BufferWriter* writer) {
  g_clearBytes(writer->buffer, 0, writer->capacity);
  LocalFree(writer->buffer);
  writer->~BufferWriter();
  LocalFree(writer);
}

// ------------------------------------------------------ argument kinds
namespace {

enum KindFamily : BYTE { FAMILY_WORD, FAMILY_REFERENCE, FAMILY_COUNTED, FAMILY_COMPOSITE };

struct KindInfo {
  BYTE family;
  BYTE align;     // of the block
  BYTE unit;      // reference: block size; counted: bytes per unit of length
  BYTE readBack;  // 1 when an inout field of this kind is copied back
};

const KindInfo kKinds[KIND_COUNT] = {
    /* KIND_WORD           */ {FAMILY_WORD, 0, 0, 0},
    /* KIND_WORD_REF       */ {FAMILY_REFERENCE, 4, 4, 1},
    /* KIND_HANDLE_REF     */ {FAMILY_REFERENCE, 4, 8, 1},
    /* KIND_TIMESTAMP_REF  */ {FAMILY_REFERENCE, 8, 8, 1},
    /* KIND_SIZES_REF      */ {FAMILY_REFERENCE, 4, 16, 1},
    /* KIND_WIDE_TEXT      */ {FAMILY_COUNTED, 2, 2, 1},
    /* KIND_BYTES          */ {FAMILY_COUNTED, 1, 1, 1},
    /* KIND_IDENTITY_TEXT  */ {FAMILY_COUNTED, 2, 1, 0},
    /* KIND_RESULT_BLOCK   */ {FAMILY_COUNTED, 4, 1, 1},
    /* KIND_BLOB           */ {FAMILY_COUNTED, 16, 1, 1},
    /* KIND_QUAD_LIST      */ {FAMILY_COUNTED, 8, 8, 0},
    /* KIND_BUFFER_DESC    */ {FAMILY_COMPOSITE, 0, 0, 1},
    /* KIND_PACKAGE_INFO   */ {FAMILY_COMPOSITE, 0, 0, 1},
};

// The wire image of a reference kind's value (at most 16 bytes).
void PackReference(BYTE kind, const void* value, BYTE* wire) {
  switch (kind) {
    case KIND_WORD_REF: StoreLe32(wire, *static_cast<const DWORD*>(value)); break;
    case KIND_HANDLE_REF: {
      // Handles are 32-bit values on the wire; a native word carries them in its low half.
      const SecHandle* h = static_cast<const SecHandle*>(value);
      StoreLe32(wire, static_cast<DWORD>(h->dwLower));
      StoreLe32(wire + 4, static_cast<DWORD>(h->dwUpper));
      break;
    }
    case KIND_TIMESTAMP_REF: {
      const TimeStamp* t = static_cast<const TimeStamp*>(value);
      StoreLe32(wire, t->LowPart);
      StoreLe32(wire + 4, static_cast<DWORD>(t->HighPart));
      break;
    }
    case KIND_SIZES_REF: {
      const SecPkgContext_Sizes* s = static_cast<const SecPkgContext_Sizes*>(value);
      StoreLe32(wire, s->cbMaxToken);
      StoreLe32(wire + 4, s->cbMaxSignature);
      StoreLe32(wire + 8, s->cbBlockSize);
      StoreLe32(wire + 12, s->cbSecurityTrailer);
      break;
    }
  }
}

void UnpackReference(BYTE kind, const BYTE* wire, void* value) {
  switch (kind) {
    case KIND_WORD_REF: *static_cast<DWORD*>(value) = LoadLe32(wire); break;
    case KIND_HANDLE_REF: {
      SecHandle* h = static_cast<SecHandle*>(value);
      h->dwLower = LoadLe32(wire);
      h->dwUpper = LoadLe32(wire + 4);
      break;
    }
    case KIND_TIMESTAMP_REF: {
      TimeStamp* t = static_cast<TimeStamp*>(value);
      t->LowPart = LoadLe32(wire);
      t->HighPart = static_cast<LONG>(LoadLe32(wire + 4));
      break;
    }
    case KIND_SIZES_REF: {
      SecPkgContext_Sizes* s = static_cast<SecPkgContext_Sizes*>(value);
      s->cbMaxToken = LoadLe32(wire);
      s->cbMaxSignature = LoadLe32(wire + 4);
      s->cbBlockSize = LoadLe32(wire + 8);
      s->cbSecurityTrailer = LoadLe32(wire + 12);
      break;
    }
  }
}

// Byte size of a counted block; false when it does not fit in 32 bits (the
// running size would pass 0xFFFFFFFF, so the reservation fails).
bool CountedBytes(const KindInfo& info, DWORD length, DWORD* bytes) {
  ULONGLONG n = static_cast<ULONGLONG>(length) * info.unit;
  if (n > 0xFFFFFFFFull) return false;
  *bytes = static_cast<DWORD>(n);
  return true;
}

}  // namespace

DWORD FieldSlotSize(const FieldSpec* field) {
  switch (kKinds[field->kind].family) {
    case FAMILY_WORD:
    case FAMILY_REFERENCE: return 4;
    case FAMILY_COUNTED: return 8;
    default: return field->composite ? field->composite->slotSize : 0;
  }
}

// ---------------------------------------------------- the shared pieces

namespace {

// The encoder. A template over the writer only so that the two passes,
// which know their writer, call its operations directly; every other caller
// goes through EncodeRecord and the writer's virtual operations.
template <class Writer>
DWORD EncodeWith(const RecordSpec* spec, BYTE* dest, Writer* writer, const void* call) {
  // The sizing pass only counts: the record's own words are written by the
  // writing pass (a composite still gets a slot to write into).
  constexpr bool kWritesRecord = !std::is_same_v<Writer, SizingWriter>;
  const CallHeader* header = static_cast<const CallHeader*>(call);
  if (kWritesRecord) {
    StoreLe16(dest, static_cast<WORD>(header->opWord & 0xFFFF));
    StoreLe16(dest + 2, 0);
    StoreLe32(dest + 4, header->contextWord);
  }

  for (WORD i = 0; i < spec->fieldCount; ++i) {
    const FieldSpec* field = &spec->fields[i];
    const KindInfo& info = kKinds[field->kind];
    BYTE* slot = dest + field->wireOffset;
    const BYTE* arg = static_cast<const BYTE*>(call) + field->callOffset;
    DWORD status = 0;
    DWORD offset = 0;

    switch (info.family) {
      case FAMILY_WORD:
        if (kWritesRecord) StoreLe32(slot, reinterpret_cast<const WordArg*>(arg)->value);
        break;
      case FAMILY_REFERENCE: {
        const void* value = reinterpret_cast<const RefArg*>(arg)->ptr;
        if (value) {
          BYTE image[16];
          PackReference(field->kind, value, image);
          status = AppendBlockIn(writer, info.align, image, info.unit, &offset);
        }
        if (kWritesRecord) StoreLe32(slot, offset);
        break;
      }
      case FAMILY_COUNTED: {
        const CountedArg* counted = reinterpret_cast<const CountedArg*>(arg);
        DWORD length = counted->ptr ? counted->length : 0;
        DWORD bytes;
        if (kWritesRecord) StoreLe32(slot + 4, length);
        // An empty block is still appended: the field always holds an offset.
        if (!CountedBytes(info, length, &bytes)) return ERROR_OUTOFMEMORY;
        status = AppendBlockIn(writer, info.align, counted->ptr, bytes, &offset);
        if (kWritesRecord) StoreLe32(slot, offset);
        break;
      }
      default: status = field->composite ? field->composite->encode(slot, writer, arg) : ERROR_INVALID_PARAMETER; break;
    }
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

DWORD EncodeRecord(const RecordSpec* spec, BYTE* dest, MarshalWriter* writer, const void* call) {
  return EncodeWith(spec, dest, writer, call);
}

namespace {

inline DWORD SizingPass(const RecordSpec* spec, const void* call, DWORD* size) {
  SizingWriter sizer;
  BYTE scratch[MAX_RECORD_SIZE];
  if (spec->size > MAX_RECORD_SIZE) return ERROR_INVALID_PARAMETER;
  DWORD status = ReserveIn(&sizer, spec->size, nullptr);
  if (status == 0) status = EncodeWith(spec, scratch, &sizer, call);
  if (status != 0) return status;
  *size = sizer.total;
  return 0;
}

}  // namespace

DWORD SizeRecord(const RecordSpec* spec, const void* call, DWORD* size) { return SizingPass(spec, call, size); }

DWORD ReadBackRecord(const RecordSpec* spec, const void* call, MarshalWriter* writer, BYTE* record) {
  for (WORD i = 0; i < spec->fieldCount; ++i) {
    const FieldSpec* field = &spec->fields[i];
    const KindInfo& info = kKinds[field->kind];
    if (field->direction != DIR_INOUT || !info.readBack) continue;
    BYTE* slot = record + field->wireOffset;
    const BYTE* arg = static_cast<const BYTE*>(call) + field->callOffset;

    switch (info.family) {
      case FAMILY_REFERENCE: {
        void* value = reinterpret_cast<const RefArg*>(arg)->ptr;
        DWORD offset = LoadLe32(slot);
        if (!value) break;
        if (offset == 0) return SSP_E_MALFORMED;  // sent with a block, back without one
        const BYTE* source = writer->Resolve(offset, info.unit);
        if (!source) return SSP_E_MALFORMED;
        UnpackReference(field->kind, source, value);
        break;
      }
      case FAMILY_COUNTED: {
        const CountedArg* counted = reinterpret_cast<const CountedArg*>(arg);
        DWORD sent = counted->ptr ? counted->length : 0;
        DWORD offset = LoadLe32(slot);
        DWORD length = LoadLe32(slot + 4);
        DWORD bytes;
        if (length != sent) return ERROR_INVALID_PARAMETER;
        if (length == 0) break;
        if (!CountedBytes(info, length, &bytes)) return SSP_E_MALFORMED;
        const BYTE* source = writer->Resolve(offset, bytes);
        if (!source) return SSP_E_MALFORMED;
        // Inout buffers are the caller's writable memory.
        memcpy(const_cast<void*>(counted->ptr), source, bytes);
        break;
      }
      case FAMILY_COMPOSITE: {
        if (!field->composite) return ERROR_INVALID_PARAMETER;
        DWORD status = field->composite->readBack(arg, writer, slot, field->direction);
        if (status != 0) return status;
        break;
      }
      default: break;
    }
  }
  return 0;
}

namespace {

// Most calls send only; their read-back would visit every field for nothing.
bool HasInOutField(const RecordSpec* spec) {
  for (WORD i = 0; i < spec->fieldCount; ++i)
    if (spec->fields[i].direction == DIR_INOUT) return true;
  return false;
}

}  // namespace

DWORD CallRecord(const RecordSpec* spec, ServiceChannel* channel, const void* call) {
  DWORD size;
  if (SizingPass(spec, call, &size) != 0) return ERROR_INVALID_PARAMETER;

  BufferWriter* writer = AllocateBufferWriter(size);
  if (!writer) return ERROR_OUTOFMEMORY;

  DWORD status = ReserveIn(writer, spec->size, nullptr);
  if (status == 0) status = EncodeWith(spec, writer->buffer, writer, call);
  if (status == 0) {
    status = channel->Send(writer->buffer, size);
    // The results are copied whatever the status. A reply that cannot be
    // read back in full stops the copy; after a failure the call keeps the
    // service's status, but a success (or an informational SEC_I_ status)
    // whose outputs were not all written is a malformed reply.
    if (HasInOutField(spec)) {
      const DWORD readBack = ReadBackRecord(spec, call, writer, writer->buffer);
      const bool succeeded = status == 0 || (status >> 16) == 0x0009u;
      if (readBack != 0 && succeeded && !writer->contentRefused) status = SSP_E_MALFORMED;
    }
  }
  FreeBufferWriter(writer);
  return status;
}

// ------------------------------------------------------- counted forms

CountedArg WideTextArg(LPCWSTR text) {
  CountedArg arg = {nullptr, 0};
  if (text) {
    size_t units = wcslen(text) + 1;
    arg.ptr = text;
    // A length past 32 bits cannot be sized: the call then fails as such.
    arg.length = units > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(units);
  }
  return arg;
}

CountedArg NarrowTextArg(LPCSTR text) {
  CountedArg arg = {nullptr, 0};
  if (text) {
    size_t bytes = strlen(text) + 1;
    arg.ptr = text;
    arg.length = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(bytes);
  }
  return arg;
}

CountedArg OutBufferArg(void* buffer, const DWORD* count) {
  CountedArg arg = {nullptr, 0};
  if (buffer && count) {
    arg.ptr = buffer;
    arg.length = *count;
  }
  return arg;
}

// ------------------------------------------------------------ channel

DWORD BeginCall(CallHeader* header, WORD operation) {
  // One interlocked read per call once the channel exists: each is a full
  // barrier, and the slot never changes once set.
  DeviceChannel* channel = ReadChannel(&g_channel);
  if (!channel) {
    DWORD status = EnsureChannel(&g_channel, TEXT("SSP0:"), IOCTL_SSP_CALL);
    if (status != 0) return status;
    channel = ReadChannel(&g_channel);
  }
  header->opWord = operation & 0xFFFFu;
  header->contextWord = channel->context;
  header->channel = channel;
  return 0;
}
