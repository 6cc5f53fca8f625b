// Call records of the account calls; the entry functions send them with CallRecord.
#pragma once

#include "marshal.h"

// Operations 1, 9, 10: a user and what the call gives it (its information or a group).
struct TwoStringsCall {
  CallHeader header;
  CountedArg user;         // +8  WideText, in
  CountedArg infoOrGroup;  // +16 WideText, in
};
// Operations 3, 6, 7: one user or group name.
struct OneStringCall {
  CallHeader header;
  CountedArg name;  // +8 WideText, in
};
// Operations 2, 8: an index and a text buffer with its count.
struct EnumTextCall {
  CallHeader header;
  WordArg index;      // +8  Word
  CountedArg buffer;  // +12 WideText, inout
  RefArg count;       // +20 WordRef, inout
};
// Operations 11, 12: a group or user name and a text buffer with its count.
struct ListTextCall {
  CallHeader header;
  CountedArg name;    // +8  WideText, in
  CountedArg buffer;  // +16 WideText, inout
  RefArg count;       // +24 WordRef, inout
};
// Operation 4: a user, the information level and a byte buffer with its count.
struct UserInfoCall {
  CallHeader header;
  CountedArg user;    // +8  WideText, in
  WordArg level;      // +16 Word
  CountedArg buffer;  // +20 Bytes, inout
  RefArg count;       // +28 WordRef, inout
};
// Operation 5: the password-saving setting, sent unchanged.
struct SavePasswordCall {
  CallHeader header;
  WordArg setting;  // +8 Word
};
// Operations 14, 15: the service compares two names under the flags and the
// option and answers in result; the values mean what the service says.
struct MatchCall {
  CallHeader header;
  WordArg flags;          // +8  Word
  CountedArg firstName;   // +12 WideText, in
  CountedArg secondName;  // +20 WideText, in
  WordArg option;         // +28 Word
  RefArg result;          // +32 WordRef, inout
};
// Operation 13.
struct HandleBlobCall {
  CallHeader header;
  WordArg request;        // +8  Word
  CountedArg firstName;   // +12 WideText, in
  CountedArg secondName;  // +20 WideText, in
  CountedArg input;       // +28 Blob, in
  CountedArg output;      // +36 Blob, inout
  RefArg outputCount;     // +44 WordRef, inout
  WordArg finalValue;     // +48 Word
};
// Operations 16, 17 (Load, UnLoad): two values, sent unchanged.
struct TwoWordsCall {
  CallHeader header;
  WordArg firstValue;   // +8  Word
  WordArg secondValue;  // +12 Word
};

extern const RecordSpec kTwoStringsRecord;
extern const RecordSpec kOneStringRecord;
extern const RecordSpec kEnumTextRecord;
extern const RecordSpec kListTextRecord;
extern const RecordSpec kUserInfoRecord;
extern const RecordSpec kSavePasswordRecord;
extern const RecordSpec kMatchRecord;
extern const RecordSpec kHandleBlobRecord;
extern const RecordSpec kTwoWordsRecord;
