#include <gtest/gtest.h>

#include <cstring>

#include "ceplatform.h"
#include "host/host_platform.h"
#include "leak_check.h"

namespace {

class StorageTest : public ::testing::Test {
 protected:
  // Reset on both sides: a test neither inherits settings from an earlier one nor leaves its own
  // behind.
  void SetUp() override { host::ResetPlatform(); }
  void TearDown() override { host::ResetPlatform(); }

  // A record full of garbage, as a caller's stack would hold it.
  static PARTINFO DirtyRecord(DWORD cbSize = sizeof(PARTINFO)) {
    // Each byte becomes 0xCD, so a field the platform forgets to clear shows up as non-zero. Only
    // cbSize gets a meaningful value, since the calls check it before they write.
    PARTINFO info;
    std::memset(&info, 0xCD, sizeof info);
    info.cbSize = cbSize;
    return info;
  }
};

TEST_F(StorageTest, OnlyAPresentDsk1StoreOpens) {
  struct Case {
    bool present;
    LPCWSTR name;
    bool opens;
    // Read only in rows where opens is false.
    DWORD error;
  };
  const Case cases[] = {
      {true, u"DSK1:", true, 0},
      {true, u"dsk1:", true, 0},
      {false, u"DSK1:", false, ERROR_FILE_NOT_FOUND},
      {true, u"DSK2:", false, ERROR_FILE_NOT_FOUND},
      {true, u"DSK1", false, ERROR_FILE_NOT_FOUND},
      {true, nullptr, false, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // The null row needs its own label, because a null pointer cannot be turned into a string.
    SCOPED_TRACE(c.name ? host::ToUtf8(c.name) : "null");
    host::SetStore(c.present, {{u"Part00", u"BINFS", 0x55C0}});
    SetLastError(0);
    HANDLE store = OpenStore(c.name);
    if (c.opens) {
      ASSERT_NE(store, INVALID_HANDLE_VALUE);
      EXPECT_EQ(CloseHandle(store), TRUE);
    } else {
      EXPECT_EQ(store, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST_F(StorageTest, AfterAResetThereIsNoStore) {
  // A store is set up first, so the failed open below can only come from the reset.
  host::SetStore(true, {});
  host::ResetPlatform();
  EXPECT_EQ(OpenStore(u"DSK1:"), INVALID_HANDLE_VALUE);
}

TEST_F(StorageTest, PartitionRecordsCarryNameFileSystemAndSizeAndNothingElse) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  host::SetStore(true, {{u"Part00", u"BINFS", 0x55C0}, {u"Part01", u"FATFS", 0x1234567890ull}});
  HANDLE store = OpenStore(u"DSK1:");
  ASSERT_NE(store, INVALID_HANDLE_VALUE);

  PARTINFO info = DirtyRecord();
  HANDLE search = FindFirstPartition(store, &info);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(info.cbSize, sizeof(PARTINFO));
  EXPECT_EQ(std::u16string(info.szPartitionName), u"Part00");
  EXPECT_EQ(std::u16string(info.szFileSys), u"BINFS");
  EXPECT_EQ(info.snNumSectors, 0x55C0u);
  // Everything else is zero, also the tails of the name fields.
  PARTINFO zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(info.szVolumeName, zero.szVolumeName, sizeof zero.szVolumeName), 0);
  EXPECT_EQ(info.szPartitionName[PARTITIONNAMESIZE - 1], 0);
  EXPECT_EQ(info.ftCreated.dwLowDateTime | info.ftCreated.dwHighDateTime, 0u);
  EXPECT_EQ(info.ftLastModified.dwLowDateTime | info.ftLastModified.dwHighDateTime, 0u);
  EXPECT_EQ(info.dwAttributes, 0u);
  EXPECT_EQ(info.bPartType, 0);

  info = DirtyRecord();
  EXPECT_EQ(FindNextPartition(search, &info), TRUE);
  EXPECT_EQ(std::u16string(info.szPartitionName), u"Part01");
  EXPECT_EQ(std::u16string(info.szFileSys), u"FATFS");
  EXPECT_EQ(info.snNumSectors, 0x1234567890ull);

  SetLastError(0);
  EXPECT_EQ(FindNextPartition(search, &info), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));

  EXPECT_EQ(FindClosePartition(search), TRUE);
  SetLastError(0);
  EXPECT_EQ(FindClosePartition(search), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CloseHandle(store), TRUE);
}

TEST_F(StorageTest, EmptyPartitionList) {
  host::SetStore(true, {});
  // Having no partitions is not the same as having no store: the open succeeds and only the search
  // reports that there is nothing.
  HANDLE store = OpenStore(u"DSK1:");
  ASSERT_NE(store, INVALID_HANDLE_VALUE);
  PARTINFO info = DirtyRecord();
  SetLastError(0);
  EXPECT_EQ(FindFirstPartition(store, &info), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(store);
}

TEST_F(StorageTest, RecordSizeMustBeTheRecordsOwn) {
  host::SetStore(true, {{u"Part00", u"BINFS", 0x55C0}, {u"Part01", u"FATFS", 1}});
  HANDLE store = OpenStore(u"DSK1:");
  // The size must match exactly: nothing, one byte short (295), four bytes over (300) and the
  // largest DWORD are all refused.
  const DWORD wrongSizes[] = {0, sizeof(PARTINFO) - 1, sizeof(PARTINFO) + 4, 0xFFFFFFFFu};
  for (DWORD size : wrongSizes) {
    PARTINFO info = DirtyRecord(size);
    SetLastError(0);
    EXPECT_EQ(FindFirstPartition(store, &info), INVALID_HANDLE_VALUE) << size;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << size;
  }
  SetLastError(0);
  EXPECT_EQ(FindFirstPartition(store, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  PARTINFO info = DirtyRecord();
  HANDLE search = FindFirstPartition(store, &info);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // A size of 288 is refused before the search moves on, so its position must still be at the
  // second partition.
  info = DirtyRecord(sizeof(PARTINFO) - 8);
  SetLastError(0);
  EXPECT_EQ(FindNextPartition(search, &info), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The refused call did not use up the second partition.
  info = DirtyRecord();
  EXPECT_EQ(FindNextPartition(search, &info), TRUE);
  EXPECT_EQ(std::u16string(info.szPartitionName), u"Part01");
  FindClosePartition(search);
  CloseHandle(store);
}

TEST_F(StorageTest, WrongHandles) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  host::SetStore(true, {{u"Part00", u"BINFS", 0x55C0}});
  HANDLE store = OpenStore(u"DSK1:");
  PARTINFO info = DirtyRecord();
  HANDLE search = FindFirstPartition(store, &info);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);

  SetLastError(0);
  EXPECT_EQ(FindFirstPartition(search, &info), INVALID_HANDLE_VALUE);  // a search is no store
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(FindFirstPartition(INVALID_HANDLE_VALUE, &info), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(FindNextPartition(store, &info), FALSE);  // a store is no search
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(FindClosePartition(store), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  FindClosePartition(search);
  CloseHandle(store);
}

TEST_F(StorageTest, ASearchKeepsItsListWhenTheStoreIsClosedOrChanged) {
  host::SetStore(true, {{u"Part00", u"BINFS", 10}, {u"Part01", u"FATFS", 20}});
  HANDLE store = OpenStore(u"DSK1:");
  PARTINFO info = DirtyRecord();
  HANDLE search = FindFirstPartition(store, &info);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // Both sources of the list go away in mid-search: first the store handle, then the setting
  // itself. The 20 sectors read below can then only come from the list the search holds.
  CloseHandle(store);
  host::SetStore(false, {});
  info = DirtyRecord();
  EXPECT_EQ(FindNextPartition(search, &info), TRUE);
  EXPECT_EQ(info.snNumSectors, 20u);
  FindClosePartition(search);
}

TEST_F(StorageTest, NamesTooLongForTheirFieldsAreCutAndTerminated) {
  // Both names are longer than their 32-unit fields, so 31 characters of each should remain.
  std::u16string longName(40, u'p'), longFs(40, u'f');
  host::SetStore(true, {{longName, longFs, 1}});
  HANDLE store = OpenStore(u"DSK1:");
  PARTINFO info = DirtyRecord();
  HANDLE search = FindFirstPartition(store, &info);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(info.szPartitionName), longName.substr(0, PARTITIONNAMESIZE - 1));
  EXPECT_EQ(std::u16string(info.szFileSys), longFs.substr(0, FILESYSNAMESIZE - 1));
  // The volume name directly follows the file system name in the record, so an overlong name that
  // spilled over would show up here.
  EXPECT_EQ(std::u16string(info.szVolumeName), u"");
  FindClosePartition(search);
  CloseHandle(store);
}

}  // namespace
