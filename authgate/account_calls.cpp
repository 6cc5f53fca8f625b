// The seventeen account exports: each counts its strings, fills one call
// record and hands it to the record's call routine.
#include "account_calls.h"

#include "authgate.h"

// ------------------------------------------------------------- records

namespace {

// The number in a row is the field's byte position in the record. The first field starts at 8;
// texts, byte buffers and blobs take 8 bytes, words and word references take 4. Inserting or
// resizing a field therefore moves every later position and the record size given further down.
const FieldSpec kTwoStringsFields[] = {
    FIELD(KIND_WIDE_TEXT, DIR_IN, 8, TwoStringsCall, user),
    FIELD(KIND_WIDE_TEXT, DIR_IN, 16, TwoStringsCall, infoOrGroup),
};
const FieldSpec kOneStringFields[] = {
    FIELD(KIND_WIDE_TEXT, DIR_IN, 8, OneStringCall, name),
};
// The text is DIR_INOUT here, unlike the names the caller passes in, and so is the count that
// belongs to it.
const FieldSpec kEnumTextFields[] = {
    FIELD(KIND_WORD, DIR_IN, 8, EnumTextCall, index),
    FIELD(KIND_WIDE_TEXT, DIR_INOUT, 12, EnumTextCall, buffer),
    FIELD(KIND_WORD_REF, DIR_INOUT, 20, EnumTextCall, count),
};
const FieldSpec kListTextFields[] = {
    FIELD(KIND_WIDE_TEXT, DIR_IN, 8, ListTextCall, name),
    FIELD(KIND_WIDE_TEXT, DIR_INOUT, 16, ListTextCall, buffer),
    FIELD(KIND_WORD_REF, DIR_INOUT, 24, ListTextCall, count),
};
// Same pattern as the list record, with a level word in between and a buffer of plain bytes
// instead of text.
const FieldSpec kUserInfoFields[] = {
    FIELD(KIND_WIDE_TEXT, DIR_IN, 8, UserInfoCall, user),
    FIELD(KIND_WORD, DIR_IN, 16, UserInfoCall, level),
    FIELD(KIND_BYTES, DIR_INOUT, 20, UserInfoCall, buffer),
    FIELD(KIND_WORD_REF, DIR_INOUT, 28, UserInfoCall, count),
};
const FieldSpec kSavePasswordFields[] = {
    FIELD(KIND_WORD, DIR_IN, 8, SavePasswordCall, setting),
};
// The word at 8 pushes the two texts to 12 and 20, so they are not aligned to 8 bytes.
const FieldSpec kMatchFields[] = {
    FIELD(KIND_WORD, DIR_IN, 8, MatchCall, flags),
    FIELD(KIND_WIDE_TEXT, DIR_IN, 12, MatchCall, firstName),
    FIELD(KIND_WIDE_TEXT, DIR_IN, 20, MatchCall, secondName),
    FIELD(KIND_WORD, DIR_IN, 28, MatchCall, option),
    FIELD(KIND_WORD_REF, DIR_INOUT, 32, MatchCall, result),
};
// The positions run 8, 12, 20, 28, 36, 44, 48, and the last word ends at 52. The input blob has no
// count field of its own, while the output blob is followed by a reference to the caller's count.
const FieldSpec kHandleBlobFields[] = {
    FIELD(KIND_WORD, DIR_IN, 8, HandleBlobCall, request),
    FIELD(KIND_WIDE_TEXT, DIR_IN, 12, HandleBlobCall, firstName),
    FIELD(KIND_WIDE_TEXT, DIR_IN, 20, HandleBlobCall, secondName),
    FIELD(KIND_BLOB, DIR_IN, 28, HandleBlobCall, input),
    FIELD(KIND_BLOB, DIR_INOUT, 36, HandleBlobCall, output),
    FIELD(KIND_WORD_REF, DIR_INOUT, 44, HandleBlobCall, outputCount),
    FIELD(KIND_WORD, DIR_IN, 48, HandleBlobCall, finalValue),
};
const FieldSpec kTwoWordsFields[] = {
    FIELD(KIND_WORD, DIR_IN, 8, TwoWordsCall, firstValue),
    FIELD(KIND_WORD, DIR_IN, 12, TwoWordsCall, secondValue),
};

}  // namespace

// The first number is the record size, which equals the end of its last field: here the second
// text starts at 16 and takes 8, giving 24. It must be changed together with the field table.
const RecordSpec kTwoStringsRecord = {24, FIELDS_OF(kTwoStringsFields)};
const RecordSpec kOneStringRecord = {16, FIELDS_OF(kOneStringFields)};
const RecordSpec kEnumTextRecord = {24, FIELDS_OF(kEnumTextFields)};
const RecordSpec kListTextRecord = {28, FIELDS_OF(kListTextFields)};
const RecordSpec kUserInfoRecord = {32, FIELDS_OF(kUserInfoFields)};
const RecordSpec kSavePasswordRecord = {12, FIELDS_OF(kSavePasswordFields)};
const RecordSpec kMatchRecord = {36, FIELDS_OF(kMatchFields)};
const RecordSpec kHandleBlobRecord = {52, FIELDS_OF(kHandleBlobFields)};
const RecordSpec kTwoWordsRecord = {16, FIELDS_OF(kTwoWordsFields)};

// ------------------------------------------------------------- exports

namespace {

// Status 0 means success and becomes TRUE. Any other status collapses to FALSE, so the caller does
// not get its value from the return.
BOOL AsBool(DWORD status) { return status == 0 ? TRUE : FALSE; }

// The senders share one order: fill the arguments, let BeginCall prepare the header, then pass the
// record on. CallRecord reads the channel from that header, so it must not run before BeginCall
// has returned 0; a non-zero status is returned at once and the record is not sent.
DWORD SendTwoStrings(WORD operation, LPCWSTR user, LPCWSTR infoOrGroup) {
  TwoStringsCall call;
  // The record is a local variable and lives until CallRecord returns.
  call.user = WideTextArg(user);
  call.infoOrGroup = WideTextArg(infoOrGroup);
  DWORD status = BeginCall(&call.header, operation);
  return status != 0 ? status : CallRecord(&kTwoStringsRecord, call.header.channel, &call);
}

// Serves deleting a user as well as adding and removing a group; the operation alone tells them
// apart.
DWORD SendOneString(WORD operation, LPCWSTR name) {
  OneStringCall call;
  call.name = WideTextArg(name);
  DWORD status = BeginCall(&call.header, operation);
  return status != 0 ? status : CallRecord(&kOneStringRecord, call.header.channel, &call);
}

DWORD SendEnumText(WORD operation, DWORD index, LPWSTR buffer, LPDWORD count) {
  EnumTextCall call;
  call.index.value = index;
  // The caller's count is used twice: here it goes with the buffer to describe the output
  // argument, and below its address is stored as a field of its own.
  call.buffer = OutBufferArg(buffer, count);
  call.count.ptr = count;
  DWORD status = BeginCall(&call.header, operation);
  return status != 0 ? status : CallRecord(&kEnumTextRecord, call.header.channel, &call);
}

// The name is the key of the lookup: a group when users are listed, a user when groups are listed.
DWORD SendListText(WORD operation, LPCWSTR name, LPWSTR buffer, LPDWORD count) {
  ListTextCall call;
  call.name = WideTextArg(name);
  call.buffer = OutBufferArg(buffer, count);
  call.count.ptr = count;
  DWORD status = BeginCall(&call.header, operation);
  return status != 0 ? status : CallRecord(&kListTextRecord, call.header.channel, &call);
}

// The two names and the option go in by value of the call, while the result is reached through the
// caller's pointer.
DWORD SendMatch(WORD operation, DWORD flags, LPCWSTR firstName, LPCWSTR secondName, DWORD option, LPDWORD result) {
  MatchCall call;
  call.flags.value = flags;
  call.firstName = WideTextArg(firstName);
  call.secondName = WideTextArg(secondName);
  call.option.value = option;
  call.result.ptr = result;
  DWORD status = BeginCall(&call.header, operation);
  return status != 0 ? status : CallRecord(&kMatchRecord, call.header.channel, &call);
}

// Nothing here points to caller memory, so the two words are the whole request.
DWORD SendTwoWords(WORD operation, DWORD firstValue, DWORD secondValue) {
  TwoWordsCall call;
  call.firstValue.value = firstValue;
  call.secondValue.value = secondValue;
  DWORD status = BeginCall(&call.header, operation);
  return status != 0 ? status : CallRecord(&kTwoWordsRecord, call.header.channel, &call);
}

}  // namespace

extern "C" {

// The info text travels in the field that carries the group name for the membership calls.
BOOL NTLMSetUserInfo(LPCWSTR pszUser, LPCWSTR pszInfo) {
  return AsBool(SendTwoStrings(OP_NTLM_SET_USER_INFO, pszUser, pszInfo));
}

BOOL NTLMEnumUser(DWORD dwIndex, LPWSTR pszUser, LPDWORD pcchUser) {
  return AsBool(SendEnumText(OP_NTLM_ENUM_USER, dwIndex, pszUser, pcchUser));
}

BOOL NTLMDeleteUser(LPCWSTR pszUser) { return AsBool(SendOneString(OP_NTLM_DELETE_USER, pszUser)); }

// This is the one export that uses this record, so it fills it here instead of through a shared
// sender, keeping the same order of steps.
BOOL NTLMGetUserInfo(LPCWSTR pszUser, DWORD dwLevel, LPBYTE pbInfo, LPDWORD pcbInfo) {
  UserInfoCall call;
  call.user = WideTextArg(pszUser);
  call.level.value = dwLevel;
  call.buffer = OutBufferArg(pbInfo, pcbInfo);  // length in bytes
  call.count.ptr = pcbInfo;
  DWORD status = BeginCall(&call.header, OP_NTLM_GET_USER_INFO);
  return AsBool(status != 0 ? status : CallRecord(&kUserInfoRecord, call.header.channel, &call));
}

// A single word is the entire argument, which makes this the smallest record at 12 bytes.
BOOL NTLMSavePassword(DWORD dwValue) {
  SavePasswordCall call;
  call.setting.value = dwValue;
  DWORD status = BeginCall(&call.header, OP_NTLM_SAVE_PASSWORD);
  return AsBool(status != 0 ? status : CallRecord(&kSavePasswordRecord, call.header.channel, &call));
}

BOOL NTLMAddGroup(LPCWSTR pszGroup) { return AsBool(SendOneString(OP_NTLM_ADD_GROUP, pszGroup)); }

BOOL NTLMRemoveGroup(LPCWSTR pszGroup) { return AsBool(SendOneString(OP_NTLM_REMOVE_GROUP, pszGroup)); }

BOOL NTLMEnumGroups(DWORD dwIndex, LPWSTR pszGroup, LPDWORD pcchGroup) {
  return AsBool(SendEnumText(OP_NTLM_ENUM_GROUPS, dwIndex, pszGroup, pcchGroup));
}

// User first, then group, as in the removal below; swapping them would still compile, since both
// are plain strings.
BOOL NTLMAddUserToGroup(LPCWSTR pszUser, LPCWSTR pszGroup) {
  return AsBool(SendTwoStrings(OP_NTLM_ADD_USER_TO_GROUP, pszUser, pszGroup));
}

BOOL NTLMRemoveUserFromGroup(LPCWSTR pszUser, LPCWSTR pszGroup) {
  return AsBool(SendTwoStrings(OP_NTLM_REMOVE_USER_FROM_GROUP, pszUser, pszGroup));
}

BOOL NTLMGetUserList(LPCWSTR pszGroup, LPWSTR pszList, LPDWORD pcchList) {
  return AsBool(SendListText(OP_NTLM_GET_USER_LIST, pszGroup, pszList, pcchList));
}

BOOL NTLMGetGroupList(LPCWSTR pszUser, LPWSTR pszList, LPDWORD pcchList) {
  return AsBool(SendListText(OP_NTLM_GET_GROUP_LIST, pszUser, pszList, pcchList));
}

// Returns the raw status, so 0 is success here. That is the reverse of the BOOL exports above,
// where 0 is failure, and a caller must not test the two kinds alike.
DWORD MatchTarget(DWORD dwFlags, LPCWSTR pszFirst, LPCWSTR pszSecond, DWORD dwValue, LPDWORD pdwResult) {
  return SendMatch(OP_MATCH_TARGET, dwFlags, pszFirst, pszSecond, dwValue, pdwResult);
}

DWORD MatchUser(DWORD dwFlags, LPCWSTR pszFirst, LPCWSTR pszSecond, DWORD dwValue, LPDWORD pdwResult) {
  return SendMatch(OP_MATCH_USER, dwFlags, pszFirst, pszSecond, dwValue, pdwResult);
}

// Takes both kinds of blob: the input has its length passed by value, the output has its length
// behind a pointer.
DWORD HandleBlob(DWORD dwValue, LPCWSTR pszFirst, LPCWSTR pszSecond, const BYTE* pbIn, DWORD cbIn, LPBYTE pbOut,
                 LPDWORD pcbOut, DWORD dwLast) {
  HandleBlobCall call;
  call.request.value = dwValue;
  call.firstName = WideTextArg(pszFirst);
  call.secondName = WideTextArg(pszSecond);
  call.input.ptr = pbIn;
  // A null input gets length 0 whatever cbIn says, so a null pointer is not paired with a non-zero
  // length.
  call.input.length = pbIn ? cbIn : 0;
  call.output = OutBufferArg(pbOut, pcbOut);
  call.outputCount.ptr = pcbOut;
  call.finalValue.value = dwLast;
  DWORD status = BeginCall(&call.header, OP_HANDLE_BLOB);
  // As with the match calls, the status goes back unchanged instead of through AsBool.
  return status != 0 ? status : CallRecord(&kHandleBlobRecord, call.header.channel, &call);
}

// Differs from UnLoad in the operation code alone; both words are passed on unchecked and the raw
// status is returned.
DWORD Load(DWORD dwFirst, DWORD dwSecond) { return SendTwoWords(OP_LOAD, dwFirst, dwSecond); }

DWORD UnLoad(DWORD dwFirst, DWORD dwSecond) { return SendTwoWords(OP_UNLOAD, dwFirst, dwSecond); }

}  // extern "C"
