#include <algorithm>
#include <functional>
#include <map>

#include "host/sanitizers.h"
#include "update_test_fixture.h"

namespace {

using testsupport::OsImage;
using testsupport::Pattern;
using testsupport::SameBytes;

// 16384 bytes of step loader, then four flash blocks of 64 sectors with 2048 bytes each (131072),
// 540672 bytes in all. The part after the step loader therefore fills blocks 1 to 4 exactly.
constexpr size_t kEbootBytes = 16384 + 4 * 131072;

class UpdateDriverTest : public testsupport::UpdateTest {
 protected:
  // Clearing both logs first makes exact comparisons of trace_ cover this one call and not the
  // setup before it.
  BOOL Update(DWORD selector = 1) {
    trace_.clear();
    journal_.clear();
    return UpdateSystemImage(selector);
  }

  // Overwrites raw_, so after several calls it holds the payload of the last file. The payload is
  // cut into records of 0x8000 bytes.
  std::string PutNk(const std::string& name, size_t length, uint32_t seed = 1, uint32_t launch = 0x80021000) {
    raw_ = Pattern(length, seed);
    return PutUpdateFile(name, OsImage(raw_, 0x8000, launch));
  }
  // The side file carries the image's full name plus ".crc". With goodCrc false it holds the right
  // value plus one, so the side file is there and well formed but its number does not match.
  void PutEboot(const std::string& name, const std::string& bytes, bool goodCrc = true) {
    PutUpdateFile(name, bytes);
    uint32_t value = vornpack::BootLoaderCheckValue(bytes);
    PutUpdateFile(name + ".crc", vornpack::CrcSideFile(goodCrc ? value : value + 1));
  }

  std::vector<std::string> Sounds() const {
    std::vector<std::string> s;
    // With position 0, rfind can match at the start alone, which makes this a prefix test.
    for (auto& l : journal_)
      if (l.rfind("sound ", 0) == 0) s.push_back(l);
    return s;
  }

  // Reads from sector 385, the second sector of block 6, to the end of block 10 (319 sectors,
  // 653312 bytes), then cuts to length. A greater length would give back fewer bytes than asked
  // for, and the comparison with raw_ would fail.
  std::string OsRegion(size_t length) const { return SectorData(6 * 64 + 1, 63 + 64 * 4).substr(0, length); }
  std::string Nand() const { return testsupport::ReadFileBytes(Image()); }

  std::string raw_;
};

// The success path with both images present. UpdateNK deletes its file as its last step, after
// WriteNK has succeeded; UpdateEBoot has no such step, so the boot loader and its side file stay.
TEST_F(UpdateDriverTest, WritesTheBootLoaderThenTheOsImageAndDeletesOnlyTheOsImage) {
  StartChip();
  // The sound file exists here, so the empty Sounds list below cannot be put down to a missing
  // file.
  MakeFile("\\windows\\firmware.wav", "RIFF");
  const std::string nb0 = Pattern(kEbootBytes, 11);
  PutEboot("Q7boot_150401.nb0", nb0);
  PutNk("Q7nk_150401.bin", 300000);

  EXPECT_EQ(Update(), TRUE);

  EXPECT_FALSE(Exists("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin")) << "the written image is deleted";
  EXPECT_TRUE(Exists("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0")) << "the boot loader file stays";
  EXPECT_TRUE(Exists("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc"));
  EXPECT_TRUE(SameBytes(SectorData(64, 4 * 64), nb0.substr(16384)));
  EXPECT_TRUE(SameBytes(OsRegion(raw_.size()), raw_));
  EXPECT_EQ(g_TOC.id[OS_IMAGE_INDEX].dwJumpAddress, 0x80021000u);
  // Rounded up to whole sectors: 302047 / 2048 gives 147, while 146 sectors would hold just 299008
  // bytes.
  EXPECT_EQ(g_TOC.id[OS_IMAGE_INDEX].dwTtlSectors, (300000u + 2047) / 2048);
  EXPECT_EQ(Sounds(), std::vector<std::string>{}) << "no warning sound";
  EXPECT_EQ(host::LiveLocalBlocks(), 0u) << "both buffers released";
  EXPECT_EQ(host::ClockElapsedMs(), 0u) << "the root was there at the first probe";

  // The text before the first TOC line must match exactly. If that line were missing, find would
  // return npos, the whole trace would be compared and the check would fail.
  EXPECT_EQ(trace_.substr(0, trace_.find("TOC_Read: 5")), "*************** [VornShell]UpdateSystemImage ++ \r\n"
                                                          "Find flashdisk success \r\n"
                                                          "DirPath== \\flashdisk\\Q7M3R-Update \r\n"
                                                          "Found Image Path! \r\n"
                                                          "Is eboot update enabled? 1 \r\n");
  // Other lines may lie between these, so this checks the order of the steps and not the full
  // text. 0x493E0 is the 300000 bytes given to PutNk.
  EXPECT_TRUE(TraceInOrder({
      "[VornShell]UpdateSystemImage: TOC_Read fail. So Initialize TOC \r\n",
      "Find EBoot Image Path==\\flashdisk\\Q7M3R-Update\\Q7boot_*.nb0 \r\n",
      "Found EBoot Image! \r\n",
      "Update File Path : \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 \r\n",
      "CheckCRCFile: Check CRC of \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 success \r\n",
      "WriteEBootImage -- return 1 \r\n",
      "Find NK Image Path==\\flashdisk\\Q7M3R-Update\\Q7nk_*.bin \r\n",
      "Found OS NK Image! \r\n",
      "Update File Path : \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin \r\n",
      "OSUPDATE: CheckImageSignature -- \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin \r\n",
      "Open OS update image file... \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin \r\n",
      "\r\nOS Image End!\r\n",
      "[VornShell] WriteNK ++ ImageStart:0x80020000 ImageLen:0x493E0 \r\n",
      "[VornShell] WriteNK -- \r\n",
  })) << trace_;
  const std::string last = "*********************[VornShell]UpdateSystemImage -- 1 \r\n";
  EXPECT_EQ(trace_.substr(trace_.size() - last.size()), last);
}

// Selectors 0 and 9 fall back to flashdisk. Each row is run twice, first with its root present and
// then without it.
TEST_F(UpdateDriverTest, StorageRootsBySelector) {
  struct Case {
    DWORD selector;
    const char* root;
  } cases[] = {{1, "flashdisk"}, {2, "SMD"}, {3, "SD"}, {0, "flashdisk"}, {9, "flashdisk"}};
  for (auto& c : cases) {
    NextCase();
    SCOPED_TRACE(c.root);
    StartChip();
    // With flashdisk gone, a run for SMD or SD cannot succeed by way of the default root. In the
    // flashdisk rows the MakeFile call below puts the folder back.
    std::filesystem::remove_all(HostPath("\\flashdisk"));
    MakeFile(std::string("\\") + c.root + "\\Q7M3R-Update\\Q7nk_150401.bin", OsImage(Pattern(5000)));
    EXPECT_EQ(Update(c.selector), TRUE);
    EXPECT_TRUE(TraceInOrder({std::string("Find ") + c.root + " success \r\n",
                              std::string("DirPath== \\") + c.root + "\\Q7M3R-Update \r\n"}))
        << trace_;
    EXPECT_FALSE(Exists(std::string("\\") + c.root + "\\Q7M3R-Update\\Q7nk_150401.bin"));

    // Without the root: 29 probes 100 ms apart, then the end.
    NextCase();
    StartChip();
    std::filesystem::remove_all(HostPath(std::string("\\") + c.root));
    EXPECT_EQ(Update(c.selector), FALSE);
    // The exact match has no "DirPath==" line, which shows that the update stopped at
    // WaitForStorageRoot, before it built a path or opened the flash.
    EXPECT_EQ(trace_, "*************** [VornShell]UpdateSystemImage ++ \r\nOSUPDATE: No Image Files \r\n"
                      "*********************[VornShell]UpdateSystemImage -- 0 \r\n");
    EXPECT_EQ(host::ClockElapsedMs(), 2900u);
  }
}

TEST_F(UpdateDriverTest, ARootMountedLateIsFoundByALaterProbe) {
  StartChip();
  PutNk("Q7nk_150401.bin", 1000);
  // Probes are 100 ms apart, so ten waits pass before the root is found, well within the 2900 ms
  // after which the update gives up.
  host::SetMountDelay(u"flashdisk", 1000);
  EXPECT_EQ(Update(), TRUE);
  EXPECT_EQ(host::ClockElapsedMs(), 1000u);
}

TEST_F(UpdateDriverTest, StopsBeforeTheFlashWhenItsResourcesAreMissing) {
  // The allocation numbers follow the order in UpdateSystemImage: the image buffer is the first
  // LocalAlloc, the SectorInfo array the second.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string lines;  // after "Found Image Path!"
  } cases[] = {
      {"image buffer", [] { host::FailAllocation(1); }, "[VornShell]UpdateSystemImage: malloc fail \r\n"},
      {"SectorInfo array", [] { host::FailAllocation(2); }, "[VornShell]UpdateSystemImage: malloc fail \r\n"},
      {"flash driver", [] { host::UnregisterDevice(u"DSK1:"); },
       "[VornShell]UpdateSystemImage: CreateFile DSK1 fail \r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    StartChip();
    PutNk("Q7nk_150401.bin", 1000);
    // Comes after StartChip and PutNk, so that the fault hits the update and not the setup.
    c.prepare();
    EXPECT_EQ(Update(), FALSE) << c.name;
    EXPECT_EQ(trace_, "*************** [VornShell]UpdateSystemImage ++ \r\nFind flashdisk success \r\n"
                      "DirPath== \\flashdisk\\Q7M3R-Update \r\nFound Image Path! \r\n" +
                          c.lines + "*********************[VornShell]UpdateSystemImage -- 0 \r\n")
        << c.name;
    // In the "SectorInfo array" row the image buffer is already allocated when the second
    // allocation fails, so zero live blocks shows that the exit path frees it.
    EXPECT_EQ(host::LiveLocalBlocks(), 0u) << c.name;
    EXPECT_TRUE(Exists("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin")) << c.name;
  }

  // The storage root exists but holds no update folder, so the wait succeeds and the folder check
  // ends the run.
  NextCase();
  StartChip();
  MakeFolder("\\flashdisk");
  EXPECT_EQ(Update(), FALSE);
  EXPECT_EQ(trace_, "*************** [VornShell]UpdateSystemImage ++ \r\nFind flashdisk success \r\n"
                    "DirPath== \\flashdisk\\Q7M3R-Update \r\nERROR(2)- Cannot find Image Path \r\n"
                    "*********************[VornShell]UpdateSystemImage -- 0 \r\n");

  // An empty update folder passes the folder check, so the flash is opened and the run gets as far
  // as UpdateNK before it fails.
  NextCase();
  StartChip();
  MakeFolder(kFolder);
  EXPECT_EQ(Update(), FALSE);
  // As one string, these lines must follow each other directly, with no other trace between them.
  EXPECT_TRUE(TraceInOrder({"Find NK Image Path==\\flashdisk\\Q7M3R-Update\\Q7nk_*.bin \r\n"
                            "ERROR(2)- Cannot find NK image file \r\n"
                            "*********************[VornShell]UpdateSystemImage -- 0 \r\n"}))
      << trace_;
}

// UpdateEBoot returns nothing and dwResult is set from UpdateNK alone, so each row expects TRUE
// and a written OS image, whatever became of the boot loader.
TEST_F(UpdateDriverTest, TheBootLoaderStepNeverDecidesTheResult) {
  const std::string nb0 = Pattern(kEbootBytes, 12);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string line;
    bool written;
  } cases[] = {
      {"update not allowed", [this] { config_.nandEbootUpdate = 0; }, "Is eboot update enabled? 0 \r\n", false},
      {"the driver does not answer", [this] { config_.nandEbootUpdateFails = true; },
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_GET_EBOOT_UPDATE fail \r\n", false},
      {"no boot loader file",
       [this] { std::filesystem::remove(HostPath("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0")); },
       "ERROR(2)- Cannot find EBoot image file \r\n", false},
      {"wrong CRC", [&] { PutEboot("Q7boot_150401.nb0", nb0, false); }, "Check CRC for Eboot Image File fail \r\n",
       false},
      {"missing side file",
       [this] { std::filesystem::remove(HostPath("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc")); },
       "Check CRC for Eboot Image File fail \r\n", false},
      {"empty boot loader without a side file",
       [this] {
         // An empty file without a side file gets through CheckCRCFile. It is refused later, in
         // WriteEBootImage, where the read brings no data and the last error is still 0.
         PutUpdateFile("Q7boot_150401.nb0", "");
         std::filesystem::remove(HostPath("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc"));
       },
       "WriteEBootImage: ReadFile fail Error(0) \r\nWriteEBootImage -- return 0 \r\nWrite EBoot Image fail \r\n",
       false},
      {"a boot loader of 4 bytes passes the CRC check unchecked but is not written",
       [this] {
         PutUpdateFile("Q7boot_150401.nb0", "abcd");
         std::filesystem::remove(HostPath("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc"));
       },
       "WriteEBootImage: file of 0x4 bytes holds no boot loader after the step loader (0x4000) \r\n"
       "WriteEBootImage -- return 0 \r\nWrite EBoot Image fail \r\n",
       false},
      {"a bad block among blocks 1 to 4", [this] { config_.nandBadBlocks = {3}; }, "Write EBoot Image fail \r\n",
       false},
      {"all well", [] {}, "WriteEBootImage -- return 1 \r\n", true},
  };
  for (auto& c : cases) {
    NextCase();
    MakeImage();
    PutEboot("Q7boot_150401.nb0", nb0);
    PutNk("Q7nk_150401.bin", 70000);
    // Runs after the good files are in place, so that a row can remove or replace them, and before
    // StartChip, so that changes to config_ are there when the chip starts.
    c.prepare();
    StartChip();
    // A copy of blocks 0 to 4 from before the update. Rows with written false must still match it,
    // which also covers block 0.
    const std::string bootBlocks = SectorData(0, 5 * 64);
    EXPECT_EQ(Update(), TRUE) << c.name;
    EXPECT_NE(trace_.find(c.line), std::string::npos) << c.name << "\n" << trace_;
    EXPECT_TRUE(SameBytes(OsRegion(raw_.size()), raw_)) << c.name << ": the OS image is written in any case";
    if (c.written)
      EXPECT_TRUE(SameBytes(SectorData(64, 4 * 64), nb0.substr(16384))) << c.name;
    else
      EXPECT_TRUE(SameBytes(SectorData(0, 5 * 64), bootBlocks)) << c.name << ": boot loader blocks untouched";
  }
}

// The first six files carry a matching trailer, so they pass CheckImageSignature and fail in a
// later step. The last four fail in the signature check itself, the one place that plays the
// warning sound.
TEST_F(UpdateDriverTest, RefusedOsImagesLeaveTheFlashAndTheFileAlone) {
  const std::string raw = Pattern(5000, 21);
  const std::string good = OsImage(raw, 0x1000);
  auto trailer = [](std::string company, std::string product) {
    return vornpack::TrailerBytes({company, product, "150401", "ENG"});
  };
  // The image without its 30-byte trailer, ready to take a different one.
  std::string body = good.substr(0, good.size() - 30);
  std::string badSig = good;
  badSig[6] = 'X';
  std::string badSum = good;
  // Skips the 15-byte file header, then the address and length of the first record (4 bytes each),
  // and so changes the lowest byte of that record's checksum.
  badSum[15 + 8] = static_cast<char>(badSum[15 + 8] + 1);
  // The record starts 16 bytes below the image start and its 5 bytes end at 0x8001FFF5, so it lies
  // wholly outside the image.
  std::string outside = vornpack::BinHeader(0x80020000, 5) + vornpack::BinRecord(0x8001FFF0, "hello") +
                        vornpack::BinEndRecord(0) + trailer("VORN", "Q7M3R");
  // Only the length in the header is changed, to one byte more than the buffer. The records still
  // read well, so it is WriteNK that refuses this image.
  std::string tooLong = vornpack::BinHeader(0x80020000, IMAGE_BUFFER_SIZE + 1) + good.substr(15);
  std::string blank = trailer("VORN", "Q7M3R");
  // Makes the product read "Q7M3R " with a blank, which a comparison of the first five characters
  // would accept.
  blank[10] = ' ';
  const char* kUploadFail = "OS NK Image upload fail!!!! \r\n";
  struct Case {
    const char* name;
    std::string file;
    std::string line;
    bool warning;  // the firmware warning sound
  } cases[] = {
      {"wrong BIN signature", badSig, kUploadFail, false},
      {"truncated header", good.substr(0, 12) + trailer("VORN", "Q7M3R"), kUploadFail, false},
      {"a record cut short", good.substr(0, 15 + 12 + 100) + trailer("VORN", "Q7M3R"), kUploadFail, false},
      {"checksum off by one", badSum, kUploadFail, false},
      {"a record outside the window", outside, kUploadFail, false},
      {"image length over the buffer", tooLong, "Write NK Image fail !!!! \r\n", false},
      {"foreign company", body + trailer("ACME", "Q7M3R"), "Company Signature is not match", true},
      {"foreign product", body + trailer("VORN", "Q7M4X"), "Product Signature is not match", true},
      {"product followed by a blank", body + blank, "Product Signature is not match", true},
      {"file under 30 bytes", good.substr(0, 29), "is too short for a signature", true},
  };
  for (auto& c : cases) {
    NextCase();
    StartChip();
    TOC_Init();
    ASSERT_EQ(TOC_Write(hDsk_), TRUE);  // a TOC from an earlier update
    MakeFile("\\windows\\firmware.wav", "RIFF");
    PutUpdateFile("Q7nk_150401.bin", c.file);
    // Taken after the TOC is written, so that the comparison covers the TOC as well as the image
    // blocks.
    const std::string before = Nand();
    EXPECT_EQ(Update(), FALSE) << c.name;
    EXPECT_NE(trace_.find(c.line), std::string::npos) << c.name << "\n" << trace_;
    // EXPECT_TRUE on the comparison keeps a failure from printing two whole chip images, as
    // EXPECT_EQ would.
    EXPECT_TRUE(Nand() == before) << c.name << ": nand.img changed";
    EXPECT_TRUE(Exists("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin")) << c.name;
    EXPECT_EQ(Sounds(),
              c.warning ? std::vector<std::string>{"sound \\windows\\firmware.wav"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(host::LiveLocalBlocks(), 0u) << c.name;
  }
}

// UpdateNK returns as soon as WriteNK fails and does not reach DeleteFileW, so the file is still
// there for another run.
TEST_F(UpdateDriverTest, AFailedWriteKeepsTheImageFile) {
  config_.nandBadBlocks = {};
  config_.nandFailRequests = {100};  // a sector write of the first image block
  StartChip();
  PutNk("Q7nk_150401.bin", 1000);
  EXPECT_EQ(Update(), FALSE);
  EXPECT_TRUE(TraceInOrder({"[VornShell] WriteNK -- \r\n", "Write NK Image fail !!!! \r\n",
                            "*********************[VornShell]UpdateSystemImage -- 0 \r\n"}));
  EXPECT_TRUE(Exists("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin"));
}

// Keys are compared as text, character by character: "150401" beats "150312" at the fourth
// character, and "1" beats "09" at the first. A later file must have a greater key to replace the
// best one, so equal keys keep the file found first. In the row with a 7th character that is the
// "a" file, although the "z" file was created before it.
TEST_F(UpdateDriverTest, TheNewestFileByItsKeyIsChosen) {
  struct Case {
    std::vector<std::string> names;
    std::string chosen;
  } cases[] = {
      {{"Q7nk_150101.bin", "Q7nk_141231.bin"}, "Q7nk_150101.bin"},
      {{"Q7nk_150312.bin", "Q7nk_150401.bin"}, "Q7nk_150401.bin"},
      {{"Q7nk_150101.bin", "Q7nk_150101_b.bin"}, "Q7nk_150101.bin"},   // same key: the first the search yields
      {{"Q7nk_1.bin", "Q7nk_09.bin"}, "Q7nk_1.bin"},                   // only the characters count
      {{"Q7nk_150401z.bin", "Q7nk_150401a.bin"}, "Q7nk_150401a.bin"},  // a 7th character does not count
      {{"Q7nk_a_b.bin", "Q7nk_a_c.bin"}, "Q7nk_a_c.bin"},              // key after the first underscore
  };
  for (auto& c : cases) {
    NextCase();
    StartChip();
    // Gives each file its own launch address, 0x80030000 and then 0x80031000, so that the jump
    // address in the TOC tells which file was written.
    uint32_t launch = 0x80030000;
    std::map<std::string, uint32_t> launchOf;
    for (auto& n : c.names) {
      launchOf[n] = launch;
      PutNk(n, 3000, launch, launch);
      launch += 0x1000;
    }
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(Update(), TRUE);
    EXPECT_EQ(g_TOC.id[OS_IMAGE_INDEX].dwJumpAddress, launchOf[c.chosen]) << "the chosen file was written";
    for (auto& n : c.names) EXPECT_EQ(Exists(std::string(kFolder) + "\\" + n), n != c.chosen) << n;
  }
}

TEST_F(UpdateDriverTest, GetUpdateFilePathSkipsFoldersAndNeverOverflowsThePath) {
  // Its key "999999" would win over "000001" if folders were not skipped.
  MakeFolder("\\flashdisk\\Q7M3R-Update\\Q7nk_999999.bin");  // a folder, not a file
  PutUpdateFile("Q7nk_000001.bin", "x");
  WCHAR path[MAX_PATH];
  std::u16string pattern = u"\\flashdisk\\Q7M3R-Update\\Q7nk_*.bin";
  std::memset(path, 0, sizeof path);
  std::memcpy(path, pattern.data(), pattern.size() * 2);
  // The buffer is input and output at once: it goes in as the search pattern and comes back as the
  // full path of the chosen file.
  GetUpdateFilePath(path, TEXT("\\flashdisk\\Q7M3R-Update"));
  EXPECT_EQ(host::ToUtf8(testsupport::AsU16(path)), "\\flashdisk\\Q7M3R-Update\\Q7nk_000001.bin");
  EXPECT_EQ(trace_, "Update File Path : \\flashdisk\\Q7M3R-Update\\Q7nk_000001.bin \r\n");

  // A folder path so long that folder + name would not fit: the path is left empty.
  std::u16string longFolder = u"\\flashdisk\\Q7M3R-Update\\" + std::u16string(225, u'd');
  std::memset(path, 0, sizeof path);
  std::memcpy(path, pattern.data(), pattern.size() * 2);
  trace_.clear();
  // The folder has 249 characters and the backslash makes 250, which still fits. The 15 characters
  // of the file name would make 265, more than MAX_PATH (260), so the last append fails and the
  // path is cleared.
  GetUpdateFilePath(path, testsupport::AsWide(longFolder));
  EXPECT_EQ(path[0], 0);
  EXPECT_EQ(trace_, "Update File Path :  \r\n");
}

// The image buffer is a local block like any other: bounded exactly, so that
// AddressSanitizer reports a write one byte past it (filled from update
// files, it is where an overrun would do most harm).
TEST(ImageBufferTest, AOneByteOverrunPastTheImageBufferIsReported) {
  if (!host::kAddressSanitizer) GTEST_SKIP() << "shown by the AddressSanitizer build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* image = static_cast<volatile BYTE*>(LocalAlloc(LMEM_FIXED, IMAGE_BUFFER_SIZE));
        image[IMAGE_BUFFER_SIZE - 1] = 1;  // the last byte is the buffer's
        image[IMAGE_BUFFER_SIZE] = 1;
      },
      "heap-buffer-overflow");
}

}  // namespace
