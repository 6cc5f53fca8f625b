// The credential and context entry functions: each tests its own
// arguments, brings strings and the identity into counted form, fills one
// call record and hands it to the record's call routine. The exchange
// itself is the service's.
#include "context_calls.h"

#include "authgate.h"
#include "ssp_status.h"

// ------------------------------------------------------------- records

namespace {

// Turns the credential and context entry points into calls to the service. Field tables map each
// member of a call structure to its offset, kind and direction in the request, and the record
// specs join a table with the fixed record size. An entry point passes its arguments to a helper
// or fills the structure itself: BeginCall prepares the header and channel, the members are set,
// descriptor shadows are made, CallRecord does the exchange, and the shadows are freed. BeginCall
// has to come first, because CallRecord takes the channel from the header it filled.
#define ACQUIRE_FIELDS(textKind)                                                          \
  {                                                                                       \
    FIELD(textKind, DIR_IN, 8, AcquireCredentialsCall, principal),                        \
        FIELD(textKind, DIR_IN, 16, AcquireCredentialsCall, package),                     \
        FIELD(KIND_WORD, DIR_IN, 24, AcquireCredentialsCall, credentialUse),              \
        FIELD(KIND_QUAD_LIST, DIR_IN, 28, AcquireCredentialsCall, logonId),               \
        FIELD(KIND_WORD, DIR_IN, 36, AcquireCredentialsCall, identityPresent),            \
        FIELD(KIND_IDENTITY_TEXT, DIR_IN, 40, AcquireCredentialsCall, identity.user),     \
        FIELD(KIND_IDENTITY_TEXT, DIR_IN, 48, AcquireCredentialsCall, identity.domain),   \
        FIELD(KIND_IDENTITY_TEXT, DIR_IN, 56, AcquireCredentialsCall, identity.password), \
        FIELD(KIND_WORD, DIR_IN, 64, AcquireCredentialsCall, identity.flags),             \
        FIELD(KIND_HANDLE_REF, DIR_INOUT, 68, AcquireCredentialsCall, credential),        \
        FIELD(KIND_TIMESTAMP_REF, DIR_INOUT, 72, AcquireCredentialsCall, expiry),         \
  }

// The wide and narrow tables differ only in the kind of principal and package. The identity
// strings have one kind in both, since their width follows the identity's own flags and not the
// entry point that was called.
const FieldSpec kAcquireCredentialsWFields[] = ACQUIRE_FIELDS(KIND_WIDE_TEXT);
const FieldSpec kAcquireCredentialsAFields[] = ACQUIRE_FIELDS(KIND_BYTES);

// The handle travels as two plain words and not as a reference, so this record has no field
// through which the service could change the caller's handle.
const FieldSpec kHandleValueFields[] = {
    FIELD(KIND_WORD, DIR_IN, 8, HandleValueCall, lower),
    FIELD(KIND_WORD, DIR_IN, 12, HandleValueCall, upper),
};

#define INITIALIZE_FIELDS(textKind)                                                                       \
  {                                                                                                       \
    FIELD(KIND_HANDLE_REF, DIR_IN, 8, InitializeContextCall, credential),                                 \
        FIELD(KIND_HANDLE_REF, DIR_IN, 12, InitializeContextCall, context),                               \
        FIELD(textKind, DIR_IN, 16, InitializeContextCall, target),                                       \
        FIELD(KIND_WORD, DIR_IN, 24, InitializeContextCall, requirements),                                \
        FIELD(KIND_WORD, DIR_IN, 28, InitializeContextCall, dataRep),                                     \
        COMPOSITE_FIELD(KIND_BUFFER_DESC, DIR_IN, 32, InitializeContextCall, input, kBufferDescKind),     \
        FIELD(KIND_HANDLE_REF, DIR_INOUT, 60, InitializeContextCall, newContext),                         \
        COMPOSITE_FIELD(KIND_BUFFER_DESC, DIR_INOUT, 64, InitializeContextCall, output, kBufferDescKind), \
        FIELD(KIND_WORD_REF, DIR_INOUT, 92, InitializeContextCall, attributes),                           \
        FIELD(KIND_TIMESTAMP_REF, DIR_INOUT, 96, InitializeContextCall, expiry),                          \
  }

// Each descriptor slot takes 28 bytes, which sets the offsets behind it: input at 32 puts
// newContext at 60, and output at 64 puts attributes at 92. The input descriptor is DIR_IN, so
// only the output descriptor's buffers are copied back.
const FieldSpec kInitializeContextWFields[] = INITIALIZE_FIELDS(KIND_WIDE_TEXT);
const FieldSpec kInitializeContextAFields[] = INITIALIZE_FIELDS(KIND_BYTES);

// The same arguments as for initializing, but without a target name and with the input descriptor
// ahead of the two words. It starts at 16, so the words follow at 16 + 28 = 44.
const FieldSpec kAcceptContextFields[] = {
    FIELD(KIND_HANDLE_REF, DIR_IN, 8, AcceptContextCall, credential),
    FIELD(KIND_HANDLE_REF, DIR_IN, 12, AcceptContextCall, context),
    COMPOSITE_FIELD(KIND_BUFFER_DESC, DIR_IN, 16, AcceptContextCall, input, kBufferDescKind),
    FIELD(KIND_WORD, DIR_IN, 44, AcceptContextCall, requirements),
    FIELD(KIND_WORD, DIR_IN, 48, AcceptContextCall, dataRep),
    FIELD(KIND_HANDLE_REF, DIR_INOUT, 52, AcceptContextCall, newContext),
    COMPOSITE_FIELD(KIND_BUFFER_DESC, DIR_INOUT, 56, AcceptContextCall, output, kBufferDescKind),
    FIELD(KIND_WORD_REF, DIR_INOUT, 84, AcceptContextCall, attributes),
    FIELD(KIND_TIMESTAMP_REF, DIR_INOUT, 88, AcceptContextCall, expiry),
};

// The descriptor is DIR_IN: its contents go to the service, and nothing is written back into the
// caller's buffers.
const FieldSpec kContextTokenFields[] = {
    FIELD(KIND_HANDLE_REF, DIR_IN, 8, ContextTokenCall, context),
    COMPOSITE_FIELD(KIND_BUFFER_DESC, DIR_IN, 12, ContextTokenCall, desc, kBufferDescKind),
};

}  // namespace

// The first number is the size of the fixed part and must match the end of the table: the last
// field, expiry, is at 72 and takes 4 bytes, which gives 76. A field added or moved in the table
// means a new size here.
const RecordSpec kAcquireCredentialsWRecord = {76, FIELDS_OF(kAcquireCredentialsWFields)};
const RecordSpec kAcquireCredentialsARecord = {76, FIELDS_OF(kAcquireCredentialsAFields)};
const RecordSpec kHandleValueRecord = {16, FIELDS_OF(kHandleValueFields)};
// Ends with expiry at 96, so 96 + 4 = 100. The narrow record has the same size because both text
// kinds take an 8-byte slot.
const RecordSpec kInitializeContextWRecord = {100, FIELDS_OF(kInitializeContextWFields)};
const RecordSpec kInitializeContextARecord = {100, FIELDS_OF(kInitializeContextAFields)};
const RecordSpec kAcceptContextRecord = {92, FIELDS_OF(kAcceptContextFields)};
// The descriptor slot is the last field: 12 + 28 = 40.
const RecordSpec kContextTokenRecord = {40, FIELDS_OF(kContextTokenFields)};

// ------------------------------------------------------ entry functions

namespace {

// Keeps the 32 bits and changes only the sign: a code with the top bit set, such as 0x800706F8,
// becomes the negative value that callers test for.
SECURITY_STATUS AsStatus(DWORD status) { return static_cast<SECURITY_STATUS>(status); }

// Shared by the wide and narrow entry points. The record spec, the operation and the counted
// strings have to be of the same width, because nothing here compares them.
DWORD AcquireCredentials(const RecordSpec* spec, WORD operation, CountedArg principal, CountedArg package,
                         ULONG credentialUse, void* logonId, void* authData, SEC_GET_KEY_FN getKey,
                         void* getKeyArgument, PCredHandle credential, PTimeStamp expiry) {
  // The record has no field for a key callback or its argument, so a request that names either is
  // refused instead of being sent without it. This happens before BeginCall, so no call has been
  // started.
  if (getKey || getKeyArgument) return STATUS_INVALID_PARAMETER;
  AcquireCredentialsCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  call.principal = principal;
  call.package = package;
  call.credentialUse.value = credentialUse;
  call.logonId.ptr = logonId;
  // The length counts list entries, not bytes: one logon identifier or none.
  call.logonId.length = logonId ? 1 : 0;
  // The result is always 0 and needs no test. A null authData leaves empty strings and flags 0.
  FlattenAuthIdentity(authData, &call.identity);
  // Lets the service tell a missing identity from one whose strings are null and whose flags are
  // 0; the identity fields look the same in both cases.
  call.identityPresent.value = authData ? 1 : 0;
  // The caller's own pointers. Both fields are DIR_INOUT, so the results are stored through them
  // while CallRecord runs.
  call.credential.ptr = credential;
  call.expiry.ptr = expiry;
  return CallRecord(spec, call.header.channel, &call);
}

// Used for freeing credentials and for deleting contexts; the operation alone tells the service
// which one is meant. The handle is read here, so a null pointer has to be refused before anything
// else.
DWORD SendHandleValue(WORD operation, PSecHandle handle) {
  if (!handle) return SEC_E_INVALID_HANDLE;
  HandleValueCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  // Handles are 32-bit values on the wire.
  call.lower.value = static_cast<DWORD>(handle->dwLower);
  // With 64-bit pointers the cast keeps the low half of each part: 0x100000005 would be sent as 5.
  call.upper.value = static_cast<DWORD>(handle->dwUpper);
  return CallRecord(&kHandleValueRecord, call.header.channel, &call);
}

// Both reserved arguments must be 0. They have no place in the record, so they are tested before
// the call begins.
DWORD InitializeContext(const RecordSpec* spec, WORD operation, PCredHandle credential, PCtxtHandle context,
                        CountedArg target, ULONG requirements, ULONG reserved1, ULONG dataRep, PSecBufferDesc input,
                        ULONG reserved2, PCtxtHandle newContext, PSecBufferDesc output, ULONG* attributes,
                        PTimeStamp expiry) {
  if (reserved1 != 0 || reserved2 != 0) return STATUS_INVALID_PARAMETER;
  InitializeContextCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  call.credential.ptr = credential;
  call.context.ptr = context;
  call.target = target;
  call.requirements.value = requirements;
  call.dataRep.value = dataRep;
  call.newContext.ptr = newContext;
  call.attributes.ptr = attributes;
  call.expiry.ptr = expiry;
  // Made only after the early returns, so no path leaves with arrays unfreed. There is no status
  // to test: if an array cannot be allocated, the descriptor is sent without contents and the call
  // goes on.
  MakeBufferDescShadow(&call.input, input);
  MakeBufferDescShadow(&call.output, output);
  // The shadows must outlive this call, because the reply is copied back through the output
  // shadow's recorded buffers.
  status = CallRecord(spec, call.header.channel, &call);
  // Runs after success and failure alike, with the status kept in a local until both shadows are
  // released.
  FreeBufferDescShadow(&call.input);
  FreeBufferDescShadow(&call.output);
  return status;
}

// Serves the two operations that send one context handle and one descriptor. The descriptor is
// input only, but it still needs a shadow, as that is the form the encoder reads.
DWORD SendContextToken(WORD operation, PCtxtHandle context, PSecBufferDesc desc) {
  ContextTokenCall call;
  DWORD status = BeginCall(&call.header, operation);
  if (status != 0) return status;
  call.context.ptr = context;
  MakeBufferDescShadow(&call.desc, desc);
  status = CallRecord(&kContextTokenRecord, call.header.channel, &call);
  FreeBufferDescShadow(&call.desc);
  return status;
}

}  // namespace

extern "C" {

// WideTextArg gives both strings their counted form, matching the wide kind in the record; the
// identity is passed on as it came.
SECURITY_STATUS WINAPI AcquireCredentialsHandleW(SEC_WCHAR* pszPrincipal, SEC_WCHAR* pszPackage, ULONG fCredentialUse,
                                                 void* pvLogonId, void* pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                                 void* pvGetKeyArgument, PCredHandle phCredential,
                                                 PTimeStamp ptsExpiry) {
  return AsStatus(AcquireCredentials(&kAcquireCredentialsWRecord, OP_ACQUIRE_CREDENTIALS_W, WideTextArg(pszPrincipal),
                                     WideTextArg(pszPackage), fCredentialUse, pvLogonId, pAuthData, pGetKeyFn,
                                     pvGetKeyArgument, phCredential, ptsExpiry));
}

// Differs from the wide entry in the record, the operation and the counting of the strings. These
// have to change together, since the table's text kind decides how the counted bytes are treated.
SECURITY_STATUS WINAPI AcquireCredentialsHandleA(SEC_CHAR* pszPrincipal, SEC_CHAR* pszPackage, ULONG fCredentialUse,
                                                 void* pvLogonId, void* pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                                 void* pvGetKeyArgument, PCredHandle phCredential,
                                                 PTimeStamp ptsExpiry) {
  return AsStatus(AcquireCredentials(&kAcquireCredentialsARecord, OP_ACQUIRE_CREDENTIALS_A, NarrowTextArg(pszPrincipal),
                                     NarrowTextArg(pszPackage), fCredentialUse, pvLogonId, pAuthData, pGetKeyFn,
                                     pvGetKeyArgument, phCredential, ptsExpiry));
}

// The handle is sent by value and the caller's structure is not cleared, so it still holds the old
// value afterwards.
SECURITY_STATUS WINAPI FreeCredentialsHandle(PCredHandle phCredential) {
  return AsStatus(SendHandleValue(OP_FREE_CREDENTIALS, phCredential));
}

// phContext and phNewContext are separate fields, the first input only. A new or changed context
// handle reaches the caller through phNewContext.
SECURITY_STATUS WINAPI InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext,
                                                  SEC_WCHAR* pszTargetName, ULONG fContextReq, ULONG Reserved1,
                                                  ULONG TargetDataRep, PSecBufferDesc pInput, ULONG Reserved2,
                                                  PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                  ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  return AsStatus(InitializeContext(&kInitializeContextWRecord, OP_INITIALIZE_CONTEXT_W, phCredential, phContext,
                                    WideTextArg(pszTargetName), fContextReq, Reserved1, TargetDataRep, pInput,
                                    Reserved2, phNewContext, pOutput, pfContextAttr, ptsExpiry));
}

// The narrow target name is the only argument that is treated differently; the descriptors and
// handles have no character width.
SECURITY_STATUS WINAPI InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext,
                                                  SEC_CHAR* pszTargetName, ULONG fContextReq, ULONG Reserved1,
                                                  ULONG TargetDataRep, PSecBufferDesc pInput, ULONG Reserved2,
                                                  PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                  ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  return AsStatus(InitializeContext(&kInitializeContextARecord, OP_INITIALIZE_CONTEXT_A, phCredential, phContext,
                                    NarrowTextArg(pszTargetName), fContextReq, Reserved1, TargetDataRep, pInput,
                                    Reserved2, phNewContext, pOutput, pfContextAttr, ptsExpiry));
}

// Has no string argument and so needs one record for all callers, and no reserved arguments to
// test. It fills the call itself, in the order the helpers above use.
SECURITY_STATUS WINAPI AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext, PSecBufferDesc pInput,
                                             ULONG fContextReq, ULONG TargetDataRep, PCtxtHandle phNewContext,
                                             PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  AcceptContextCall call;
  DWORD status = BeginCall(&call.header, OP_ACCEPT_CONTEXT);
  // Leaves before the shadows exist, so there is nothing to free here.
  if (status != 0) return AsStatus(status);
  call.credential.ptr = phCredential;
  call.context.ptr = phContext;
  call.requirements.value = fContextReq;
  call.dataRep.value = TargetDataRep;
  call.newContext.ptr = phNewContext;
  call.attributes.ptr = pfContextAttr;
  call.expiry.ptr = ptsExpiry;
  // From here to the two frees there must be no return, or the shadows' arrays would leak.
  MakeBufferDescShadow(&call.input, pInput);
  MakeBufferDescShadow(&call.output, pOutput);
  status = CallRecord(&kAcceptContextRecord, call.header.channel, &call);
  FreeBufferDescShadow(&call.input);
  FreeBufferDescShadow(&call.output);
  return AsStatus(status);
}

SECURITY_STATUS WINAPI CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc pToken) {
  return AsStatus(SendContextToken(OP_COMPLETE_AUTH_TOKEN, phContext, pToken));
}

// Sends the same two-word record as FreeCredentialsHandle, so a null context gives
// SEC_E_INVALID_HANDLE without a call being started.
SECURITY_STATUS WINAPI DeleteSecurityContext(PCtxtHandle phContext) {
  return AsStatus(SendHandleValue(OP_DELETE_CONTEXT, phContext));
}

// Shares its record with CompleteAuthToken; only the operation differs. Despite the name pInput, a
// reply could not change the buffers in either case, as the field is DIR_IN.
SECURITY_STATUS WINAPI ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput) {
  return AsStatus(SendContextToken(OP_APPLY_CONTROL_TOKEN, phContext, pInput));
}

}  // extern "C"
