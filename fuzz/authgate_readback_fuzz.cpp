// authgate's read-back of a service reply: a request of one of the records
// is encoded, the "service" changes its bytes as the input says, and the
// read-back copies the results into caller buffers of exactly the sizes
// that were sent (descriptors and their buffers, package information blocks
// included). Nothing may be read or written outside either. A package array
// reply is validated and handed over the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "account_calls.h"
#include "composite_args.h"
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
  DWORD requestSize = 0;
  if (SizeRecord(spec, call, &requestSize) == 0) {
    BufferWriter* writer = NewBufferWriter(requestSize);
    if (writer) {
      if (writer->Reserve(spec->size, nullptr) == 0 && EncodeRecord(spec, writer->buffer, writer, call) == 0) {
        for (DWORD i = 0; i < requestSize && in.size; ++i) writer->buffer[i] ^= in.Byte();
        ReadBackRecord(spec, call, writer, writer->buffer);
      }
      FreeBufferWriter(writer);
    }
  }
  // Whatever came back, the caller's structures still describe its own memory.
  for (DWORD i = 0; i < buffers; ++i)
    if (array[i].pvBuffer && array[i].cbBuffer > contents[i].size()) __builtin_trap();
  if (wide) (void)wcslen(wide->Name), (void)wcslen(wide->Comment), LocalFree(wide);
  if (narrow) (void)strlen(narrow->Name), (void)strlen(narrow->Comment), LocalFree(narrow);
  if (which == 5) FreeBufferDescShadow(&message.message);
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t which = in.Byte() % 9;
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
