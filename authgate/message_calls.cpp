// The message protection, attribute and package information entry
// functions, and FreeContextBuffer. Results handed to the caller are single
// zero-filled blocks of the local heap, released with FreeContextBuffer;
// every block a call does not hand over is released before it returns.
#include "message_calls.h"

#include "authgate.h"
#include "ssp_status.h"

// ------------------------------------------------------------- records

namespace {

// Slots run without gaps from offset 8, just past the header: a word reference takes 4 bytes and
// the result block 8, so 8, 12, 20 and 24 end at the record size of 28. Inserting a field shifts
// the offset of each one after it and the size given in the record below.
const FieldSpec kEnumeratePackagesFields[] = {
    FIELD(KIND_WORD_REF, DIR_INOUT, 8, EnumeratePackagesCall, count),
    FIELD(KIND_RESULT_BLOCK, DIR_INOUT, 12, EnumeratePackagesCall, result),
    FIELD(KIND_WORD_REF, DIR_INOUT, 20, EnumeratePackagesCall, written),
    FIELD(KIND_WORD_REF, DIR_INOUT, 24, EnumeratePackagesCall, needed),
};

// Text and byte attributes share one layout; resultKind alone differs. It also settles the unit of
// the result length, so the unit passed to FetchAttribute has to match it: 2 for the text record,
// 1 for the byte record.
#define ATTRIBUTE_RESULT_FIELDS(resultKind)                                 \
  {                                                                         \
    FIELD(KIND_HANDLE_REF, DIR_IN, 8, AttributeResultCall, context),        \
        FIELD(resultKind, DIR_INOUT, 12, AttributeResultCall, result),      \
        FIELD(KIND_WORD_REF, DIR_INOUT, 20, AttributeResultCall, returned), \
        FIELD(KIND_WORD_REF, DIR_INOUT, 24, AttributeResultCall, needed),   \
  }
const FieldSpec kAttributeTextFields[] = ATTRIBUTE_RESULT_FIELDS(KIND_WIDE_TEXT);
const FieldSpec kAttributeBytesFields[] = ATTRIBUTE_RESULT_FIELDS(KIND_BYTES);

const FieldSpec kAttributeSizesFields[] = {
    FIELD(KIND_HANDLE_REF, DIR_IN, 8, AttributeSizesCall, context),
    FIELD(KIND_SIZES_REF, DIR_INOUT, 12, AttributeSizesCall, sizes),
};

// The descriptor slot is 28 bytes long, which puts the sequence at 16 + 28 = 44 and the end of the
// record at 48.
const FieldSpec kMessageFields[] = {
    FIELD(KIND_HANDLE_REF, DIR_IN, 8, MessageCall, context),
    FIELD(KIND_WORD, DIR_IN, 12, MessageCall, qualityOfProtection),
    COMPOSITE_FIELD(KIND_BUFFER_DESC, DIR_INOUT, 16, MessageCall, message, kBufferDescKind),
    FIELD(KIND_WORD, DIR_IN, 44, MessageCall, sequence),
};

// Without a leading quality word the descriptor starts at 12 and ends at 40. The quality of
// protection is an answer here, so it is a reference in the last slot. Verification takes nothing
// back into the message, while decryption needs DIR_INOUT for its output.
#define MESSAGE_CHECK_FIELDS(descDirection)                                                               \
  {                                                                                                       \
    FIELD(KIND_HANDLE_REF, DIR_IN, 8, MessageCheckCall, context),                                         \
        COMPOSITE_FIELD(KIND_BUFFER_DESC, descDirection, 12, MessageCheckCall, message, kBufferDescKind), \
        FIELD(KIND_WORD, DIR_IN, 40, MessageCheckCall, sequence),                                         \
        FIELD(KIND_WORD_REF, DIR_INOUT, 44, MessageCheckCall, qualityOfProtection),                       \
  }
const FieldSpec kVerifySignatureFields[] = MESSAGE_CHECK_FIELDS(DIR_IN);
const FieldSpec kDecryptMessageFields[] = MESSAGE_CHECK_FIELDS(DIR_INOUT);

// The name kind and the composite kind have to agree with what QueryPackageInfo puts in the call:
// wide text with PackageInfoArgW here, bytes with PackageInfoArgA in the table below.
const FieldSpec kPackageInfoWFields[] = {
    FIELD(KIND_WIDE_TEXT, DIR_IN, 8, PackageInfoCall, name),
    COMPOSITE_FIELD(KIND_PACKAGE_INFO, DIR_INOUT, 16, PackageInfoCall, info, kPackageInfoKindW),
};
const FieldSpec kPackageInfoAFields[] = {
    FIELD(KIND_BYTES, DIR_IN, 8, PackageInfoCall, name),
    COMPOSITE_FIELD(KIND_PACKAGE_INFO, DIR_INOUT, 16, PackageInfoCall, info, kPackageInfoKindA),
};

}  // namespace

// The first number is the length of the fixed part and must equal the end of the last slot, as in
// 24 + 4 = 28. The variable blocks are appended after it.
const RecordSpec kEnumeratePackagesRecord = {28, FIELDS_OF(kEnumeratePackagesFields)};
const RecordSpec kAttributeTextRecord = {28, FIELDS_OF(kAttributeTextFields)};
const RecordSpec kAttributeBytesRecord = {28, FIELDS_OF(kAttributeBytesFields)};
const RecordSpec kAttributeSizesRecord = {16, FIELDS_OF(kAttributeSizesFields)};
const RecordSpec kMessageRecord = {48, FIELDS_OF(kMessageFields)};
const RecordSpec kVerifySignatureRecord = {48, FIELDS_OF(kVerifySignatureFields)};
const RecordSpec kDecryptMessageRecord = {48, FIELDS_OF(kDecryptMessageFields)};
const RecordSpec kPackageInfoWRecord = {36, FIELDS_OF(kPackageInfoWFields)};
const RecordSpec kPackageInfoARecord = {36, FIELDS_OF(kPackageInfoAFields)};

// QueryContextAttributes sends this name for the two attributes that it answers with package
// information.
const WCHAR kNtlmPackageName[] = TEXT("NTLM");

// ------------------------------------------------------ entry functions

namespace {

// Statuses stay unsigned inside this file, which keeps the mask test in ProbeFailure simple; the
// exported functions convert them on return.
SECURITY_STATUS AsStatus(DWORD status) { return static_cast<SECURITY_STATUS>(status); }

// What a probe's status makes of the call: "buffer too small" goes on to the
// fetch; a failure ends the call with it. A success (0, or an informational
// SEC_I_ status of facility 9) hands nothing over, so it is a malformed reply.
DWORD ProbeFailure(DWORD status) {
  // The mask drops the low 16 bits: 0x00090312 becomes 0x00090000 and counts as success. An error
  // such as 0x80090321 keeps its top bit, and a plain Win32 code such as 14 becomes 0 without
  // being 0, so both are returned unchanged.
  const bool success = status == 0 || (status & 0xFFFF0000u) == 0x00090000u;
  return success ? SSP_E_MALFORMED : status;
}

// Signing and encryption share this path and its record; the operation word alone tells them
// apart.
DWORD SendMessage(WORD operation, PCtxtHandle context, ULONG qop, PSecBufferDesc message, ULONG sequence) {
  MessageCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  call.context.ptr = context;
  call.qualityOfProtection.value = qop;
  call.sequence.value = sequence;
  // The shadow is made after the last early return, so the one release below covers success and
  // failure of the request alike.
  MakeBufferDescShadow(&call.message, message);
  status = CallRecord(&kMessageRecord, call.header.channel, &call);
  FreeBufferDescShadow(&call.message);
  return status;
}

// The caller's spec decides whether the message buffers are read back. Unlike in SendMessage, qop
// is a destination: the reply's value is stored through it.
DWORD SendMessageCheck(const RecordSpec* spec, WORD operation, PCtxtHandle context, PSecBufferDesc message,
                       ULONG sequence, ULONG* qop) {
  MessageCheckCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  call.context.ptr = context;
  call.sequence.value = sequence;
  call.qualityOfProtection.ptr = qop;
  MakeBufferDescShadow(&call.message, message);
  status = CallRecord(spec, call.header.channel, &call);
  FreeBufferDescShadow(&call.message);
  return status;
}

// Probe-and-fetch of an attribute result whose size the service tells: the
// probe sends no buffer and learns the needed length (units of `unit`
// bytes); the fetch sends a zero-filled block of that length. On success
// the block (`*units` long) goes to `*result` with the length returned. A
// probe answered with any other status ends the call with no block
// (ProbeFailure); a needed size above MAX_PROBED_RESULT_BYTES is not fetched.
DWORD FetchAttribute(const RecordSpec* spec, WORD operation, PCtxtHandle context, DWORD unit, BYTE** result,
                     DWORD* units, DWORD* returnedLength) {
  *result = nullptr;
  // One call object serves both requests. Between them only the result pointer and length change;
  // the other arguments are sent again as they stand.
  AttributeResultCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  // Both words travel in the request as well as in the reply, so they need a defined value before
  // the probe.
  DWORD returned = 0;
  DWORD needed = 0;
  call.context.ptr = context;
  call.result.ptr = nullptr;
  call.result.length = 0;
  call.returned.ptr = &returned;
  call.needed.ptr = &needed;
  status = CallRecord(spec, call.header.channel, &call);
  // The reply is read back whatever status the service gives, which is why needed can be used
  // although this status is an error.
  if (status != SEC_E_BUFFER_TOO_SMALL) return ProbeFailure(status);

  // The product is taken in 64 bits so that the limit sees the real size: with a unit of 2, a
  // needed length of 0x80000001 would wrap to 2 in 32 bits and pass.
  const ULONGLONG bytes = static_cast<ULONGLONG>(needed) * unit;
  if (bytes > MAX_PROBED_RESULT_BYTES) return SEC_E_INSUFFICIENT_MEMORY;
  // The block's content is sent with the fetch, so zero filling keeps old heap data out of the
  // request and out of whatever part the service leaves unwritten.
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, static_cast<SIZE_T>(bytes)));
  if (!block) return SEC_E_INSUFFICIENT_MEMORY;
  // The fetch stores into needed again. If the probe said 10 and the fetch said 40, reporting
  // needed as the size would let the callers read past a block of 10 units.
  const DWORD probed = needed;  // the block's size stays the probed one
  call.result.ptr = block;
  call.result.length = probed;
  status = CallRecord(spec, call.header.channel, &call);
  // There is no second probe: if the value has outgrown the block since the first request, the
  // caller gets the service's status and no result.
  if (status != 0) {
    LocalFree(block);
    return status;
  }
  *result = block;
  *units = probed;
  *returnedLength = returned;
  // The returned length is passed on without being compared with the block. QuerySessionKey makes
  // that comparison, and QueryTextAttribute relies on its search for the terminator instead.
  return 0;
}

DWORD QueryTextAttribute(WORD operation, PCtxtHandle context, void* buffer) {
  if (!buffer) return SSP_E_MALFORMED;
  SecPkgContext_NamesW* names = static_cast<SecPkgContext_NamesW*>(buffer);
  names->sUserName = nullptr;
  BYTE* block = nullptr;
  DWORD units = 0, returned = 0;
  DWORD status = FetchAttribute(&kAttributeTextRecord, operation, context, 2, &block, &units, &returned);
  if (status != 0 || !block) return status;
  // The caller reads up to the terminator: it must lie inside the block.
  bool terminated = false;
  for (DWORD i = 0; i < units && !terminated; ++i) terminated = LoadLe16(block + 2 * i) == 0;
  if (!terminated) {
    LocalFree(block);
    return SSP_E_MALFORMED;
  }
  names->sUserName = reinterpret_cast<SEC_WCHAR*>(block);
  return 0;
}

DWORD QuerySessionKey(PCtxtHandle context, void* buffer) {
  if (!buffer) return SSP_E_MALFORMED;
  SecPkgContext_SessionKey* key = static_cast<SecPkgContext_SessionKey*>(buffer);
  // Length and pointer are reset together, so a failed query cannot leave a length that describes
  // no key.
  key->SessionKeyLength = 0;
  key->SessionKey = nullptr;
  BYTE* block = nullptr;
  DWORD size = 0, returned = 0;
  DWORD status =
      FetchAttribute(&kAttributeBytesRecord, OP_QUERY_ATTRIBUTE_SESSION_KEY, context, 1, &block, &size, &returned);
  if (status != 0 || !block) return status;
  // The caller reads as many bytes as the length says: no more than the block.
  if (returned > size) {
    LocalFree(block);
    return SSP_E_MALFORMED;
  }
  key->SessionKey = block;
  // The length is what the service returned, not the block size: 8 returned in a block of 16 gives
  // a key of 8 bytes, while 17 has been refused above.
  key->SessionKeyLength = returned;
  return 0;
}

// Needs no probe, because the block is allocated in full before the request. The arguments must
// form a set: the W record with a WideTextArg name and wide true, or the A record with a
// NarrowTextArg name and wide false.
DWORD QueryPackageInfo(const RecordSpec* spec, WORD operation, CountedArg name, bool wide, void** packageInfo) {
  if (!packageInfo) return SSP_E_MALFORMED;
  *packageInfo = nullptr;
  PackageInfoCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  void* block;
  if (wide) {
    PSecPkgInfoW record = AllocPackageInfoW();
    block = record;
    call.info = PackageInfoArgW(record);
  } else {
    PSecPkgInfoA record = AllocPackageInfoA();
    block = record;
    call.info = PackageInfoArgA(record);
  }
  if (!block) return SEC_E_INSUFFICIENT_MEMORY;
  call.name = name;
  status = CallRecord(spec, call.header.channel, &call);
  if (status != 0) {
    LocalFree(block);
    return status;
  }
  *packageInfo = block;
  return 0;
}

// Follows the probe and fetch of FetchAttribute, with a record count beside the byte length. Both
// pointers must be non-null, which EnumeratePackages checks.
DWORD FetchPackages(WORD operation, ULONG* count, PSecPkgInfoW* packages) {
  EnumeratePackagesCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  DWORD written = 0;
  DWORD needed = 0;
  // This is the caller's own variable, so the probe and the fetch both overwrite it, even when the
  // call then fails; EnumeratePackages sets it back to 0.
  call.count.ptr = count;
  call.result.ptr = nullptr;
  call.result.length = 0;
  call.written.ptr = &written;
  call.needed.ptr = &needed;
  status = CallRecord(&kEnumeratePackagesRecord, call.header.channel, &call);
  if (status != SEC_E_BUFFER_TOO_SMALL) return ProbeFailure(status);

  const DWORD size = needed;
  if (size > MAX_PROBED_RESULT_BYTES) return SEC_E_INSUFFICIENT_MEMORY;
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!block) return SEC_E_INSUFFICIENT_MEMORY;
  call.result.ptr = block;
  call.result.length = size;
  status = CallRecord(&kEnumeratePackagesRecord, call.header.channel, &call);
  if (status == 0) {
    // The fetch must fill the probed size exactly and repeat it as needed. The records may take
    // less than the whole block but not more, and the 64-bit product keeps a huge count from
    // wrapping to a small size.
    if (written != needed || written != size ||
        static_cast<ULONGLONG>(written) < static_cast<ULONGLONG>(*count) * WIRE_PACKAGE_RECORD_SIZE)
      status = SSP_E_MALFORMED;
  }
  if (status == 0) status = ValidatePackageInfoArray(*count, written, block);
  // Runs only on a block that passed validation. After a success the block is gone and must not be
  // touched here.
  if (status == 0) status = HandOverPackageArray(*count, written, block, packages);
  if (status != 0) LocalFree(block);  // HandOverPackageArray frees it only when it succeeds
  return status;
}

// The count the service wrote stays only with the array it describes.
DWORD EnumeratePackages(WORD operation, ULONG* count, PSecPkgInfoW* packages) {
  // Checked before the first store through either pointer; FetchPackages dereferences count
  // without a test of its own.
  if (!count || !packages) return SSP_E_MALFORMED;
  *count = 0;
  *packages = nullptr;
  DWORD status = FetchPackages(operation, count, packages);
  if (status != 0 || !*packages) {
    *count = 0;
    *packages = nullptr;
  }
  return status;
}

}  // namespace

extern "C" {

SECURITY_STATUS WINAPI EnumerateSecurityPackagesW(ULONG* pcPackages, PSecPkgInfoW* ppPackageInfo) {
  return AsStatus(EnumeratePackages(OP_ENUMERATE_PACKAGES_W, pcPackages, ppPackageInfo));
}

// The strings are UTF-16 here too, as the service lays them out.
SECURITY_STATUS WINAPI EnumerateSecurityPackagesA(ULONG* pcPackages, PSecPkgInfoA* ppPackageInfo) {
  // The operation word is the only difference from the wide function; the cast changes the
  // pointer's type and converts no data.
  return AsStatus(
      EnumeratePackages(OP_ENUMERATE_PACKAGES_A, pcPackages, reinterpret_cast<PSecPkgInfoW*>(ppPackageInfo)));
}

SECURITY_STATUS WINAPI QuerySecurityPackageInfoW(SEC_WCHAR* pszPackageName, PSecPkgInfoW* ppPackageInfo) {
  return AsStatus(QueryPackageInfo(&kPackageInfoWRecord, OP_QUERY_PACKAGE_INFO_W, WideTextArg(pszPackageName), true,
                                   reinterpret_cast<void**>(ppPackageInfo)));
}

SECURITY_STATUS WINAPI QuerySecurityPackageInfoA(SEC_CHAR* pszPackageName, PSecPkgInfoA* ppPackageInfo) {
  return AsStatus(QueryPackageInfo(&kPackageInfoARecord, OP_QUERY_PACKAGE_INFO_A, NarrowTextArg(pszPackageName), false,
                                   reinterpret_cast<void**>(ppPackageInfo)));
}

SECURITY_STATUS WINAPI QueryContextAttributes(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer) {
  switch (ulAttribute) {
    case SECPKG_ATTR_SIZES: {
      AttributeSizesCall call;
      DWORD status = BeginCall(&call.header, OP_QUERY_ATTRIBUTE_SIZES);
      if (status != 0) return AsStatus(status);
      call.context.ptr = phContext;
      // The sizes come back straight into the caller's structure, so this attribute needs neither
      // a probe nor a block to release.
      call.sizes.ptr = pBuffer;
      return AsStatus(CallRecord(&kAttributeSizesRecord, call.header.channel, &call));
    }
    case SECPKG_ATTR_NAMES: return AsStatus(QueryTextAttribute(OP_QUERY_ATTRIBUTE_NAMES, phContext, pBuffer));
    case SECPKG_ATTR_CLIENT_SPECIFIED_TARGET:
      return AsStatus(QueryTextAttribute(OP_QUERY_ATTRIBUTE_CLIENT_TARGET, phContext, pBuffer));
    case SECPKG_ATTR_LAST_CLIENT_TOKEN_STATUS:
      return AsStatus(QueryTextAttribute(OP_QUERY_ATTRIBUTE_TOKEN_STATUS, phContext, pBuffer));
    case SECPKG_ATTR_SESSION_KEY: return AsStatus(QuerySessionKey(phContext, pBuffer));
    // Both describe the package, whatever the context.
    case SECPKG_ATTR_PACKAGE_INFO: {
      // Tested here because QueryPackageInfo sees only the address of a member, and one formed
      // from a null pBuffer need not compare equal to null.
      if (!pBuffer) return AsStatus(SSP_E_MALFORMED);
      SecPkgContext_PackageInfoW* info = static_cast<SecPkgContext_PackageInfoW*>(pBuffer);
      return AsStatus(QueryPackageInfo(&kPackageInfoWRecord, OP_QUERY_PACKAGE_INFO_W, WideTextArg(kNtlmPackageName),
                                       true, reinterpret_cast<void**>(&info->PackageInfo)));
    }
    case SECPKG_ATTR_NEGOTIATION_INFO: {
      if (!pBuffer) return AsStatus(SSP_E_MALFORMED);
      SecPkgContext_NegotiationInfoW* info = static_cast<SecPkgContext_NegotiationInfoW*>(pBuffer);
      DWORD status = QueryPackageInfo(&kPackageInfoWRecord, OP_QUERY_PACKAGE_INFO_W, WideTextArg(kNtlmPackageName),
                                      true, reinterpret_cast<void**>(&info->PackageInfo));
      // The state is set here, not by the service, and on failure too; the status is kept in a
      // variable so that this store can come before the return.
      info->NegotiationState = 0;
      return AsStatus(status);
    }
    // An unknown attribute is refused without a request to the service, and pBuffer is left
    // untouched.
    default: return AsStatus(SEC_E_UNSUPPORTED_FUNCTION);
  }
}

SECURITY_STATUS WINAPI MakeSignature(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage, ULONG MessageSeqNo) {
  return AsStatus(SendMessage(OP_MAKE_SIGNATURE, phContext, fQOP, pMessage, MessageSeqNo));
}

SECURITY_STATUS WINAPI VerifySignature(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                       ULONG* pfQOP) {
  return AsStatus(
      SendMessageCheck(&kVerifySignatureRecord, OP_VERIFY_SIGNATURE, phContext, pMessage, MessageSeqNo, pfQOP));
}

SECURITY_STATUS WINAPI EncryptMessage(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage, ULONG MessageSeqNo) {
  return AsStatus(SendMessage(OP_ENCRYPT_MESSAGE, phContext, fQOP, pMessage, MessageSeqNo));
}

SECURITY_STATUS WINAPI DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                      ULONG* pfQOP) {
  return AsStatus(
      SendMessageCheck(&kDecryptMessageRecord, OP_DECRYPT_MESSAGE, phContext, pMessage, MessageSeqNo, pfQOP));
}

// Whatever the pointer and whatever the release reports.
SECURITY_STATUS WINAPI FreeContextBuffer(void* pvContextBuffer) {
  // One release is enough because a result and the data it points to share a single block.
  // LocalFree accepts null.
  LocalFree(pvContextBuffer);
  return 0;
}

}  // extern "C"
