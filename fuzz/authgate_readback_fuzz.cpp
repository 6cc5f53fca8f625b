// authgate's read-back of a service reply: a request of one of the records
// is encoded, the "service" changes its bytes as the input says, and the
// read-back copies the results into caller buffers of exactly the sizes
// that were sent (descriptors and their buffers, package information blocks
// included). Nothing may be read or written outside either. A package array
// reply is validated and handed over the same way. The first byte chooses:
// 0-4 account records with fixed arguments, 5-7 descriptors and package
// information, 8 a package array, 9 any of the 25 record kinds with every
// field made from the input.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "account_calls.h"
#include "context_calls.h"
#include "composite_args.h"
#include "host/all_records.h"
#include "message_calls.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (!size) return 0;
    --size;
    return *data++;
  }
};

// Encodes the call's request, takes it back as the reply with the input's
// bytes mixed in (a zero keeps a byte as sent) and reads that back.
void EncodeAndReadBack(const RecordSpec* spec, void* call, Input& in) {
  DWORD requestSize = 0;
  if (SizeRecord(spec, call, &requestSize) != 0) return;
  BufferWriter* writer = NewBufferWriter(requestSize);
  if (!writer) return;
  if (writer->Reserve(spec->size, nullptr) == 0 && EncodeRecord(spec, writer->buffer, writer, call) == 0) {
    for (DWORD i = 0; i < requestSize && in.size; ++i) writer->buffer[i] ^= in.Byte();
    ReadBackRecord(spec, call, writer, writer->buffer);
  }
  FreeBufferWriter(writer);
}

}  // namespace

// A package array reply as the enumeration hands it over: validated, then
// converted to the caller's block; every string must lie inside it.
void PackageArray(Input& in) {
  const DWORD count = in.Byte() % 4;
  const DWORD size = static_cast<DWORD>(in.size);
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!block) return;
  if (size) memcpy(block, in.data, size);
  PSecPkgInfoW packages = nullptr;
  if (ValidatePackageInfoArray(count, size, block) != 0 || HandOverPackageArray(count, size, block, &packages) != 0) {
    LocalFree(block);
    return;
  }
  for (DWORD i = 0; i < count; ++i)
    for (const SEC_WCHAR* text : {packages[i].Name, packages[i].Comment})
      if (text) (void)wcslen(text);
  LocalFree(packages);
}

// A message descriptor (inout) or a package information block (out) in a
// request whose reply the input spoils.
bool Composite(Input& in, uint8_t which) {
  const DWORD buffers = in.Byte() % 4;
  std::vector<std::vector<BYTE>> contents(buffers);
  std::vector<SecBuffer> array(buffers ? buffers : 1);
  for (DWORD i = 0; i < buffers; ++i) {
    const DWORD length = in.Byte() % 24;
    contents[i].resize(length);
    array[i] = {length, static_cast<ULONG>(in.Byte() % 3), (in.Byte() & 1) && length ? contents[i].data() : nullptr};
  }
  SecBufferDesc desc = {0, buffers, array.data()};
  SecHandle context = {1, 2};
  MessageCall message = {};
  PackageInfoCall info = {};
  const RecordSpec* spec;
  void* call;
  PSecPkgInfoW wide = nullptr;
  PSecPkgInfoA narrow = nullptr;
  if (which == 5) {
    message.context.ptr = &context;
    MakeBufferDescShadow(&message.message, &desc);
    spec = &kMessageRecord, call = &message;
  } else if (which == 6) {
    wide = AllocPackageInfoW();
    if (!wide) return false;
    info.name = WideTextArg(u"NTLM");
    info.info = PackageInfoArgW(wide);
    spec = &kPackageInfoWRecord, call = &info;
  } else {
    narrow = AllocPackageInfoA();
    if (!narrow) return false;
    info.name = NarrowTextArg("NTLM");
    info.info = PackageInfoArgA(narrow);
    spec = &kPackageInfoARecord, call = &info;
  }
  reinterpret_cast<CallHeader*>(call)->opWord = 1;
  EncodeAndReadBack(spec, call, in);
  // Whatever came back, the caller's structures still describe its own memory.
  for (DWORD i = 0; i < buffers; ++i)
    if (array[i].pvBuffer && array[i].cbBuffer > contents[i].size()) __builtin_trap();
  if (wide) (void)wcslen(wide->Name), (void)wcslen(wide->Comment), LocalFree(wide);
  if (narrow) (void)strlen(narrow->Name), (void)strlen(narrow->Comment), LocalFree(narrow);
  if (which == 5) FreeBufferDescShadow(&message.message);
  return true;
}

// Every record kind, built from its field table: each field's call form is
// made from the input (references to caller values, counted texts and
// buffers, descriptors, package information blocks), every caller block at
// its exact size; then the request is encoded, the reply spoiled and read
// back. The caller's memory must be the only memory written.
namespace {

static_assert(kRecordKinds == 25, "every record kind of the library");

size_t NativeSize(BYTE kind) {
  switch (kind) {
    case KIND_WORD_REF: return sizeof(DWORD);
    case KIND_HANDLE_REF: return sizeof(SecHandle);
    case KIND_TIMESTAMP_REF: return sizeof(TimeStamp);
    case KIND_SIZES_REF: return sizeof(SecPkgContext_Sizes);
    default: return 0;
  }
}

size_t UnitSize(BYTE kind) {
  switch (kind) {
    case KIND_WIDE_TEXT: return 2;
    case KIND_QUAD_LIST: return 8;
    default: return 1;
  }
}

struct Built {
  std::vector<std::unique_ptr<BYTE[]>> blocks;
  std::vector<BufferDescShadow*> shadows;
  std::vector<std::unique_ptr<SecBufferDesc>> descs;
  std::vector<std::unique_ptr<std::vector<SecBuffer>>> arrays;
  std::vector<std::pair<SecBuffer*, SecBuffer>> sent;  // a caller buffer as it was at the call
  std::vector<void*> local;                            // package information blocks
  BYTE* Block(size_t size) {
    blocks.emplace_back(new BYTE[size ? size : 1]());
    return blocks.back().get();
  }
};

void FieldForm(const FieldSpec& field, BYTE* form, Input& in, Built& built) {
  switch (field.kind) {
    case KIND_WORD: reinterpret_cast<WordArg*>(form)->value = in.Byte() | in.Byte() << 8; break;
    case KIND_WORD_REF:
    case KIND_HANDLE_REF:
    case KIND_TIMESTAMP_REF:
    case KIND_SIZES_REF:
      reinterpret_cast<RefArg*>(form)->ptr = (in.Byte() & 7) ? built.Block(NativeSize(field.kind)) : nullptr;
      break;
    case KIND_BUFFER_DESC: {
      auto* shadow = reinterpret_cast<BufferDescShadow*>(form);
      const uint8_t shape = in.Byte();
      if ((shape & 3) == 0) {
        MakeBufferDescShadow(shadow, nullptr);
      } else {
        auto& array = *built.arrays.emplace_back(std::make_unique<std::vector<SecBuffer>>(shape % 4));
        for (auto& b : array) {
          b.cbBuffer = in.Byte() % 40;
          b.BufferType = in.Byte() % 4;
          b.pvBuffer = (in.Byte() & 3) ? built.Block(b.cbBuffer) : nullptr;
          built.sent.emplace_back(&b, b);
        }
        auto& desc = *built.descs.emplace_back(std::make_unique<SecBufferDesc>());
        desc = {0, static_cast<ULONG>(array.size()), array.empty() ? nullptr : array.data()};
        MakeBufferDescShadow(shadow, &desc);
      }
      built.shadows.push_back(shadow);
      break;
    }
    case KIND_PACKAGE_INFO: {
      void* record = nullptr;
      if (in.Byte() & 7) {
        if (field.composite == &kPackageInfoKindA) {
          PSecPkgInfoA a = AllocPackageInfoA();
          record = a;
          if (a) *reinterpret_cast<PackageInfoArg*>(form) = PackageInfoArgA(a);
        } else {
          PSecPkgInfoW w = AllocPackageInfoW();
          record = w;
          if (w) *reinterpret_cast<PackageInfoArg*>(form) = PackageInfoArgW(w);
        }
      }
      if (record) built.local.push_back(record);
      break;
    }
    default: {  // counted kinds
      const DWORD length = in.Byte() % 24;
      BYTE* block = (in.Byte() & 7) ? built.Block(length * UnitSize(field.kind)) : nullptr;
      if (block) {
        for (DWORD i = 0; i < length * UnitSize(field.kind); ++i) block[i] = static_cast<BYTE>('a' + i % 26);
        if (field.kind == KIND_WIDE_TEXT && length) reinterpret_cast<WCHAR*>(block)[length - 1] = 0;
      }
      *reinterpret_cast<CountedArg*>(form) = {block, block ? length : 0};
      break;
    }
  }
}

void AnyRecord(Input& in) {
  const RecordSpec* spec = kAllRecords[in.Byte() % kRecordKinds];
  // The call record: the header and every field's form at its offset.
  size_t callSize = sizeof(CallHeader);
  for (WORD i = 0; i < spec->fieldCount; ++i)
    callSize = std::max<size_t>(callSize, spec->fields[i].callOffset + sizeof(BufferDescShadow));
  std::vector<uint64_t> storage((callSize + 7) / 8, 0);  // aligned for every form
  BYTE* call = reinterpret_cast<BYTE*>(storage.data());
  reinterpret_cast<CallHeader*>(call)->opWord = 1;
  Built built;
  for (WORD i = 0; i < spec->fieldCount; ++i) FieldForm(spec->fields[i], call + spec->fields[i].callOffset, in, built);

  EncodeAndReadBack(spec, call, in);
  // The caller's descriptors still describe its own memory.
  for (auto& [buffer, before] : built.sent)
    if (buffer->pvBuffer != before.pvBuffer || (buffer->pvBuffer && buffer->cbBuffer > before.cbBuffer))
      __builtin_trap();
  for (BufferDescShadow* shadow : built.shadows) FreeBufferDescShadow(shadow);
  for (void* record : built.local) LocalFree(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t which = in.Byte() % 10;
  if (which == 9) {
    AnyRecord(in);
    return 0;
  }
  if (which == 8) {
    PackageArray(in);
    return 0;
  }
  if (which >= 5) {
    Composite(in, which);
    return 0;
  }
  const DWORD textUnits = in.Byte() % 24;
  const DWORD byteCount = in.Byte() % 40;

  // Caller buffers on the heap at their exact sizes.
  std::vector<WCHAR> text(textUnits ? textUnits : 1);
  std::vector<BYTE> bytes(byteCount ? byteCount : 1);
  DWORD count = 0, result = 0;
  const RecordSpec* spec;
  EnumTextCall enumCall = {};
  ListTextCall listCall = {};
  UserInfoCall infoCall = {};
  MatchCall matchCall = {};
  HandleBlobCall blobCall = {};
  const void* call;
  switch (which) {
    case 0:
      count = textUnits;
      enumCall.buffer = OutBufferArg(textUnits ? text.data() : nullptr, &count);
      enumCall.count.ptr = &count;
      spec = &kEnumTextRecord, call = &enumCall;
      break;
    case 1:
      count = textUnits;
      listCall.name = WideTextArg(u"name");
      listCall.buffer = OutBufferArg(textUnits ? text.data() : nullptr, &count);
      listCall.count.ptr = &count;
      spec = &kListTextRecord, call = &listCall;
      break;
    case 2:
      count = byteCount;
      infoCall.user = WideTextArg(u"user");
      infoCall.buffer = OutBufferArg(byteCount ? bytes.data() : nullptr, &count);
      infoCall.count.ptr = &count;
      spec = &kUserInfoRecord, call = &infoCall;
      break;
    case 3:
      matchCall.firstName = WideTextArg(u"a");
      matchCall.result.ptr = &result;
      spec = &kMatchRecord, call = &matchCall;
      break;
    default:
      count = byteCount;
      blobCall.input = {u"blob", 8};
      blobCall.output = OutBufferArg(byteCount ? bytes.data() : nullptr, &count);
      blobCall.outputCount.ptr = &count;
      spec = &kHandleBlobRecord, call = &blobCall;
      break;
  }
  reinterpret_cast<CallHeader*>(const_cast<void*>(call))->opWord = 1;

  DWORD requestSize = 0;
  if (SizeRecord(spec, call, &requestSize) != 0) return 0;
  BufferWriter* writer = NewBufferWriter(requestSize);
  if (!writer) return 0;
  if (writer->Reserve(spec->size, nullptr) == 0 && EncodeRecord(spec, writer->buffer, writer, call) == 0) {
    // The reply: the request with the input's bytes mixed in (a zero keeps a byte as sent).
    for (DWORD i = 0; i < requestSize && in.size; ++i) writer->buffer[i] ^= in.Byte();
    ReadBackRecord(spec, call, writer, writer->buffer);
  }
  FreeBufferWriter(writer);
  return 0;
}
