// authgate's read-back of a service reply: a request of one of the account
// records is encoded, the "service" changes its bytes as the input says, and
// the read-back copies the results into caller buffers of exactly the sizes
// that were sent. Nothing may be read or written outside either.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "account_calls.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t which = in.Byte() % 5;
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
      listCall.text = WideTextArg(u"name");
      listCall.buffer = OutBufferArg(textUnits ? text.data() : nullptr, &count);
      listCall.count.ptr = &count;
      spec = &kListTextRecord, call = &listCall;
      break;
    case 2:
      count = byteCount;
      infoCall.text = WideTextArg(u"user");
      infoCall.buffer = OutBufferArg(byteCount ? bytes.data() : nullptr, &count);
      infoCall.count.ptr = &count;
      spec = &kUserInfoRecord, call = &infoCall;
      break;
    case 3:
      matchCall.text1 = WideTextArg(u"a");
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
