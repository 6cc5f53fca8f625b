// Generated from the CMake cache; edit the cache, not this file.
#pragma once

#define DRIVER_FLAG_KEY (static_cast<DWORD>(0xA55A) & 0xFFFFu)
#define OS_UPDATE_MODE_KEY (static_cast<DWORD>(0x5AA5C33C))
#define EXPECTED_COMPANY_TAG "VORN"
#define EXPECTED_PRODUCT_CODE "Q7M3R"
