// The composite arguments: message buffer descriptors, package information
// records, package information arrays and authentication identities.
//
// Each has two forms that never mix. The call form (in the call record) holds
// the caller's native structures and pointers; the wire form (in the request
// buffer) holds 32-bit little-endian words and offsets, laid out as below on
// every host. Pointer fields that the wire copies "unchanged" (a descriptor's
// pBuffers, a buffer's pvBuffer, a record's Name and Comment) carry their low
// 32 bits; the service uses the offsets instead. The read-backs resolve the
// reply into the caller's native structures and never write into the wire.
#pragma once

#include "marshal.h"
#include "sspi_types.h"

// ------------------------------------------------------- wire sizes
#define WIRE_SECBUFFER_SIZE 12       // cbBuffer, BufferType, pvBuffer
#define WIRE_SECBUFFERDESC_SIZE 12   // ulVersion, cBuffers, pBuffers
#define WIRE_BUFFER_PAIR_SIZE 8      // offset of the content block, its length
#define WIRE_PACKAGE_RECORD_SIZE 20  // fCapabilities, wVersion, wRPCID, cbMaxToken, Name, Comment
#define BUFFER_DESC_SLOT_SIZE 28     // 7 words
#define PACKAGE_INFO_SLOT_SIZE 20    // 5 words

// --------------------------------------------- message buffer descriptors
struct BufferPair {
  void* data;    // the caller's pvBuffer
  DWORD length;  // its cbBuffer, or 0 when pvBuffer is null
};

// The call form of a BufferDesc argument: made before the call, freed after
// it, whatever the outcome. The three arrays are the shadow's own.
struct BufferDescShadow {
  PSecBufferDesc desc;  // the caller's descriptor (may be null)
  PSecBuffer pBuffers;  // its pBuffers, or null when desc is null
  DWORD cBuffers;       // its cBuffers, or 0 when desc or pBuffers is null
  DWORD count;          // entries in the arrays: cBuffers, or 0 when an array could not be allocated
  BufferPair* pairs;    // per buffer: data and length as sent
  PSecBuffer* origins;  // per buffer: the caller's SecBuffer
  DWORD* sizes;         // per buffer: the caller's cbBuffer at the time of the call
};

// Never fails: when an array cannot be allocated the shadow's count is 0
// (the descriptor then travels without contents).
void MakeBufferDescShadow(BufferDescShadow* shadow, PSecBufferDesc desc);
void FreeBufferDescShadow(BufferDescShadow* shadow);

// The wire slot (7 words): offset of the descriptor block (0: no descriptor,
// and the other words are 0 too), offset of the buffer array block,
// cBuffers, count, offset of the pair list block, 0, 0. Blocks, in order:
// the 12-byte descriptor (align 4), cBuffers x 12 bytes of buffers (align 4),
// each buffer's content (align 16), count x {offset, length} (align 4).
//
// Encoder: 0x800706F8 for a descriptor whose version is not 0, 8 when the
// temporary pair list cannot be allocated.
// Read-back, direction inout: copies each buffer's bytes (the full length
// it had at the call), its BufferType and cbBuffer, then the descriptor's
// version, into the caller's structures. 87 when the returned buffer count
// or a buffer's presence does not match what was sent; 0x800706F8 for a
// buffer that claims data but has none, claims more than it was sent with,
// or a block that lies outside the buffer. The caller's pvBuffer, pBuffers
// and cBuffers never change. Direction in: nothing comes back.
DWORD EncodeBufferDesc(BYTE* slot, MarshalWriter* writer, const void* shadow);
DWORD ReadBackBufferDesc(const void* shadow, MarshalWriter* writer, BYTE* slot, BYTE direction);
extern const CompositeKind kBufferDescKind;

// --------------------------------------------------- package information
#define PACKAGE_NAME_SIZE_W 12
#define PACKAGE_COMMENT_SIZE_W 46
#define PACKAGE_NAME_SIZE_A 11
#define PACKAGE_COMMENT_SIZE_A 45
// The blocks of AllocPackageInfoW / AllocPackageInfoA: the native record,
// then the name area, then the comment area (78 and 76 bytes with 32-bit
// pointers, 90 and 88 with 64-bit ones; see sspi_types.h).
#define PACKAGE_INFO_BLOCK_SIZE_W (sizeof(SecPkgInfoW) + PACKAGE_NAME_SIZE_W + PACKAGE_COMMENT_SIZE_W)
#define PACKAGE_INFO_BLOCK_SIZE_A (sizeof(SecPkgInfoA) + PACKAGE_NAME_SIZE_A + PACKAGE_COMMENT_SIZE_A)

// The call form of a PackageInfo argument (5 words).
struct PackageInfoArg {
  void* record;       // the caller's SecPkgInfoW or SecPkgInfoA
  void* name;         // its Name
  DWORD nameSize;     // the name area's size, 0 when Name is null
  void* comment;      // its Comment
  DWORD commentSize;  // the comment area's size, 0 when Comment is null
};
PackageInfoArg PackageInfoArgW(PSecPkgInfoW record);
PackageInfoArg PackageInfoArgA(PSecPkgInfoA record);

// Wire slot: offset of a 20-byte copy of the record (align 4; 0 and nothing
// else when the record is null), offset of the name block (align 1), name
// size, offset of the comment block (align 1), comment size. Read-back: the
// returned record must carry version 1 and a name and comment terminated
// inside their areas (0x800706F8 otherwise), of the sizes sent (87); then
// both areas and the four number fields are copied into the caller's
// record. Its Name and Comment stay as they are.
DWORD EncodePackageInfo(BYTE* slot, MarshalWriter* writer, const void* arg);
DWORD ReadBackPackageInfoW(const void* arg, MarshalWriter* writer, BYTE* slot, BYTE direction);
DWORD ReadBackPackageInfoA(const void* arg, MarshalWriter* writer, BYTE* slot, BYTE direction);
extern const CompositeKind kPackageInfoKindW;
extern const CompositeKind kPackageInfoKindA;

// One zero-filled block from the local heap with Name and Comment pointing
// to their areas; null when the heap is exhausted. Freed with LocalFree
// (FreeContextBuffer).
PSecPkgInfoW AllocPackageInfoW();
PSecPkgInfoA AllocPackageInfoA();

// ------------------------------------------------ package information arrays
// `block` (`size` bytes) as the service laid it out: `count` 20-byte wire
// records, then per record a 16-bit tag and, for tag 1, a UTF-16 name with
// its terminator, then the same for the comment, ending exactly at `size`.
// 0 or 0x800706F8. Where the native record is the wire record (32-bit
// pointers) the records' Name and Comment are set to the strings in place.
DWORD ValidatePackageInfoArray(DWORD count, DWORD size, BYTE* block);
// The validated block as the caller receives it: the block itself where the
// native record is the wire record; otherwise a new local-heap block of
// native records followed by the same strings, and `block` is freed.
// SEC_E_INSUFFICIENT_MEMORY (block left to the caller) when that cannot be
// allocated.
DWORD HandOverPackageArray(DWORD count, DWORD size, BYTE* block, PSecPkgInfoW* packages);

// ------------------------------------------------- authentication identity
// The identity fields of a credential request (+40 to +67 of its record).
struct AuthIdentityFields {
  CountedArg user;      // IdentityText
  CountedArg domain;    // IdentityText
  CountedArg password;  // IdentityText
  WordArg flags;        // the identity's Flags, unchanged
};
// Narrow identities (Flags bit 0) travel with stored length + 1 bytes, wide
// ones with (stored length + 1) x 2; a null string with pointer and length
// 0. A length that does not fit in 32 bits saturates, so that the sizing
// pass fails. Always 0.
DWORD FlattenAuthIdentity(const void* identity, AuthIdentityFields* fields);
