// Call records of the credential and context calls (operations 20 to 28),
// sent with CallRecord. The entry functions are exported
// (authgate.h) and sit in the function tables.
#pragma once

#include "composite_args.h"

// Operations 20 (wide names) and 21 (narrow names): 76 bytes.
struct AcquireCredentialsCall {
  CallHeader header;
  CountedArg principal;         // +8  WideText (20) / Bytes (21), in
  CountedArg package;           // +16 WideText (20) / Bytes (21), in
  WordArg credentialUse;        // +24 Word
  CountedArg logonId;           // +28 QuadList: 1 item or none
  WordArg identityPresent;      // +36 Word: 1 when authentication data is given
  AuthIdentityFields identity;  // +40, +48, +56 IdentityText; +64 Word (flags)
  RefArg credential;            // +68 HandleRef, inout
  RefArg expiry;                // +72 TimeStampRef, inout
};

// Operations 22 and 27: a handle by value, 16 bytes.
struct HandleValueCall {
  CallHeader header;
  WordArg lower;  // +8  Word
  WordArg upper;  // +12 Word
};

// Operations 23 (wide target) and 24 (narrow target): 100 bytes.
struct InitializeContextCall {
  CallHeader header;
  RefArg credential;        // +8  HandleRef, in
  RefArg context;           // +12 HandleRef, in
  CountedArg target;        // +16 WideText (23) / Bytes (24), in
  WordArg requirements;     // +24 Word
  WordArg dataRep;          // +28 Word
  BufferDescShadow input;   // +32 BufferDesc, in
  RefArg newContext;        // +60 HandleRef, inout
  BufferDescShadow output;  // +64 BufferDesc, inout
  RefArg attributes;        // +92 WordRef, inout
  RefArg expiry;            // +96 TimeStampRef, inout
};

// Operation 25: 92 bytes.
struct AcceptContextCall {
  CallHeader header;
  RefArg credential;        // +8  HandleRef, in
  RefArg context;           // +12 HandleRef, in
  BufferDescShadow input;   // +16 BufferDesc, in
  WordArg requirements;     // +44 Word
  WordArg dataRep;          // +48 Word
  RefArg newContext;        // +52 HandleRef, inout
  BufferDescShadow output;  // +56 BufferDesc, inout
  RefArg attributes;        // +84 WordRef, inout
  RefArg expiry;            // +88 TimeStampRef, inout
};

// Operations 26 and 28: 40 bytes; only the status comes back.
struct ContextTokenCall {
  CallHeader header;
  RefArg context;         // +8  HandleRef, in
  BufferDescShadow desc;  // +12 BufferDesc, in
};

extern const RecordSpec kAcquireCredentialsWRecord;
extern const RecordSpec kAcquireCredentialsARecord;
extern const RecordSpec kHandleValueRecord;
extern const RecordSpec kInitializeContextWRecord;
extern const RecordSpec kInitializeContextARecord;
extern const RecordSpec kAcceptContextRecord;
extern const RecordSpec kContextTokenRecord;
