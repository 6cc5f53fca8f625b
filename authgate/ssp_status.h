// Statuses that the library makes itself (SEC_E_INSUFFICIENT_MEMORY,
// SEC_E_INVALID_HANDLE, SEC_E_UNSUPPORTED_FUNCTION, SEC_E_BUFFER_TOO_SMALL,
// STATUS_INVALID_PARAMETER, SSP_E_MALFORMED) live with the other statuses in
// the public header; every other status of a call is the one that the device
// request returned.
#pragma once

#include "authgate/sspi.h"
#include "ceplatform.h"
