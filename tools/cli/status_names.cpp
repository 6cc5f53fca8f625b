#include "status_names.h"

#include <cstdio>

namespace cli {
namespace {

struct NamedStatus {
  uint32_t value;
  const char* name;
};

// The statuses that reach a caller of libauthgate.so: the library's own, the
// security package's and the platform's error numbers that the service answers.
constexpr NamedStatus kStatuses[] = {
    {0x00000000, "SEC_E_OK"},
    {0x00090312, "SEC_I_CONTINUE_NEEDED"},
    {0x00090313, "SEC_I_COMPLETE_NEEDED"},
    {0x00090314, "SEC_I_COMPLETE_AND_CONTINUE"},
    {0x80090300, "SEC_E_INSUFFICIENT_MEMORY"},
    {0x80090301, "SEC_E_INVALID_HANDLE"},
    {0x80090302, "SEC_E_UNSUPPORTED_FUNCTION"},
    {0x80090303, "SEC_E_TARGET_UNKNOWN"},
    {0x80090304, "SEC_E_INTERNAL_ERROR"},
    {0x80090305, "SEC_E_SECPKG_NOT_FOUND"},
    {0x80090306, "SEC_E_NOT_OWNER"},
    {0x80090308, "SEC_E_INVALID_TOKEN"},
    {0x80090309, "SEC_E_CANNOT_PACK"},
    {0x8009030A, "SEC_E_QOP_NOT_SUPPORTED"},
    {0x8009030B, "SEC_E_NO_IMPERSONATION"},
    {0x8009030C, "SEC_E_LOGON_DENIED"},
    {0x8009030D, "SEC_E_UNKNOWN_CREDENTIALS"},
    {0x8009030E, "SEC_E_NO_CREDENTIALS"},
    {0x8009030F, "SEC_E_MESSAGE_ALTERED"},
    {0x80090310, "SEC_E_OUT_OF_SEQUENCE"},
    {0x80090311, "SEC_E_NO_AUTHENTICATING_AUTHORITY"},
    {0x80090316, "SEC_E_BAD_PKGID"},
    {0x80090317, "SEC_E_CONTEXT_EXPIRED"},
    {0x80090318, "SEC_E_INCOMPLETE_MESSAGE"},
    {0x80090321, "SEC_E_BUFFER_TOO_SMALL"},
    {0x80090322, "SEC_E_WRONG_PRINCIPAL"},
    {0x800706F8, "ERROR_INVALID_USER_BUFFER"},
    {0xC000000D, "STATUS_INVALID_PARAMETER"},
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {14, "ERROR_OUTOFMEMORY"},
    {29, "ERROR_WRITE_FAULT"},
    {31, "ERROR_GEN_FAILURE"},
    {50, "ERROR_NOT_SUPPORTED"},
    {87, "ERROR_INVALID_PARAMETER"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {123, "ERROR_INVALID_NAME"},
    {124, "ERROR_INVALID_LEVEL"},
    {259, "ERROR_NO_MORE_ITEMS"},
    {1320, "ERROR_MEMBER_IN_GROUP"},
    {1321, "ERROR_MEMBER_NOT_IN_GROUP"},
    {2220, "NERR_GroupNotFound"},
    {2221, "NERR_UserNotFound"},
    {2223, "NERR_GroupExists"},
    {2224, "NERR_UserExists"},
};

}  // namespace

std::string_view StatusName(uint32_t status) {
  for (const NamedStatus& s : kStatuses)
    if (s.value == status) return s.name;
  return {};
}

std::string StatusText(uint32_t status) {
  char number[16];
  // Security statuses read as hex words, the platform's error numbers in decimal.
  if (status < 0x10000)
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(status));
  else
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
  std::string_view name = StatusName(status);
  if (name.empty()) return number;
  return std::string(name) + " (" + number + ")";
}

}  // namespace cli
