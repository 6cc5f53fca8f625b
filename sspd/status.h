// Statuses that the stand-in service answers with (the platform's numbers).
#pragma once

#include <cstdint>

namespace sspd {

constexpr uint32_t kIoctlSspCall = 0x6F0;

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidFunction = 1;       // ERROR_INVALID_FUNCTION: not the service's control code
constexpr uint32_t kWriteFault = 29;           // ERROR_WRITE_FAULT: the accounts file could not be written
constexpr uint32_t kNotSupported = 50;         // ERROR_NOT_SUPPORTED: an operation this stand-in does not serve
constexpr uint32_t kInvalidParameter = 87;     // ERROR_INVALID_PARAMETER: a malformed request
constexpr uint32_t kInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER: the caller's buffer is too small
constexpr uint32_t kInvalidName = 123;         // ERROR_INVALID_NAME
constexpr uint32_t kInvalidLevel = 124;        // ERROR_INVALID_LEVEL
constexpr uint32_t kNoMoreItems = 259;         // ERROR_NO_MORE_ITEMS: an index past the last entry
constexpr uint32_t kMemberInGroup = 1320;      // ERROR_MEMBER_IN_GROUP
constexpr uint32_t kMemberNotInGroup = 1321;   // ERROR_MEMBER_NOT_IN_GROUP
constexpr uint32_t kGroupNotFound = 2220;      // NERR_GroupNotFound
constexpr uint32_t kUserNotFound = 2221;       // NERR_UserNotFound
constexpr uint32_t kGroupExists = 2223;        // NERR_GroupExists

}  // namespace sspd
