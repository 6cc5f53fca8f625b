// Call records of the account calls and their four operations each.
#pragma once

#include "marshal.h"

// Operations 1, 9, 10: two wide strings.
struct TwoStringsCall {
  CallHeader header;
  CountedArg first;   // +8  WideText, in
  CountedArg second;  // +16 WideText, in
};
// Operations 3, 6, 7: one wide string.
struct OneStringCall {
  CallHeader header;
  CountedArg text;  // +8 WideText, in
};
// Operations 2, 8: an index and a text buffer with its count.
struct EnumTextCall {
  CallHeader header;
  WordArg index;      // +8  Word
  CountedArg buffer;  // +12 WideText, inout
  RefArg count;       // +20 WordRef, inout
};
// Operations 11, 12: a string and a text buffer with its count.
struct ListTextCall {
  CallHeader header;
  CountedArg text;    // +8  WideText, in
  CountedArg buffer;  // +16 WideText, inout
  RefArg count;       // +24 WordRef, inout
};
// Operation 4: a string, a value and a byte buffer with its count.
struct UserInfoCall {
  CallHeader header;
  CountedArg text;    // +8  WideText, in
  WordArg value;      // +16 Word
  CountedArg buffer;  // +20 Bytes, inout
  RefArg count;       // +28 WordRef, inout
};
// Operation 5: one value.
struct OneWordCall {
  CallHeader header;
  WordArg value;  // +8 Word
};
// Operations 14, 15.
struct MatchCall {
  CallHeader header;
  WordArg first;     // +8  Word
  CountedArg text1;  // +12 WideText, in
  CountedArg text2;  // +20 WideText, in
  WordArg second;    // +28 Word
  RefArg result;     // +32 WordRef, inout
};
// Operation 13.
struct HandleBlobCall {
  CallHeader header;
  WordArg first;       // +8  Word
  CountedArg text1;    // +12 WideText, in
  CountedArg text2;    // +20 WideText, in
  CountedArg input;    // +28 Blob, in
  CountedArg output;   // +36 Blob, inout
  RefArg outputCount;  // +44 WordRef, inout
  WordArg last;        // +48 Word
};
// Operations 16, 17: two values.
struct TwoWordsCall {
  CallHeader header;
  WordArg first;   // +8  Word
  WordArg second;  // +12 Word
};

extern const RecordSpec kTwoStringsRecord;
extern const RecordSpec kOneStringRecord;
extern const RecordSpec kEnumTextRecord;
extern const RecordSpec kListTextRecord;
extern const RecordSpec kUserInfoRecord;
extern const RecordSpec kOneWordRecord;
extern const RecordSpec kMatchRecord;
extern const RecordSpec kHandleBlobRecord;
extern const RecordSpec kTwoWordsRecord;

DECLARE_RECORD_OPERATIONS(TwoStrings, TwoStringsCall)
DECLARE_RECORD_OPERATIONS(OneString, OneStringCall)
DECLARE_RECORD_OPERATIONS(EnumText, EnumTextCall)
DECLARE_RECORD_OPERATIONS(ListText, ListTextCall)
DECLARE_RECORD_OPERATIONS(UserInfo, UserInfoCall)
DECLARE_RECORD_OPERATIONS(OneWord, OneWordCall)
DECLARE_RECORD_OPERATIONS(Match, MatchCall)
DECLARE_RECORD_OPERATIONS(HandleBlob, HandleBlobCall)
DECLARE_RECORD_OPERATIONS(TwoWords, TwoWordsCall)
