// sspd/status.h repeats the numbers the library and the platform define
// (sspd does not include the platform's headers): each one is tied here to
// its definition, and to its name in the programs' messages.
#include "status.h"

#include <gtest/gtest.h>

#include "authgate/sspi.h"
#include "ceplatform.h"
#include "service_channel.h"
#include "status_names.h"

namespace {

struct Tie {
  uint32_t service;  // sspd's number
  uint32_t library;  // the library's or the platform's definition; 0 where neither defines it
  const char* name;
};

TEST(StatusNumbers, SspdAnswersWithTheLibrarysNumbers) {
  EXPECT_EQ(sspd::kIoctlSspCall, IOCTL_SSP_CALL);
  const Tie ties[] = {
      {sspd::kOk, ERROR_SUCCESS, "SEC_E_OK"},
      {sspd::kInvalidFunction, ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
      {sspd::kWriteFault, 0, "ERROR_WRITE_FAULT"},
      {sspd::kNotSupported, ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
      {sspd::kInvalidParameter, ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
      {sspd::kInsufficientBuffer, ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
      {sspd::kInvalidName, ERROR_INVALID_NAME, "ERROR_INVALID_NAME"},
      {sspd::kInvalidLevel, 0, "ERROR_INVALID_LEVEL"},
      {sspd::kNoMoreItems, 0, "ERROR_NO_MORE_ITEMS"},
      {sspd::kMemberInGroup, 0, "ERROR_MEMBER_IN_GROUP"},
      {sspd::kMemberNotInGroup, 0, "ERROR_MEMBER_NOT_IN_GROUP"},
      {sspd::kGroupNotFound, 0, "NERR_GroupNotFound"},
      {sspd::kUserNotFound, 0, "NERR_UserNotFound"},
      {sspd::kGroupExists, 0, "NERR_GroupExists"},
      {sspd::sec::kOk, SEC_E_OK, "SEC_E_OK"},
      {sspd::sec::kContinueNeeded, SEC_I_CONTINUE_NEEDED, "SEC_I_CONTINUE_NEEDED"},
      {sspd::sec::kInsufficientMemory, SEC_E_INSUFFICIENT_MEMORY, "SEC_E_INSUFFICIENT_MEMORY"},
      {sspd::sec::kInvalidHandle, SEC_E_INVALID_HANDLE, "SEC_E_INVALID_HANDLE"},
      {sspd::sec::kUnsupportedFunction, SEC_E_UNSUPPORTED_FUNCTION, "SEC_E_UNSUPPORTED_FUNCTION"},
      {sspd::sec::kInternalError, SEC_E_INTERNAL_ERROR, "SEC_E_INTERNAL_ERROR"},
      {sspd::sec::kPackageNotFound, SEC_E_SECPKG_NOT_FOUND, "SEC_E_SECPKG_NOT_FOUND"},
      {sspd::sec::kInvalidToken, SEC_E_INVALID_TOKEN, "SEC_E_INVALID_TOKEN"},
      {sspd::sec::kQopNotSupported, SEC_E_QOP_NOT_SUPPORTED, "SEC_E_QOP_NOT_SUPPORTED"},
      {sspd::sec::kLogonDenied, SEC_E_LOGON_DENIED, "SEC_E_LOGON_DENIED"},
      {sspd::sec::kUnknownCredentials, SEC_E_UNKNOWN_CREDENTIALS, "SEC_E_UNKNOWN_CREDENTIALS"},
      {sspd::sec::kNoCredentials, SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS"},
      {sspd::sec::kMessageAltered, SEC_E_MESSAGE_ALTERED, "SEC_E_MESSAGE_ALTERED"},
      {sspd::sec::kOutOfSequence, SEC_E_OUT_OF_SEQUENCE, "SEC_E_OUT_OF_SEQUENCE"},
      {sspd::sec::kBufferTooSmall, SEC_E_BUFFER_TOO_SMALL, "SEC_E_BUFFER_TOO_SMALL"},
  };
  for (const Tie& t : ties) {
    if (t.library != 0 || t.service == 0) {
      EXPECT_EQ(t.service, t.library) << t.name;
    }
    EXPECT_EQ(cli::StatusName(t.service), t.name) << t.service;
  }
}

}  // namespace
