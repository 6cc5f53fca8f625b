// The library's exports: the public header <authgate/authgate.h>, seen by
// the library's own code together with the platform's API.
#pragma once

#include "authgate/authgate.h"
#include "ceplatform.h"
#include "sspi_types.h"
