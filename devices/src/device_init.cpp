// A fresh device root: built in a hidden folder beside the target, then moved
// into place entry by entry, so that a failure never leaves half a device.
#include <unistd.h>

#include <fstream>

#include "device_root.h"
#include "nand_flash.h"

namespace device {
namespace {

namespace fs = std::filesystem;

// What makes a folder a device root; only these are replaced by --force.
const char* const kDeviceEntries[] = {"device.conf", "fs", "nand.img", "journal.log", "trace.log", kDeviceStateFile};

// A short mono 8-bit PCM wave of silence: a valid file for any player.
std::string SilentWave() {
  const uint32_t rate = 8000, samples = 800;  // 0.1 s
  std::string w;
  // RIFF numbers are little-endian, so the bytes are pushed one by one rather than copied from
  // memory.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    w.push_back(static_cast<char>(v & 0xFF));
    w.push_back(static_cast<char>(v >> 8));
  };
  w += "RIFF";
  // Counts everything after this field: 4 for "WAVE", 24 for the format chunk, 8 for the data
  // header and 800 samples, which makes 836. The whole file has 844 bytes.
  u32(36 + samples);
  w += "WAVEfmt ";
  u32(16);
  u16(1);     // PCM
  u16(1);     // mono
  u32(rate);  // samples per second
  u32(rate);  // bytes per second
  u16(1);     // block align
  u16(8);     // bits per sample
  w += "data";
  // A sample is one byte, so the sample count is also the chunk's byte count.
  u32(samples);
  w.append(samples, static_cast<char>(0x80));  // 8-bit silence
  return w;
}

bool WriteFile(const fs::path& file, const std::string& bytes, std::string& error) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test because buffered bytes may fail only when flushed. Stream errors stick,
  // so the one check covers opening, writing and closing.
  out.close();
  if (!out) {
    error = file.string() + ": cannot write";
    return false;
  }
  return true;
}

bool MakeFolder(const fs::path& folder, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = folder.string() + ": cannot create (" + ec.message() + ")";
    return false;
  }
  return true;
}

// remove_all that also copes with folders whose write permission was taken away.
void RemoveTree(const fs::path& path) {
  std::error_code ec;
  // symlink_status keeps a link to a folder from being walked, so permissions behind it stay as
  // they are.
  if (fs::is_directory(fs::symlink_status(path, ec)))
    for (auto& entry : fs::recursive_directory_iterator(path, ec))
      if (entry.is_directory(ec) && !entry.is_symlink(ec))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  // A path that does not exist is no error here, so callers need not check first.
  fs::remove_all(path, ec);
}

// Fills the stage folder only and stops at the first failure, leaving the cleanup to InitDevice.
// The text written to device.conf is also parsed into the config that CreateNandImage receives, so
// both come from the same settings.
bool Populate(const fs::path& stage, uint32_t blocks, std::string& error) {
  std::string confText = DefaultDeviceConfigText(blocks);
  DeviceConfig config;
  if (!ParseDeviceConfig(confText, (stage / "device.conf").string(), config, error)) return false;
  if (!WriteFile(stage / "device.conf", confText, error)) return false;
  if (!MakeFolder(stage / "fs" / "flashdisk", error)) return false;
  if (!WriteFile(stage / "fs" / "NAND" / "APPS" / "MelTask.exe",
                 "Placeholder of the product application; the host only checks that it exists.\n", error))
    return false;
  if (!WriteFile(stage / "fs" / "windows" / "Q7T5KFunctionTest.exe",
                 "Placeholder of the factory test program; the host only checks that it exists.\n", error))
    return false;
  const std::string wave = SilentWave();
  for (const char* name : {"update_start.wav", "success.wav", "updatefail.wav", "reboot.wav", "firmware.wav"})
    if (!WriteFile(stage / "fs" / "windows" / name, wave, error)) return false;
  return CreateNandImage(stage, config, true, error);
}

}  // namespace

bool InitDevice(const fs::path& dir, uint32_t blocks, bool force, std::string& error) {
  // Checked before anything touches the disk, so a bad block count does not even create the
  // folder.
  if (blocks < kMinNandBlocks || blocks > kMaxNandBlocks) {
    error = "a chip of " + std::to_string(blocks) + " blocks is outside " + std::to_string(kMinNandBlocks) + ".." +
            std::to_string(kMaxNandBlocks);
    return false;
  }
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      error = dir.string() + ": exists and is not a folder";
      return false;
    }
    bool isDevice = false;
    // Looks at the link itself, so a dangling link with one of these names still counts as a
    // device entry.
    for (const char* entry : kDeviceEntries) isDevice |= fs::exists(fs::symlink_status(dir / entry, ec));
    bool empty = fs::is_empty(dir, ec);
    // Comes before the emptiness check, because a folder with a device is not empty either and
    // would get the vaguer message.
    if (!force && isDevice) {
      error = dir.string() + ": already holds a device (use --force to replace it)";
      return false;
    }
    if (!force && !empty) {
      error = dir.string() + ": is not empty (use --force to make a device in it anyway)";
      return false;
    }
  } else if (!MakeFolder(dir, error)) {
    return false;
  }

  // The process id keeps two runs on one folder from sharing a stage. Both work folders lie inside
  // the target because a rename cannot cross file systems.
  const std::string tag = std::to_string(::getpid());
  const fs::path stage = dir / (".vornsim-new." + tag);
  const fs::path old = dir / (".vornsim-old." + tag);
  RemoveTree(stage);
  RemoveTree(old);
  if (!MakeFolder(stage, error) || !Populate(stage, blocks, error)) {
    RemoveTree(stage);
    return false;
  }

  // Move the old device aside, the new one in; put the old one back on failure.
  std::vector<std::string> movedAside, movedIn;
  // The order matters: new entries go first to free their names, then the old ones return, and
  // only then is their holding folder deleted.
  auto rollback = [&] {
    for (auto& e : movedIn) RemoveTree(dir / e);
    for (auto& e : movedAside) fs::rename(old / e, dir / e, ec);
    RemoveTree(stage);
    RemoveTree(old);
  };
  for (const char* entry : kDeviceEntries) {
    if (!fs::exists(fs::symlink_status(dir / entry, ec))) continue;
    // Made only when the first old entry turns up, so a fresh folder never gets one.
    if (movedAside.empty() && !MakeFolder(old, error)) {
      rollback();
      return false;
    }
    fs::rename(dir / entry, old / entry, ec);
    if (ec) {
      // The message is built before rollback(), which reuses ec and could overwrite the reason.
      error = (dir / entry).string() + ": cannot replace (" + ec.message() + ")";
      rollback();
      return false;
    }
    // Recorded only after the rename worked, so rollback() handles just what really moved.
    movedAside.push_back(entry);
  }
  for (const char* entry : kDeviceEntries) {
    // Entries that were not staged are skipped, so an old file of that name is gone after a
    // successful replacement.
    if (!fs::exists(fs::symlink_status(stage / entry, ec))) continue;
    fs::rename(stage / entry, dir / entry, ec);
    if (ec) {
      error = (dir / entry).string() + ": cannot create (" + ec.message() + ")";
      rollback();
      return false;
    }
    movedIn.push_back(entry);
  }
  // The old device is deleted only now, with all staged entries in place and no rollback left to
  // need it.
  RemoveTree(stage);
  RemoveTree(old);
  return true;
}

}  // namespace device
