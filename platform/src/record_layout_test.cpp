// The platform's records as the device's 32-bit ARM code sees them, and as a
// 64-bit host sees them: fixed-width fields everywhere, the 64-bit fields
// aligned to 8 (ARM EABI does so too), and only the pointer-sized fields
// growing with the pointer. The arm preset runs this with 32-bit pointers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "ceplatform.h"

namespace {

constexpr bool kPointers32 = sizeof(void*) == 4;
// Both widths are written out because a record grows by padding as well as by its pointers, so
// neither size follows from a simple factor.
constexpr size_t ByWidth(size_t with32, size_t with64) { return kPointers32 ? with32 : with64; }

// One row of a table: `what` is printed on a mismatch, so that a failure inside the shared loop
// names its type or field.
struct Layout {
  const char* what;
  size_t actual;
  size_t expected;
};

TEST(RecordLayoutTest, FixedWidthTypesAndPointerSizedOnes) {
  // LONG and ULONG are the rows at risk on a 64-bit Unix host, where a plain long has 8 bytes. The
  // alignment row matters for records that hold a 64-bit field, since it decides where padding
  // goes.
  const Layout cases[] = {
      {"BYTE", sizeof(BYTE), 1},
      {"WORD", sizeof(WORD), 2},
      {"WCHAR", sizeof(WCHAR), 2},
      {"DWORD", sizeof(DWORD), 4},
      {"LONG", sizeof(LONG), 4},
      {"ULONG", sizeof(ULONG), 4},
      {"UINT", sizeof(UINT), 4},
      {"BOOL", sizeof(BOOL), 4},
      {"HRESULT", sizeof(HRESULT), 4},
      {"LONGLONG", sizeof(LONGLONG), 8},
      {"ULONGLONG", sizeof(ULONGLONG), 8},
      {"alignof(ULONGLONG)", alignof(ULONGLONG), 8},
      {"HANDLE", sizeof(HANDLE), ByWidth(4, 8)},
      {"ULONG_PTR", sizeof(ULONG_PTR), sizeof(void*)},
      {"LONG_PTR", sizeof(LONG_PTR), sizeof(void*)},
      {"SIZE_T", sizeof(SIZE_T), sizeof(void*)},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each wrong row.
  for (const Layout& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(RecordLayoutTest, RecordsMatchThePlatformsLayouts) {
  // Offsets are checked beside sizes because two swapped fields can leave the size unchanged. In
  // PARTINFO the volume name starts at 132 and takes 128 bytes, so it ends at 260 and the sector
  // count moves up to 264. bPartType at 292 is followed by padding up to 296, a multiple of 8.
  // With 64-bit pointers, SECURITY_ATTRIBUTES pads its first DWORD to 8 and its end from 20 to 24.
  // STARTUPINFOW.lpReserved2 moves from 52 to 72, as the pointer needs an offset that is a
  // multiple of 8.
  const Layout cases[] = {
      {"FILETIME", sizeof(FILETIME), 8},
      {"SYSTEMTIME", sizeof(SYSTEMTIME), 16},
      {"SYSTEMTIME.wMilliseconds", offsetof(SYSTEMTIME, wMilliseconds), 14},
      {"LARGE_INTEGER", sizeof(LARGE_INTEGER), 8},
      {"LARGE_INTEGER.HighPart", offsetof(LARGE_INTEGER, u.HighPart), 4},
      {"ULARGE_INTEGER", sizeof(ULARGE_INTEGER), 8},

      {"WIN32_FIND_DATAW", sizeof(WIN32_FIND_DATAW), 560},
      {"WIN32_FIND_DATAW.ftLastWriteTime", offsetof(WIN32_FIND_DATAW, ftLastWriteTime), 20},
      {"WIN32_FIND_DATAW.nFileSizeHigh", offsetof(WIN32_FIND_DATAW, nFileSizeHigh), 28},
      {"WIN32_FIND_DATAW.nFileSizeLow", offsetof(WIN32_FIND_DATAW, nFileSizeLow), 32},
      {"WIN32_FIND_DATAW.dwOID", offsetof(WIN32_FIND_DATAW, dwOID), 36},
      {"WIN32_FIND_DATAW.cFileName", offsetof(WIN32_FIND_DATAW, cFileName), 40},

      // The sector count follows 4 bytes of padding, on the device as here.
      {"PARTINFO", sizeof(PARTINFO), 296},
      {"PARTINFO.szPartitionName", offsetof(PARTINFO, szPartitionName), 4},
      {"PARTINFO.szFileSys", offsetof(PARTINFO, szFileSys), 68},
      {"PARTINFO.szVolumeName", offsetof(PARTINFO, szVolumeName), 132},
      {"PARTINFO.snNumSectors", offsetof(PARTINFO, snNumSectors), 264},
      {"PARTINFO.ftCreated", offsetof(PARTINFO, ftCreated), 272},
      {"PARTINFO.ftLastModified", offsetof(PARTINFO, ftLastModified), 280},
      {"PARTINFO.dwAttributes", offsetof(PARTINFO, dwAttributes), 288},
      {"PARTINFO.bPartType", offsetof(PARTINFO, bPartType), 292},

      {"SECURITY_ATTRIBUTES", sizeof(SECURITY_ATTRIBUTES), ByWidth(12, 24)},
      {"SECURITY_ATTRIBUTES.bInheritHandle", offsetof(SECURITY_ATTRIBUTES, bInheritHandle), ByWidth(8, 16)},
      {"PROCESS_INFORMATION", sizeof(PROCESS_INFORMATION), ByWidth(16, 24)},
      {"PROCESS_INFORMATION.dwProcessId", offsetof(PROCESS_INFORMATION, dwProcessId), ByWidth(8, 16)},
      {"STARTUPINFOW", sizeof(STARTUPINFOW), ByWidth(68, 104)},
      {"STARTUPINFOW.dwX", offsetof(STARTUPINFOW, dwX), ByWidth(16, 32)},
      {"STARTUPINFOW.wShowWindow", offsetof(STARTUPINFOW, wShowWindow), ByWidth(48, 64)},
      {"STARTUPINFOW.lpReserved2", offsetof(STARTUPINFOW, lpReserved2), ByWidth(52, 72)},
      {"STARTUPINFOW.hStdError", offsetof(STARTUPINFOW, hStdError), ByWidth(64, 96)},
  };
  for (const Layout& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

}  // namespace
