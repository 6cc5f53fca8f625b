// Snapshots: a copy that reads like the original, nothing done in it reaches
// the original, and setting it back by the changed blocks makes it the
// original again. The folder lock: one holder at a time.
#include "device_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "device_root.h"
#include "nand_chip.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a temporary folder of its own, with a device of 16 blocks in `dev`; the tests put
// their copies and change lists beside it. Blocks therefore run from 0 to 15.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-snapshot-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::string error;
    ASSERT_TRUE(device::InitDevice(root_ / "dev", 16, false, error)) << error;
    // These three entries are the ones a plain copy easily gets wrong: a file its owner may not
    // write, a link that must stay a link, and a FIFO, where opening it to read would wait for a
    // writer.
    Write(Dev() / "fs/NAND/ro.dat", "read-only");
    fs::permissions(Dev() / "fs/NAND/ro.dat", fs::perms::owner_read | fs::perms::group_read);
    fs::create_symlink("ro.dat", Dev() / "fs/NAND/link");
    ASSERT_EQ(::mkfifo((Dev() / "fs/NAND/fifo").c_str(), 0644), 0);
    Write(Dev() / device::kDeviceStateFile, "os_update_mode = 0x0\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Dev() const { return root_ / "dev"; }
  // Makes missing parent folders and replaces old contents. The stream is a temporary, so the
  // bytes are flushed and the file closed before the next statement runs.
  static void Write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Everything vornshell could look at: each entry's kind, permissions,
  // bytes (regular files) or target (links), and the chip image.
  static std::map<std::string, std::string> View(const fs::path& dir) {
    std::map<std::string, std::string> view;
    for (auto& e : fs::recursive_directory_iterator(dir / "fs")) {
      // symlink_status does not follow links, so a link replaced by a copy of its target shows up
      // as a difference. Only regular files are opened, which keeps the FIFO from blocking the
      // walk.
      const auto st = e.symlink_status();
      std::string what = std::to_string(static_cast<int>(st.type())) + ":" +
                         std::to_string(static_cast<unsigned>(st.permissions())) + ":";
      if (st.type() == fs::file_type::regular) what += Read(e.path());
      if (st.type() == fs::file_type::symlink) what += fs::read_symlink(e.path()).string();
      view[fs::relative(e.path(), dir).string()] = what;
    }
    for (const char* f : {"device.conf", "nand.img", device::kDeviceStateFile}) view[f] = Read(dir / f);
    return view;
  }
  // Changes one byte, 100 bytes into the block. Opening with both in and out keeps the rest of the
  // image; out alone would truncate it.
  static void Poke(const fs::path& image, uint32_t block, char value) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(uint64_t{block} * device::nand::kBlockImageSize + 100));
    f.put(value);
  }

  fs::path root_;
};

TEST_F(SnapshotTest, ReadsLikeTheOriginalAndNothingReachesTheOriginal) {
  const auto original = View(Dev());
  std::string error;
  snapshot::ImageCopy how = snapshot::ImageCopy::None;
  ASSERT_TRUE(snapshot::MakeSnapshot(Dev(), root_ / "copy", error, &how)) << error;
  EXPECT_NE(how, snapshot::ImageCopy::None);
  EXPECT_EQ(View(root_ / "copy"), original);

  // What vornshell does to a device: program the chip, rewrite, truncate,
  // change attributes, delete.
  Poke(root_ / "copy/nand.img", 3, 0x00);
  Write(root_ / "copy/fs/NAND/APPS/MelTask.exe", "changed in place");
  // The write permission has to come first: the copy keeps the original's read-only mode, so an
  // ordinary user could not open the file for writing.
  fs::permissions(root_ / "copy/fs/NAND/ro.dat", fs::perms::owner_all);
  Write(root_ / "copy/fs/NAND/ro.dat", "written after the attribute change");
  fs::remove(root_ / "copy/fs/windows/Q7T5KFunctionTest.exe");
  EXPECT_EQ(View(Dev()), original);
}

// The edits cover a changed, an added, a deleted and a replaced entry. The list given to the reset
// names exactly the two poked blocks, 15 being the last of the chip.
TEST_F(SnapshotTest, SetBackByTheChangedBlocksIsTheOriginalAgain) {
  std::string error;
  ASSERT_TRUE(snapshot::MakeSnapshot(Dev(), root_ / "copy", error)) << error;
  Poke(root_ / "copy/nand.img", 7, 0x12);
  Poke(root_ / "copy/nand.img", 15, 0x34);
  Write(root_ / "copy/fs/NAND/APPS/MelTask.exe", "changed in place");
  Write(root_ / "copy/fs/NAND/new/file", "made");
  fs::remove_all(root_ / "copy/fs/windows");
  // The FIFO is removed first because opening it for writing would wait for a reader.
  fs::remove(root_ / "copy/fs/NAND/fifo");
  Write(root_ / "copy/fs/NAND/fifo", "a file where the FIFO was");
  Write(root_ / "copy/journal.log", "boot\n");
  Write(root_ / "copy" / device::kDeviceStateFile, "os_update_mode = 0x5aa5c33c\n");
  ASSERT_TRUE(snapshot::ResetSnapshot(Dev(), root_ / "copy", {7, 15}, error)) << error;
  EXPECT_EQ(View(root_ / "copy"), View(Dev()));
  // View does not cover the logs, so this one is checked separately: the reset must leave no
  // journal.log behind.
  EXPECT_FALSE(fs::exists(root_ / "copy/journal.log"));
  // A block past the end of the chip is refused.
  EXPECT_FALSE(snapshot::ResetSnapshot(Dev(), root_ / "copy", {16}, error));
  EXPECT_NE(error.find("block 16"), std::string::npos) << error;
}

TEST_F(SnapshotTest, ChangedBlocksReadsTheDevicesLines) {
  const snapshot::ChangedBlocks changes(root_ / "changes");
  std::set<uint32_t> blocks;
  EXPECT_FALSE(changes.Read(blocks)) << "no file yet";
  // One bad word drops its whole line, so 5 is not in the result. The blank line adds nothing,
  // 1234567890 is left out as well, and the second 6 merges into the set.
  Write(changes.File(), "6 7 8\n\n5 not-a-number\n1234567890\n9 6\n");
  ASSERT_TRUE(changes.Read(blocks));
  EXPECT_EQ(blocks, (std::set<uint32_t>{6, 7, 8, 9}));
  // After Clear the file still reads successfully and yields no blocks, unlike the missing file
  // above, where Read fails.
  changes.Clear();
  blocks.clear();
  ASSERT_TRUE(changes.Read(blocks));
  EXPECT_TRUE(blocks.empty());
}

TEST_F(SnapshotTest, TheFolderLockHasOneHolderAtATime) {
  std::string error;
  bool inUse = false;
  // Held by pointer so that the lock can be released in the middle of the test. An flock belongs
  // to the open file, so two holders conflict even inside one process.
  auto first = std::make_unique<snapshot::DeviceLock>();
  ASSERT_TRUE(first->Acquire(Dev(), inUse, error)) << error;
  snapshot::DeviceLock second;
  EXPECT_FALSE(second.Acquire(Dev(), inUse, error));
  EXPECT_TRUE(inUse);
  EXPECT_NE(error.find("is in use by another vornsim command"), std::string::npos) << error;
  first.reset();
  EXPECT_TRUE(second.Acquire(Dev(), inUse, error)) << error;
  // A folder the lock file cannot be made in is not "in use".
  snapshot::DeviceLock third;
  EXPECT_FALSE(third.Acquire(root_ / "missing", inUse, error));
  EXPECT_FALSE(inUse);
}

}  // namespace
