/*
 * Checks CopyFileExW from end to end: how it splits a file into chunks, which notifications it
 * sends, how it obeys the routine's answers and the cancel flag, and which errors it leaves. The
 * fixture's SetUp writes a patterned source before each test, and Copy passes a Recorder as the
 * routine's data. Recorder logs every notification and replies from its script, so a test fixes
 * the script first, copies, and then compares the log. Results are read from the host folder, not
 * through the file functions being tested.
 */
#include "fs_test_util.h"
#include "host/host_platform.h"

namespace {

using fstest::W;

constexpr uint64_t kChunk = 64 * 1024;

struct Call {
  uint64_t total, transferred, streamSize, streamTransferred;
  DWORD stream, reason;
  bool handlesValid;
  // Compares every field, handlesValid included, so one EXPECT_EQ on the vectors checks the whole
  // sequence of notifications.
  bool operator==(const Call&) const = default;
};

// Records every notification and answers from a script (continue after it).
struct Recorder {
  std::vector<Call> calls;
  // The answer at index i goes to call i + 1; index 0 belongs to the stream switch, index 1 to the
  // first chunk.
  std::vector<DWORD> answers;
  BOOL* cancelFlag = nullptr;
  size_t cancelAtCall = 0;  // 1-based; 0: never
  uint64_t sourceSizeSeen = 0;

  // Runs inside the copy. GetFileSize on both handles shows that they are open and usable at that
  // moment, which the stored handle values could not show afterwards.
  static DWORD CALLBACK Routine(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER streamSize,
                                LARGE_INTEGER streamTransferred, DWORD stream, DWORD reason, HANDLE src, HANDLE dst,
                                LPVOID data) {
    auto* self = static_cast<Recorder*>(data);
    DWORD high = 0;
    DWORD low = GetFileSize(src, &high);
    self->sourceSizeSeen = (static_cast<uint64_t>(high) << 32) | low;
    bool valid = low != INVALID_FILE_SIZE && GetFileSize(dst, nullptr) != INVALID_FILE_SIZE;
    self->calls.push_back({static_cast<uint64_t>(total.QuadPart), static_cast<uint64_t>(transferred.QuadPart),
                           static_cast<uint64_t>(streamSize.QuadPart),
                           static_cast<uint64_t>(streamTransferred.QuadPart), stream, reason, valid});
    // The call is already stored, so size() is its 1-based number, and the flag is set before the
    // routine answers.
    if (self->cancelFlag && self->calls.size() == self->cancelAtCall) *self->cancelFlag = TRUE;
    size_t i = self->calls.size() - 1;
    return i < self->answers.size() ? self->answers[i] : PROGRESS_CONTINUE;
  }
};

class CopyFileTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // Gives 153600 bytes, which is two full chunks of 65536 and a last one of 22528. i * 7 alone
    // repeats every 256 bytes and would make the full chunks identical; i / 251 is 261 at the
    // start of the second chunk, so swapped or repeated chunks show.
    for (size_t i = 0; i < 150 * 1024; ++i) data_ += static_cast<char>(i * 7 + i / 251);
    MakeFile("src/big.bin", data_);
    MakeFolder("dst");
  }
  BOOL Copy(const char16_t* from, const char16_t* to, Recorder* rec = nullptr, BOOL* cancel = nullptr,
            DWORD flags = 0) {
    // Without a recorder no routine is passed either, since Routine uses its data pointer
    // unchecked.
    return CopyFileExW(from, to, rec ? &Recorder::Routine : nullptr, rec, cancel, flags);
  }
  std::string Content(const std::string& p) { return testsupport::ReadFileBytes(HostPath(p)); }
  bool Exists(const std::string& p) { return std::filesystem::exists(HostPath(p)); }

  std::string data_;
};

Call Switch(uint64_t total) { return {total, 0, total, 0, 1, CALLBACK_STREAM_SWITCH, true}; }
// The file has one stream, so the stream's figures equal the file's.
Call Chunk(uint64_t total, uint64_t done) { return {total, done, total, done, 1, CALLBACK_CHUNK_FINISHED, true}; }

TEST_F(CopyFileTest, CopiesInChunksAndNotifiesBeforeTheFirstByteAndAfterEveryChunk) {
  Recorder rec;
  int writes = 0;
  host::SetFileWriteHook([&] { ++writes; });
  ASSERT_TRUE(Copy(u"\\SRC\\big.bin", u"\\dst\\copy.bin", &rec, nullptr, COPY_FILE_RESTARTABLE));
  const uint64_t total = data_.size();
  EXPECT_EQ(rec.calls,
            (std::vector<Call>{Switch(total), Chunk(total, kChunk), Chunk(total, 2 * kChunk), Chunk(total, total)}));
  EXPECT_EQ(rec.sourceSizeSeen, total);  // the handles given to the routine are real
  EXPECT_EQ(writes, 3);                  // the write hook runs once per chunk
  EXPECT_EQ(Content("dst/copy.bin"), data_);
  // Both files are closed afterwards.
  HANDLE h = fstest::Open("\\dst\\copy.bin", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  // Share mode 0 asks for exclusive use, so a handle left open on the copy would make this open
  // fail.
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(u"\\src\\big.bin"));
}

// With no bytes there is no chunk to report, yet the stream switch is still sent and the
// destination is created.
TEST_F(CopyFileTest, EmptyFileGetsOnlyTheFirstNotification) {
  MakeFile("src/empty", "");
  Recorder rec;
  ASSERT_TRUE(Copy(u"\\src\\empty", u"\\dst\\empty", &rec));
  EXPECT_EQ(rec.calls, std::vector<Call>{Switch(0)});
  EXPECT_TRUE(Exists("dst/empty"));
  EXPECT_EQ(Content("dst/empty"), "");
}

TEST_F(CopyFileTest, TheRoutinesAnswers) {
  const uint64_t total = data_.size();
  struct Case {
    const char* name;
    std::vector<DWORD> answers;
    bool ok;
    // Notifications expected in all: one stream switch plus three chunks when nothing ends or
    // silences them.
    size_t calls;
    const char* destination;  // "none", "partial" (the first chunk) or "full"
  } cases[] = {
      {"continue", {}, true, 4, "full"},
      {"cancel before the first byte", {PROGRESS_CANCEL}, false, 1, "none"},
      {"cancel after a chunk", {PROGRESS_CONTINUE, PROGRESS_CANCEL}, false, 2, "none"},
      {"cancel after the last chunk", {0, 0, 0, PROGRESS_CANCEL}, false, 4, "none"},
      {"stop after a chunk", {PROGRESS_CONTINUE, PROGRESS_STOP}, false, 2, "partial"},
      {"quiet", {PROGRESS_QUIET}, true, 1, "full"},
      {"quiet after a chunk", {0, PROGRESS_QUIET}, true, 2, "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so that what exists afterwards was made by this copy.
    std::filesystem::remove(HostPath("dst/out.bin"));
    Recorder rec;
    rec.answers = c.answers;
    // Earlier cases leave ERROR_REQUEST_ABORTED behind; clearing it makes each failing case prove
    // its own error.
    SetLastError(0);
    EXPECT_EQ(Copy(u"\\src\\big.bin", u"\\dst\\out.bin", &rec), c.ok ? TRUE : FALSE);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REQUEST_ABORTED));
    }
    EXPECT_EQ(rec.calls.size(), c.calls);
    std::string d = c.destination;
    // Cancel deletes the destination even after the last chunk, when all 153600 bytes were
    // written. Stop keeps what was copied so far, and quiet ends the notifications but not the
    // copy.
    EXPECT_EQ(Exists("dst/out.bin"), d != "none");
    if (d == "full") {
      EXPECT_EQ(Content("dst/out.bin"), data_);
    }
    if (d == "partial") {
      EXPECT_EQ(Content("dst/out.bin"), data_.substr(0, kChunk));
    }
    (void)total;
  }
}

TEST_F(CopyFileTest, CancelFlag) {
  // Set by the routine after the first chunk: the copy ends before the next one.
  BOOL cancel = FALSE;
  Recorder rec;
  rec.cancelFlag = &cancel;
  // Call 1 is the stream switch and call 2 the first chunk. The script is empty, so the routine
  // answers continue and only the flag can end the copy.
  rec.cancelAtCall = 2;
  EXPECT_FALSE(Copy(u"\\src\\big.bin", u"\\dst\\out.bin", &rec, &cancel));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REQUEST_ABORTED));
  EXPECT_EQ(rec.calls.size(), 2u);
  EXPECT_FALSE(Exists("dst/out.bin"));

  // Already set: nothing is copied.
  cancel = TRUE;
  // No routine this time: the flag has to be looked at without a notification to prompt it.
  EXPECT_FALSE(Copy(u"\\src\\big.bin", u"\\dst\\out.bin", nullptr, &cancel));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REQUEST_ABORTED));
  EXPECT_FALSE(Exists("dst/out.bin"));
}

TEST_F(CopyFileTest, ExistingAndReadOnlyDestinations) {
  MakeFile("dst/old.bin", "old");
  // OLD.BIN must be recognised as the existing old.bin, because names are matched ignoring case.
  EXPECT_FALSE(Copy(u"\\src\\big.bin", u"\\dst\\OLD.BIN", nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(Content("dst/old.bin"), "old");

  ASSERT_TRUE(SetFileAttributesW(u"\\dst\\old.bin", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(Copy(u"\\src\\big.bin", u"\\dst\\old.bin"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Content("dst/old.bin"), "old");

  // The system's course after that failure: clear the attribute, copy again.
  ASSERT_TRUE(SetFileAttributesW(u"\\dst\\old.bin", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(Copy(u"\\src\\big.bin", u"\\dst\\old.bin"));
  EXPECT_EQ(Content("dst/old.bin"), data_);
  EXPECT_EQ(fstest::Find("\\dst\\*.bin"), std::vector<std::string>{"old.bin"});  // replaced under its own name
}

TEST_F(CopyFileTest, Failures) {
  MakeFile("src/held.bin", "h");
  MakeFile("dst/held.bin", "h");
  MakeFolder("src/folder");
  host::SetHeldFiles({u"\\src\\held.bin", u"\\dst\\held.bin"});
  struct Case {
    const char16_t* from;
    const char16_t* to;
    // A missing last component gives ERROR_FILE_NOT_FOUND for the source, a missing folder on
    // either side ERROR_PATH_NOT_FOUND. A folder in place of a file is ERROR_ACCESS_DENIED.
    DWORD error;
  } cases[] = {
      {u"\\src\\missing", u"\\dst\\x", ERROR_FILE_NOT_FOUND},
      {u"\\nosrc\\missing", u"\\dst\\x", ERROR_PATH_NOT_FOUND},
      {u"\\src\\big.bin", u"\\nodst\\x", ERROR_PATH_NOT_FOUND},
      {u"\\src\\folder", u"\\dst\\x", ERROR_ACCESS_DENIED},
      {u"\\src\\big.bin", u"\\dst", ERROR_ACCESS_DENIED},
      {u"\\src\\held.bin", u"\\dst\\x", ERROR_SHARING_VIOLATION},
      {u"\\src\\big.bin", u"\\dst\\held.bin", ERROR_SHARING_VIOLATION},
      {u"\\src\\big.bin", u"\\SRC\\BIG.BIN", ERROR_SHARING_VIOLATION},
      {u"\\src\\big.bin", u"\\dst\\a*", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Copy(c.from, c.to));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(Exists("dst/x"));
  // Guards the case that copies big.bin onto itself in another spelling: opening the destination
  // must not have emptied the source.
  EXPECT_EQ(Content("src/big.bin"), data_);

  // A source open for writing without sharing cannot be read by the copy.
  HANDLE writer = fstest::Open("\\src\\big.bin", GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_FALSE(Copy(u"\\src\\big.bin", u"\\dst\\x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(writer);
}

TEST_F(CopyFileTest, CopyTakesTheSourcesAttributes) {
  MakeFile("src/ro.bin", "ro");
  ASSERT_TRUE(SetFileAttributesW(u"\\src\\ro.bin", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(Copy(u"\\src\\ro.bin", u"\\dst\\ro.bin"));
  EXPECT_EQ(GetFileAttributesW(u"\\dst\\ro.bin"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  // The copy ends up read-only, but that must not keep its bytes from being written.
  EXPECT_EQ(Content("dst/ro.bin"), "ro");
  EXPECT_EQ(std::filesystem::last_write_time(HostPath("dst/ro.bin")),
            std::filesystem::last_write_time(HostPath("src/ro.bin")));
}

TEST_F(CopyFileTest, CorruptionHookFlipsOneByteOfTheChosenCopies) {
  MakeFile("src/other.bin", "abc");
  MakeFile("src/empty.bin", "");
  // Counts unequal positions plus the difference in length: "abc" against "abd" gives 1, and so
  // does "abc" against "ab".
  auto differing = [&](const std::string& a, const std::string& b) {
    size_t n = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
  };

  host::CorruptCopiesOf(u"BIG.BIN", host::CopyCorruption::Once);
  ASSERT_TRUE(Copy(u"\\src\\big.bin", u"\\dst\\big.bin"));
  EXPECT_EQ(Content("dst/big.bin").size(), data_.size());
  EXPECT_EQ(differing(Content("dst/big.bin"), data_), 1u);
  ASSERT_TRUE(Copy(u"\\src\\big.bin", u"\\dst\\big.bin"));  // once: the next copy is clean
  EXPECT_EQ(Content("dst/big.bin"), data_);

  host::CorruptCopiesOf(u"other.bin", host::CopyCorruption::Always);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Copy(u"\\src\\other.bin", u"\\dst\\other.bin"));
    EXPECT_EQ(differing(Content("dst/other.bin"), "abc"), 1u);
  }
  ASSERT_TRUE(Copy(u"\\src\\big.bin", u"\\dst\\big.bin"));  // other names are left alone
  EXPECT_EQ(Content("dst/big.bin"), data_);
  host::CorruptCopiesOf(u"other.bin", host::CopyCorruption::Off);
  ASSERT_TRUE(Copy(u"\\src\\other.bin", u"\\dst\\other.bin"));
  EXPECT_EQ(Content("dst/other.bin"), "abc");

  host::CorruptCopiesOf(u"empty.bin", host::CopyCorruption::Once);
  ASSERT_TRUE(Copy(u"\\src\\empty.bin", u"\\dst\\empty.bin"));
  // An empty file has no byte to flip, so the corrupted copy gains one instead and still differs.
  EXPECT_EQ(Content("dst/empty.bin").size(), 1u);

  // Always does not wear off after a copy, so the intact copy below can only be due to the reset.
  host::CorruptCopiesOf(u"big.bin", host::CopyCorruption::Always);
  host::ResetPlatform();
  // Set again after the reset, since path resolution fails with ERROR_PATH_NOT_FOUND while there
  // is no root.
  host::SetFileSystemRoot(fs_);
  ASSERT_TRUE(Copy(u"\\src\\big.bin", u"\\dst\\big.bin"));  // the reset disarmed it
  EXPECT_EQ(Content("dst/big.bin"), data_);
}

}  // namespace
