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
// Never answered: a request that cannot be answered without waiting (a
// password hash, a write of the accounts file), for a thread that may wait.
constexpr uint32_t kMustWait = 0xFFFFFFFFu;

// Security statuses of the stand-in package (the platform's numbers).
namespace sec {
constexpr uint32_t kOk = 0;
constexpr uint32_t kContinueNeeded = 0x00090312;       // SEC_I_CONTINUE_NEEDED: another leg follows
constexpr uint32_t kInsufficientMemory = 0x80090300;   // SEC_E_INSUFFICIENT_MEMORY: a table is full
constexpr uint32_t kInvalidHandle = 0x80090301;        // SEC_E_INVALID_HANDLE
constexpr uint32_t kUnsupportedFunction = 0x80090302;  // SEC_E_UNSUPPORTED_FUNCTION
constexpr uint32_t kInternalError = 0x80090304;        // SEC_E_INTERNAL_ERROR: the crypto library failed
constexpr uint32_t kPackageNotFound = 0x80090305;      // SEC_E_SECPKG_NOT_FOUND
constexpr uint32_t kInvalidToken = 0x80090308;         // SEC_E_INVALID_TOKEN
constexpr uint32_t kQopNotSupported = 0x8009030A;      // SEC_E_QOP_NOT_SUPPORTED
constexpr uint32_t kLogonDenied = 0x8009030C;          // SEC_E_LOGON_DENIED: wrong user or password
constexpr uint32_t kUnknownCredentials = 0x8009030D;   // SEC_E_UNKNOWN_CREDENTIALS
constexpr uint32_t kNoCredentials = 0x8009030E;        // SEC_E_NO_CREDENTIALS
constexpr uint32_t kMessageAltered = 0x8009030F;       // SEC_E_MESSAGE_ALTERED
constexpr uint32_t kOutOfSequence = 0x80090310;        // SEC_E_OUT_OF_SEQUENCE
constexpr uint32_t kBufferTooSmall = 0x80090321;       // SEC_E_BUFFER_TOO_SMALL
constexpr uint32_t kAlgorithmMismatch = 0x80090331;    // SEC_E_ALGORITHM_MISMATCH: keys weaker than 128 bits
constexpr uint32_t kBadBindings = 0x80090346;          // SEC_E_BAD_BINDINGS: not the channel the server is on
}  // namespace sec

}  // namespace sspd
