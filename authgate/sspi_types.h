// Structures of the published security interface as callers pass them: the
// platform's native layouts with native pointers. The wire layouts of the
// request buffer are separate (marshal.h).
#pragma once

#include "ceplatform.h"

// A credential or context handle: two opaque words that the service issues.
// They travel as two 32-bit words; on a 64-bit host the upper halves are 0.
struct SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
};
typedef SecHandle* PSecHandle;
typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

// An expiry time: 64 bits, low word first.
struct SECURITY_INTEGER {
  ULONG LowPart;
  LONG HighPart;
};
typedef SECURITY_INTEGER TimeStamp;
typedef SECURITY_INTEGER* PTimeStamp;

// Context attribute 0.
struct SecPkgContext_Sizes {
  ULONG cbMaxToken;
  ULONG cbMaxSignature;
  ULONG cbBlockSize;
  ULONG cbSecurityTrailer;
};
typedef SecPkgContext_Sizes* PSecPkgContext_Sizes;
