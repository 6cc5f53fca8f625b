// Every request record of the library, for the tests and fuzzers that go
// over them all (a new record joins here, and the count below says so).
#pragma once

#include <cstddef>

#include "account_calls.h"
#include "context_calls.h"
#include "message_calls.h"

inline const RecordSpec* const kAllRecords[] = {
    &kTwoStringsRecord,
    &kOneStringRecord,
    &kEnumTextRecord,
    &kListTextRecord,
    &kUserInfoRecord,
    &kSavePasswordRecord,
    &kMatchRecord,
    &kHandleBlobRecord,
    &kTwoWordsRecord,
    &kAcquireCredentialsWRecord,
    &kAcquireCredentialsARecord,
    &kHandleValueRecord,
    &kInitializeContextWRecord,
    &kInitializeContextARecord,
    &kAcceptContextRecord,
    &kContextTokenRecord,
    &kEnumeratePackagesRecord,
    &kAttributeTextRecord,
    &kAttributeBytesRecord,
    &kAttributeSizesRecord,
    &kMessageRecord,
    &kVerifySignatureRecord,
    &kDecryptMessageRecord,
    &kPackageInfoWRecord,
    &kPackageInfoARecord,
};
inline constexpr size_t kRecordKinds = sizeof(kAllRecords) / sizeof(kAllRecords[0]);
