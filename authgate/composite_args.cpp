#include "composite_args.h"

#include <cstring>

#include "ssp_status.h"

namespace {

// The low 32 bits of a native pointer, as the wire carries "unchanged" pointers.
DWORD Low32(const void* p) { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(p)); }

// `n` elements of `size` bytes from the local heap; null when the byte size
// does not fit in 32 bits or the heap is exhausted.
void* AllocArray(DWORD n, DWORD size) {
  ULONGLONG bytes = static_cast<ULONGLONG>(n) * size;
  if (bytes > 0xFFFFFFFFull) return nullptr;
  return LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(bytes));
}

// A resolved block of `count` x `unit` bytes; null when the size does not
// fit in 32 bits or the block does not lie inside the buffer.
const BYTE* ResolveArray(MarshalWriter* writer, DWORD offset, DWORD count, DWORD unit) {
  ULONGLONG bytes = static_cast<ULONGLONG>(count) * unit;
  if (bytes > 0xFFFFFFFFull) return nullptr;
  return writer->Resolve(offset, static_cast<DWORD>(bytes));
}

// A terminator inside the first `size` bytes: a zero 16-bit unit for wide
// text, a zero byte for narrow text.
bool TerminatedWithin(const BYTE* text, DWORD size, bool wide) {
  if (!text) return false;
  if (wide) {
    for (DWORD i = 0; i + 2 <= size; i += 2)
      if (LoadLe16(text + i) == 0) return true;
    return false;
  }
  return memchr(text, 0, size) != nullptr;
}

}  // namespace

// --------------------------------------------- message buffer descriptors

void MakeBufferDescShadow(BufferDescShadow* shadow, PSecBufferDesc desc) {
  memset(shadow, 0, sizeof *shadow);
  shadow->desc = desc;
  if (!desc || !desc->pBuffers) return;
  shadow->pBuffers = desc->pBuffers;
  shadow->cBuffers = desc->cBuffers;
  shadow->count = desc->cBuffers;
  if (shadow->cBuffers == 0) return;  // nothing to hold; the arrays stay null

  shadow->pairs = static_cast<BufferPair*>(AllocArray(shadow->cBuffers, sizeof(BufferPair)));
  shadow->origins = static_cast<PSecBuffer*>(AllocArray(shadow->cBuffers, sizeof(PSecBuffer)));
  shadow->sizes = static_cast<DWORD*>(AllocArray(shadow->cBuffers, sizeof(DWORD)));
  if (!shadow->pairs || !shadow->origins || !shadow->sizes) {
    // What was allocated stays, for FreeBufferDescShadow.
    shadow->count = 0;
    return;
  }
  for (DWORD i = 0; i < shadow->cBuffers; ++i) {
    PSecBuffer buffer = &shadow->pBuffers[i];
    shadow->origins[i] = buffer;
    shadow->sizes[i] = buffer->cbBuffer;
    shadow->pairs[i].data = buffer->pvBuffer;
    shadow->pairs[i].length = buffer->pvBuffer ? buffer->cbBuffer : 0;
  }
}

void FreeBufferDescShadow(BufferDescShadow* shadow) {
  if (shadow->pairs) LocalFree(shadow->pairs);
  if (shadow->origins) LocalFree(shadow->origins);
  if (shadow->sizes) LocalFree(shadow->sizes);
  shadow->pairs = nullptr;
  shadow->origins = nullptr;
  shadow->sizes = nullptr;
  shadow->count = 0;
}

DWORD EncodeBufferDesc(BYTE* slot, MarshalWriter* writer, const void* callForm) {
  const BufferDescShadow* shadow = static_cast<const BufferDescShadow*>(callForm);
  memset(slot, 0, BUFFER_DESC_SLOT_SIZE);
  if (!shadow->desc) return 0;
  if (shadow->desc->ulVersion != SECBUFFER_VERSION) return SSP_E_MALFORMED;

  BYTE image[WIRE_SECBUFFERDESC_SIZE];
  StoreLe32(image, shadow->desc->ulVersion);
  StoreLe32(image + 4, shadow->desc->cBuffers);
  StoreLe32(image + 8, Low32(shadow->desc->pBuffers));
  DWORD offset = 0;
  DWORD status = writer->AppendBlock(4, image, sizeof image, &offset);
  if (status != 0) return status;
  StoreLe32(slot, offset);
  StoreLe32(slot + 8, shadow->cBuffers);
  StoreLe32(slot + 12, shadow->count);

  // The buffer array, converted entry by entry into its reserved space (only
  // in the writing pass: the sizing pass reads nothing of the caller's).
  ULONGLONG arrayBytes = static_cast<ULONGLONG>(shadow->cBuffers) * WIRE_SECBUFFER_SIZE;
  if (arrayBytes > 0xFFFFFFFFull) return ERROR_OUTOFMEMORY;  // the running size would pass 32 bits
  status = writer->AppendSpace(4, static_cast<DWORD>(arrayBytes), &offset);
  if (status != 0) return status;
  StoreLe32(slot + 4, offset);
  if (writer->Resolve(offset, static_cast<DWORD>(arrayBytes))) {
    for (DWORD i = 0; i < shadow->cBuffers; ++i) {
      const SecBuffer& buffer = shadow->pBuffers[i];
      BYTE entry[WIRE_SECBUFFER_SIZE];
      StoreLe32(entry, buffer.cbBuffer);
      StoreLe32(entry + 4, buffer.BufferType);
      StoreLe32(entry + 8, Low32(buffer.pvBuffer));
      writer->Write(offset + i * WIRE_SECBUFFER_SIZE, entry, sizeof entry);
    }
  }

  // The contents, then the list of where they landed.
  BYTE* pairList = nullptr;
  if (shadow->count != 0) {
    pairList = static_cast<BYTE*>(AllocArray(shadow->count, WIRE_BUFFER_PAIR_SIZE));
    if (!pairList) return ERROR_NOT_ENOUGH_MEMORY;
  }
  for (DWORD i = 0; i < shadow->count && status == 0; ++i) {
    DWORD contentOffset = 0;
    status = writer->AppendBlock(16, shadow->pairs[i].data, shadow->pairs[i].length, &contentOffset);
    StoreLe32(pairList + i * WIRE_BUFFER_PAIR_SIZE, contentOffset);
    StoreLe32(pairList + i * WIRE_BUFFER_PAIR_SIZE + 4, shadow->pairs[i].length);
  }
  if (status == 0) {
    status = writer->AppendBlock(4, pairList, shadow->count * WIRE_BUFFER_PAIR_SIZE, &offset);
    StoreLe32(slot + 16, offset);
  }
  if (pairList) LocalFree(pairList);
  return status;
}

DWORD ReadBackBufferDesc(const void* callForm, MarshalWriter* writer, BYTE* slot, BYTE direction) {
  const BufferDescShadow* shadow = static_cast<const BufferDescShadow*>(callForm);
  // An input descriptor gets nothing back; resolving it would change nothing.
  if (direction != DIR_INOUT || !shadow->desc) return 0;

  // A descriptor was sent, so the reply must still hold one inside the buffer.
  const DWORD descOffset = LoadLe32(slot);
  const BYTE* desc = descOffset != 0 ? writer->Resolve(descOffset, WIRE_SECBUFFERDESC_SIZE) : nullptr;
  if (!desc) return SSP_E_MALFORMED;
  const DWORD arrayOffset = LoadLe32(slot + 4);
  const DWORD cBuffers = LoadLe32(slot + 8);
  const DWORD count = LoadLe32(slot + 12);
  const DWORD pairsOffset = LoadLe32(slot + 16);

  const BYTE* array = cBuffers != 0 ? ResolveArray(writer, arrayOffset, cBuffers, WIRE_SECBUFFER_SIZE) : nullptr;
  const BYTE* pairs = nullptr;
  DWORD returned = 0;  // the resolved descriptor's buffer count
  if (count != 0 && count == cBuffers && array) {
    pairs = ResolveArray(writer, pairsOffset, count, WIRE_BUFFER_PAIR_SIZE);
    if (!pairs) return SSP_E_MALFORMED;
    returned = count;
  }
  if (returned != shadow->count) return ERROR_INVALID_PARAMETER;

  for (DWORD i = 0; i < returned; ++i) {
    const BYTE* entry = array + i * WIRE_SECBUFFER_SIZE;
    const DWORD cbBuffer = LoadLe32(entry);
    const DWORD bufferType = LoadLe32(entry + 4);
    const DWORD contentOffset = LoadLe32(pairs + i * WIRE_BUFFER_PAIR_SIZE);
    const bool present = LoadLe32(pairs + i * WIRE_BUFFER_PAIR_SIZE + 4) != 0;
    if (!present && cbBuffer > 0) return SSP_E_MALFORMED;
    if ((present ? shadow->sizes[i] : 0) != shadow->pairs[i].length) return ERROR_INVALID_PARAMETER;
    // A buffer never grows: the caller would read past its own data.
    if (cbBuffer > shadow->sizes[i]) return SSP_E_MALFORMED;
    // The caller's data receives the full length it had at the call.
    const DWORD length = shadow->pairs[i].length;
    if (length != 0) {
      const BYTE* content = writer->Resolve(contentOffset, length);
      if (!content) return SSP_E_MALFORMED;
      memcpy(shadow->pairs[i].data, content, length);
    }
    shadow->origins[i]->BufferType = bufferType;
    shadow->origins[i]->cbBuffer = cbBuffer;
  }
  shadow->desc->ulVersion = LoadLe32(desc);
  return 0;
}

const CompositeKind kBufferDescKind = {BUFFER_DESC_SLOT_SIZE, EncodeBufferDesc, ReadBackBufferDesc};

// --------------------------------------------------- package information

PackageInfoArg PackageInfoArgW(PSecPkgInfoW record) {
  PackageInfoArg arg = {record, nullptr, 0, nullptr, 0};
  if (record) {
    arg.name = record->Name;
    arg.nameSize = record->Name ? PACKAGE_NAME_SIZE_W : 0;
    arg.comment = record->Comment;
    arg.commentSize = record->Comment ? PACKAGE_COMMENT_SIZE_W : 0;
  }
  return arg;
}

PackageInfoArg PackageInfoArgA(PSecPkgInfoA record) {
  PackageInfoArg arg = {record, nullptr, 0, nullptr, 0};
  if (record) {
    arg.name = record->Name;
    arg.nameSize = record->Name ? PACKAGE_NAME_SIZE_A : 0;
    arg.comment = record->Comment;
    arg.commentSize = record->Comment ? PACKAGE_COMMENT_SIZE_A : 0;
  }
  return arg;
}

DWORD EncodePackageInfo(BYTE* slot, MarshalWriter* writer, const void* callForm) {
  const PackageInfoArg* arg = static_cast<const PackageInfoArg*>(callForm);
  memset(slot, 0, PACKAGE_INFO_SLOT_SIZE);
  if (!arg->record) return 0;
  // Both forms of the record share one layout; only the strings differ.
  const SecPkgInfoW* record = static_cast<const SecPkgInfoW*>(arg->record);
  BYTE image[WIRE_PACKAGE_RECORD_SIZE];
  StoreLe32(image, record->fCapabilities);
  StoreLe16(image + 4, record->wVersion);
  StoreLe16(image + 6, record->wRPCID);
  StoreLe32(image + 8, record->cbMaxToken);
  StoreLe32(image + 12, Low32(record->Name));
  StoreLe32(image + 16, Low32(record->Comment));
  DWORD offset = 0;
  DWORD status = writer->AppendBlock(4, image, sizeof image, &offset);
  if (status != 0) return status;
  StoreLe32(slot, offset);
  status = writer->AppendBlock(1, arg->name, arg->nameSize, &offset);
  if (status != 0) return status;
  StoreLe32(slot + 4, offset);
  StoreLe32(slot + 8, arg->nameSize);
  status = writer->AppendBlock(1, arg->comment, arg->commentSize, &offset);
  if (status != 0) return status;
  StoreLe32(slot + 12, offset);
  StoreLe32(slot + 16, arg->commentSize);
  return 0;
}

namespace {

DWORD ReadBackPackageInfo(const void* callForm, MarshalWriter* writer, BYTE* slot, bool wide) {
  const PackageInfoArg* arg = static_cast<const PackageInfoArg*>(callForm);
  if (!arg->record) return 0;
  const DWORD recordOffset = LoadLe32(slot);
  const BYTE* record = recordOffset != 0 ? writer->Resolve(recordOffset, WIRE_PACKAGE_RECORD_SIZE) : nullptr;
  if (!record) return SSP_E_MALFORMED;
  const DWORD nameSize = LoadLe32(slot + 8);
  const DWORD commentSize = LoadLe32(slot + 16);
  if (nameSize != arg->nameSize || commentSize != arg->commentSize) return ERROR_INVALID_PARAMETER;
  const BYTE* name = nameSize != 0 ? writer->Resolve(LoadLe32(slot + 4), nameSize) : nullptr;
  const BYTE* comment = commentSize != 0 ? writer->Resolve(LoadLe32(slot + 12), commentSize) : nullptr;
  if ((nameSize != 0 && !name) || (commentSize != 0 && !comment)) return SSP_E_MALFORMED;

  // The slots are in range; a record the library cannot vouch for is refused as content.
  if (LoadLe16(record + 4) != 1 || !TerminatedWithin(name, nameSize, wide) ||
      !TerminatedWithin(comment, commentSize, wide)) {
    writer->contentRefused = TRUE;
    return SSP_E_MALFORMED;
  }

  memcpy(arg->name, name, nameSize);
  memcpy(arg->comment, comment, commentSize);
  SecPkgInfoW* caller = static_cast<SecPkgInfoW*>(arg->record);
  caller->fCapabilities = LoadLe32(record);
  caller->wVersion = LoadLe16(record + 4);
  caller->wRPCID = LoadLe16(record + 6);
  caller->cbMaxToken = LoadLe32(record + 8);
  return 0;
}

}  // namespace

DWORD ReadBackPackageInfoW(const void* arg, MarshalWriter* writer, BYTE* slot, BYTE) {
  return ReadBackPackageInfo(arg, writer, slot, true);
}

DWORD ReadBackPackageInfoA(const void* arg, MarshalWriter* writer, BYTE* slot, BYTE) {
  return ReadBackPackageInfo(arg, writer, slot, false);
}

const CompositeKind kPackageInfoKindW = {PACKAGE_INFO_SLOT_SIZE, EncodePackageInfo, ReadBackPackageInfoW};
const CompositeKind kPackageInfoKindA = {PACKAGE_INFO_SLOT_SIZE, EncodePackageInfo, ReadBackPackageInfoA};

PSecPkgInfoW AllocPackageInfoW() {
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, PACKAGE_INFO_BLOCK_SIZE_W));
  if (!block) return nullptr;
  PSecPkgInfoW record = reinterpret_cast<PSecPkgInfoW>(block);
  record->Name = reinterpret_cast<SEC_WCHAR*>(block + sizeof(SecPkgInfoW));
  record->Comment = reinterpret_cast<SEC_WCHAR*>(block + sizeof(SecPkgInfoW) + PACKAGE_NAME_SIZE_W);
  return record;
}

PSecPkgInfoA AllocPackageInfoA() {
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, PACKAGE_INFO_BLOCK_SIZE_A));
  if (!block) return nullptr;
  PSecPkgInfoA record = reinterpret_cast<PSecPkgInfoA>(block);
  record->Name = reinterpret_cast<SEC_CHAR*>(block + sizeof(SecPkgInfoA));
  record->Comment = reinterpret_cast<SEC_CHAR*>(block + sizeof(SecPkgInfoA) + PACKAGE_NAME_SIZE_A);
  return record;
}

// ------------------------------------------------ package information arrays

namespace {

// With 32-bit pointers the service's 20-byte records are the caller's.
const bool kWireRecordIsNative = sizeof(SecPkgInfoW) == WIRE_PACKAGE_RECORD_SIZE && offsetof(SecPkgInfoW, Name) == 12 &&
                                 offsetof(SecPkgInfoW, Comment) == 16;

// Walks the tagged strings after the records. When `records` is given, sets
// their Name and Comment to the strings as they lie in `strings`, the strings
// part that the caller receives (null: the one in `block`).
DWORD WalkPackageStrings(DWORD count, DWORD size, BYTE* block, SecPkgInfoW* records, BYTE* strings) {
  const ULONGLONG recordBytes = static_cast<ULONGLONG>(count) * WIRE_PACKAGE_RECORD_SIZE;
  if (recordBytes > 0xFFFFFFFFull) return SSP_E_MALFORMED;
  DWORD position = static_cast<DWORD>(recordBytes);
  for (DWORD i = 0; i < count; ++i) {
    for (int field = 0; field < 2; ++field) {
      if (position > size || size - position < 2) return SSP_E_MALFORMED;
      const WORD tag = LoadLe16(block + position);
      position += 2;
      SEC_WCHAR* text = nullptr;
      if (tag == 1) {
        DWORD end = position;
        while (end + 2 <= size && LoadLe16(block + end) != 0) end += 2;
        if (end + 2 > size) return SSP_E_MALFORMED;  // no terminator in the room left
        // position >= recordBytes here, and both lie inside the block.
        if (records)
          text = reinterpret_cast<SEC_WCHAR*>((strings ? strings : block + recordBytes) + (position - recordBytes));
        position = end + 2;
      } else if (tag != 0) {
        return SSP_E_MALFORMED;
      }
      if (records) (field == 0 ? records[i].Name : records[i].Comment) = text;
    }
  }
  return position == size ? 0 : SSP_E_MALFORMED;
}

}  // namespace

DWORD ValidatePackageInfoArray(DWORD count, DWORD size, BYTE* block) {
  SecPkgInfoW* records = kWireRecordIsNative ? reinterpret_cast<SecPkgInfoW*>(block) : nullptr;
  return WalkPackageStrings(count, size, block, records, nullptr);
}

DWORD HandOverPackageArray(DWORD count, DWORD size, BYTE* block, PSecPkgInfoW* packages) {
  if (kWireRecordIsNative) {
    *packages = reinterpret_cast<PSecPkgInfoW>(block);
    return 0;
  }
  const DWORD recordBytes = count * WIRE_PACKAGE_RECORD_SIZE;  // fits: the array was validated
  const DWORD stringBytes = size - recordBytes;
  const ULONGLONG nativeBytes = static_cast<ULONGLONG>(count) * sizeof(SecPkgInfoW) + stringBytes;
  if (nativeBytes > 0xFFFFFFFFull) return SEC_E_INSUFFICIENT_MEMORY;
  BYTE* native = static_cast<BYTE*>(LocalAlloc(LPTR, static_cast<SIZE_T>(nativeBytes)));
  if (!native) return SEC_E_INSUFFICIENT_MEMORY;

  SecPkgInfoW* records = reinterpret_cast<SecPkgInfoW*>(native);
  BYTE* strings = native + static_cast<SIZE_T>(count) * sizeof(SecPkgInfoW);
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* wire = block + i * WIRE_PACKAGE_RECORD_SIZE;
    records[i].fCapabilities = LoadLe32(wire);
    records[i].wVersion = LoadLe16(wire + 4);
    records[i].wRPCID = LoadLe16(wire + 6);
    records[i].cbMaxToken = LoadLe32(wire + 8);
  }
  memcpy(strings, block + recordBytes, stringBytes);
  // The same bytes were validated: the walk only sets the pointers.
  WalkPackageStrings(count, size, block, records, strings);
  LocalFree(block);
  *packages = records;
  return 0;
}

// ------------------------------------------------- authentication identity

namespace {

CountedArg IdentityText(const void* text, ULONG storedLength, bool narrow) {
  CountedArg arg = {nullptr, 0};
  if (!text) return arg;
  ULONGLONG bytes = (static_cast<ULONGLONG>(storedLength) + 1) * (narrow ? 1 : 2);
  arg.ptr = text;
  arg.length = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(bytes);
  return arg;
}

}  // namespace

DWORD FlattenAuthIdentity(const void* identity, AuthIdentityFields* fields) {
  memset(fields, 0, sizeof *fields);
  if (!identity) return 0;
  // Both forms share one layout; Flags says how wide the strings are.
  const SEC_WINNT_AUTH_IDENTITY_W* id = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(identity);
  const bool narrow = (id->Flags & SEC_WINNT_AUTH_IDENTITY_ANSI) != 0;
  fields->user = IdentityText(id->User, id->UserLength, narrow);
  fields->domain = IdentityText(id->Domain, id->DomainLength, narrow);
  fields->password = IdentityText(id->Password, id->PasswordLength, narrow);
  fields->flags.value = id->Flags;
  return 0;
}
