// Call records of the message protection, attribute and package
// information calls (operations 18, 19 and 29 to 39), sent with CallRecord. The entry functions are exported
// (authgate.h).
#pragma once

#include "composite_args.h"

// Operations 18 (wide table) and 19 (narrow table): 28 bytes.
struct EnumeratePackagesCall {
  CallHeader header;
  RefArg count;       // +8  WordRef, inout: the caller's package count
  CountedArg result;  // +12 ResultBlock, inout
  RefArg written;     // +20 WordRef, inout: bytes written
  RefArg needed;      // +24 WordRef, inout: bytes needed
};

// Operations 29, 31, 33 (text, 16-bit characters) and 32 (key bytes): 28 bytes.
struct AttributeResultCall {
  CallHeader header;
  RefArg context;     // +8  HandleRef, in
  CountedArg result;  // +12 WideText (29, 31, 33) / Bytes (32), inout
  RefArg returned;    // +20 WordRef, inout: length returned
  RefArg needed;      // +24 WordRef, inout: length needed
};

// Operation 30: 16 bytes.
struct AttributeSizesCall {
  CallHeader header;
  RefArg context;  // +8  HandleRef, in
  RefArg sizes;    // +12 SizesRef, inout: the caller's result structure
};

// Operations 34 and 38: 48 bytes.
struct MessageCall {
  CallHeader header;
  RefArg context;               // +8  HandleRef, in
  WordArg qualityOfProtection;  // +12 Word
  BufferDescShadow message;     // +16 BufferDesc, inout
  WordArg sequence;             // +44 Word
};

// Operations 35 (descriptor in) and 39 (descriptor inout): 48 bytes.
struct MessageCheckCall {
  CallHeader header;
  RefArg context;              // +8  HandleRef, in
  BufferDescShadow message;    // +12 BufferDesc
  WordArg sequence;            // +40 Word
  RefArg qualityOfProtection;  // +44 WordRef, inout
};

// Operations 36 (wide) and 37 (narrow): 36 bytes.
struct PackageInfoCall {
  CallHeader header;
  CountedArg name;      // +8  WideText (36) / Bytes (37), in
  PackageInfoArg info;  // +16 PackageInfo, out
};

extern const RecordSpec kEnumeratePackagesRecord;
extern const RecordSpec kAttributeTextRecord;
extern const RecordSpec kAttributeBytesRecord;
extern const RecordSpec kAttributeSizesRecord;
extern const RecordSpec kMessageRecord;
extern const RecordSpec kVerifySignatureRecord;
extern const RecordSpec kDecryptMessageRecord;
extern const RecordSpec kPackageInfoWRecord;
extern const RecordSpec kPackageInfoARecord;

// The largest result block a probe may ask for, in bytes: far above any
// real token, name, key or package array (those stay below a few KiB), and
// small enough that a hostile service cannot make the caller allocate and
// send what would hurt it. A larger request fails with
// SEC_E_INSUFFICIENT_MEMORY before anything is allocated.
#define MAX_PROBED_RESULT_BYTES 0x10000u

// The package that attributes 10 and 12 describe.
extern const WCHAR kNtlmPackageName[];
