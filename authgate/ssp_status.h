// Statuses that the library makes itself; every other status of a call is
// the one that the device request returned.
#pragma once

#include "ceplatform.h"

// Windows' own headers spell some of these as signed HRESULTs; the library's
// statuses are unsigned 32-bit words on every build.
#undef SEC_E_OK
#undef SEC_E_INSUFFICIENT_MEMORY
#undef SEC_E_INVALID_HANDLE
#undef SEC_E_UNSUPPORTED_FUNCTION
#undef SEC_E_BUFFER_TOO_SMALL
#undef STATUS_INVALID_PARAMETER

#define SEC_E_OK 0x00000000u
#define SEC_E_INSUFFICIENT_MEMORY 0x80090300u   // allocation failed
#define SEC_E_INVALID_HANDLE 0x80090301u        // null handle pointer
#define SEC_E_UNSUPPORTED_FUNCTION 0x80090302u  // attribute not served
#define SEC_E_BUFFER_TOO_SMALL 0x80090321u
#define STATUS_INVALID_PARAMETER 0xC000000Du  // reserved or get-key argument given
// ERROR_INVALID_USER_BUFFER (1784) as a status: a malformed argument or reply.
#define SSP_E_MALFORMED 0x800706F8u
