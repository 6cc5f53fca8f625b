/*
 * Decodes the table of contents (TOC) of a raw NAND image and uses it to print the record, extract
 * the OS image, map the blocks and find where the boot chain breaks. The image is a run of sector
 * records, data followed by spare bytes, so offsets are counted in whole records and the spare is
 * dropped when data is gathered. DecodeToc is the gate: the other readers use a descriptor only
 * after it has accepted the record. ReadOsImage and ClassifyBlocks must skip the same unusable
 * blocks, or the map would not match the bytes that are read.
 */
#include "flash_view.h"
#include "host/hex_text.h"
#include "byte_order.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace flashview {
namespace {

constexpr size_t kDataSize = SECTOR_SIZE;
constexpr size_t kRecordSize = SECTOR_RECORD_SIZE;
constexpr size_t kSectorsPerBlock = SECTORS_PER_BLOCK;
constexpr size_t kBlockSize = kRecordSize * kSectorsPerBlock;

// The TOC record is read here on its own, apart from the shell's TOC code.

constexpr uint32_t kSigToc = 0x434F544E;    // "NTOC"
constexpr uint32_t kSigEboot = 0x544F4245;  // "EBOT"
constexpr uint32_t kSigCfsh = 0x48534643;   // "CFSH"
constexpr uint32_t kSigMxip = 0x5049584D;   // "MXIP"
constexpr uint32_t kEbootVersion = 0x00020005;

// Offsets inside the 2048-byte record.
constexpr size_t kBootCfg = 0x004;
// Descriptor i starts at 244 + 400 * i. Slot 4 starts at 1844, so only 204 of its 400 bytes fit
// into the 2048 data bytes.
constexpr size_t kFirstDescriptor = 0x0F4;
constexpr size_t kDescriptorSize = 400;
constexpr size_t kNameOffset = 0x008;
constexpr size_t kNameSize = 260;
constexpr uint32_t kOsIndex = 3;

bool IsImageSignature(uint32_t s) { return s == kSigEboot || s == kSigCfsh || s == kSigMxip; }

// Flash bytes go to a terminal: anything but plain printable text is escaped.
std::string Printable(const std::string& bytes) { return host::EscapedBytes(bytes, "\"\\"); }

// Takes the lowest byte first, which is the order in flash: 0x434F544E gives 4E 54 4F 43, "NTOC".
// Unprintable bytes become dots, and the number follows so that nothing is lost.
std::string SignatureText(uint32_t s) {
  std::string text;
  for (int i = 0; i < 4; i++) {
    char c = static_cast<char>(s >> (8 * i));
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text + " (" + host::Hex(s, 8) + ")";
}

// The slot must hold at least 8 bytes, since version and signature are read without a check and
// the name length is computed by subtracting 8. Callers pass 400 bytes, or 204 for the slot cut
// off by the end of the record.
Descriptor DecodeDescriptor(std::span<const uint8_t> slot) {
  Descriptor d;
  d.whole = slot.size() >= kDescriptorSize;
  d.empty = std::all_of(slot.begin(), slot.end(), [](uint8_t b) { return b == 0; });
  d.version = LoadLe32(slot.data() + 0);
  d.signature = LoadLe32(slot.data() + 4);
  // A whole slot has 260 name bytes, up to 0x10C where the image type starts; the cut slot has 204
  // - 8 = 196.
  const size_t nameBytes = std::min(kNameSize, slot.size() - kNameOffset);
  auto name = slot.subspan(kNameOffset, nameBytes);
  auto end = std::find(name.begin(), name.end(), uint8_t{0});
  d.name.assign(name.begin(), end);
  // Without a zero byte the name takes all the bytes there are, and the flag lets FormatToc say
  // so.
  d.nameTerminated = end != name.end();
  // The fields from 0x10C on lie outside a 204-byte slot, so they are read from whole slots only.
  if (d.whole) {
    d.imageType = LoadLe32(slot.data() + 0x10C);
    d.ttlSectors = LoadLe32(slot.data() + 0x110);
    d.loadAddress = LoadLe32(slot.data() + 0x114);
    d.jumpAddress = LoadLe32(slot.data() + 0x118);
    d.storeOffset = LoadLe32(slot.data() + 0x18C);
  }
  return d;
}

// Compares one record's length at a time with a shared buffer of 0xFF, the value of erased NAND.
// The last piece may be shorter, and an empty span counts as erased.
bool IsErased(std::span<const uint8_t> bytes) {
  static const std::vector<uint8_t> erased(kRecordSize, 0xFF);
  for (size_t at = 0; at < bytes.size(); at += kRecordSize) {
    size_t n = std::min(kRecordSize, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, erased.data(), n) != 0) return false;
  }
  return true;
}

void Line(std::string& out, const char* label, const std::string& value) {
  char head[32];
  std::snprintf(head, sizeof head, "  %-15s", label);
  out += head + value + "\n";
}

}  // namespace

// Each failed check fills `whyNot` and returns nothing; success leaves `whyNot` alone. The size
// check comes first because all later reads use fixed offsets, and the erased check precedes the
// signature check so that an empty sector gets the clearer reason.
std::optional<Toc> DecodeToc(std::span<const uint8_t> record, std::string& whyNot) {
  if (record.size() != kRecordSize) {
    whyNot = "the sector record is " + std::to_string(record.size()) + " bytes, not " + std::to_string(kRecordSize);
    return std::nullopt;
  }
  if (IsErased(record)) {
    whyNot = "the sector is erased";
    return std::nullopt;
  }
  Toc toc;
  toc.signature = LoadLe32(record.data() + 0);
  // The spare follows the data: a 4-byte tag, then one byte of flags, one byte of bad mark and two
  // more bytes. UnusableBlocks and ClassifyBlocks read the same mark at offset 5.
  toc.spare = {LoadLe32(record.data() + kDataSize), record[kDataSize + 4], record[kDataSize + 5],
               LoadLe16(record.data() + kDataSize + 6)};
  if (toc.signature != kSigToc) {
    whyNot = "signature " + host::Hex(toc.signature, 8) + " is not NTOC";
    return std::nullopt;
  }
  if (toc.spare.flags & 1) {
    whyNot = "bit 0 of the sector's spare flags is set (flags " + host::Hex(toc.spare.flags, 2) + ")";
    return std::nullopt;
  }
  // Descriptors are cut from the data part alone, so the shortened last slot cannot run on into
  // the spare bytes.
  auto data = record.first(kDataSize);
  for (size_t i = 0; i < toc.ids.size(); i++) {
    size_t at = kFirstDescriptor + i * kDescriptorSize;
    toc.ids[i] = DecodeDescriptor(data.subspan(at, std::min(kDescriptorSize, kDataSize - at)));
  }
  if (toc.ids[0].version != kEbootVersion) {
    whyNot = "boot loader descriptor version " + host::Hex(toc.ids[0].version) + " is not " + host::Hex(kEbootVersion);
    return std::nullopt;
  }
  toc.bootCfgHead = LoadLe32(data.data() + kBootCfg + 0x00);
  toc.configFlags = LoadLe32(data.data() + kBootCfg + 0x04);
  toc.bootDelay = LoadLe32(data.data() + kBootCfg + 0x18);
  // Counted from the start of the record, the MAC is at 0x24 to 0x29 and the serial number at 0x30
  // to 0x3F.
  std::copy_n(data.begin() + kBootCfg + 0x20, 6, toc.mac.begin());
  std::copy_n(data.begin() + kBootCfg + 0x2C, 16, toc.serial.begin());
  return toc;
}

std::string FormatToc(const Toc& toc) {
  std::string out = "TOC in sector " + std::to_string(kTocSector) + " (block " + std::to_string(kTocBlock) + ")\n";
  Line(out, "signature", SignatureText(toc.signature));
  Line(out, "sector spare",
       "tag " + host::Hex(toc.spare.tag, 8) + "  flags " + host::Hex(toc.spare.flags, 2) + "  badMark " +
           host::Hex(toc.spare.badMark, 2) + "  spare " + host::Hex(toc.spare.spare, 4));
  out += "boot configuration\n";
  Line(out, "first word", host::Hex(toc.bootCfgHead, 8));
  Line(out, "config flags", host::Hex(toc.configFlags, 8));
  Line(out, "boot delay", std::to_string(toc.bootDelay));
  char mac[32];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", toc.mac[0], toc.mac[1], toc.mac[2], toc.mac[3],
                toc.mac[4], toc.mac[5]);
  Line(out, "MAC address", mac);
  std::string serial;
  bool present = false;
  for (uint8_t b : toc.serial) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", b);
    serial += hex;
    present |= b != 0;
  }
  // Each byte was written as two digits and a space; this drops the last space.
  serial.pop_back();
  if (!present) {
    serial += "  (none)";
  } else {
    // Bytes 6 to 15 carry one digit value each; the file name uses them.
    std::string digits;
    // Values above 15 are no single digit and print as a question mark: bytes 1, 10 and 16 give
    // "1a?".
    for (size_t i = 6; i < 16; i++) digits += toc.serial[i] <= 15 ? "0123456789abcdef"[toc.serial[i]] : '?';
    serial += "  (digits " + digits + ")";
  }
  Line(out, "serial number", serial);

  for (size_t i = 0; i < toc.ids.size(); i++) {
    const Descriptor& d = toc.ids[i];
    std::string head = "ID[" + std::to_string(i) + "]";
    if (i == 0) head += " boot loader";
    if (i == kOsIndex) head += " OS image";
    if (!d.whole) head += " (only its first 204 bytes lie inside the record)";
    if (d.empty) {
      out += head + ": empty\n";
      continue;
    }
    out += head + "\n";
    Line(out, "version", host::Hex(d.version, 8));
    Line(out, "signature", SignatureText(d.signature) + (IsImageSignature(d.signature) ? "" : "  (not an image)"));
    Line(out, "name", "\"" + Printable(d.name) + "\"" + (d.nameTerminated ? "" : "  (not terminated)"));
    // The remaining fields were not read for a cut slot and would show no flash content.
    if (!d.whole) continue;
    Line(out, "image type", std::to_string(d.imageType));
    Line(out, "sectors", std::to_string(d.ttlSectors) + " (" + host::Hex(d.ttlSectors) + ")");
    Line(out, "load address", host::Hex(d.loadAddress, 8));
    Line(out, "jump address", host::Hex(d.jumpAddress, 8));
    Line(out, "store offset", std::to_string(d.storeOffset));
  }
  return out;
}

namespace {

// Blocks the OS writer skips: bad by the settings or by the factory mark in
// sector 0's spare, or reserved.
std::vector<bool> UnusableBlocks(std::span<const uint8_t> image, uint32_t blocks, const std::vector<uint32_t>& bad,
                                 const std::vector<uint32_t>& reserved) {
  std::vector<bool> unusable(blocks, false);
  for (uint32_t b : bad)
    if (b < blocks) unusable[b] = true;
  for (uint32_t b : reserved)
    if (b < blocks) unusable[b] = true;
  // Any value but 0xFF in the mark byte makes the block bad. The byte is read for every block, so
  // the caller must have checked that the image holds `blocks` full blocks.
  for (uint32_t b = 0; b < blocks; b++)
    if (image[size_t{b} * kBlockSize + kDataSize + 5] != 0xFF) unusable[b] = true;
  return unusable;
}

}  // namespace

// Gathers the OS image's sector data in chip order, without the spare bytes. The result is all or
// nothing: if the chip ends before the TOC's sector count is reached, the partial bytes are
// dropped and `whyNot` is set.
std::optional<LoadedOsImage> ReadOsImage(std::span<const uint8_t> image, uint32_t blocks,
                                         const std::vector<uint32_t>& bad, const std::vector<uint32_t>& reserved,
                                         std::string& whyNot) {
  // The product is taken in 64 bits so that a large block count cannot wrap and match a small
  // image. Having more than kFirstOsBlock blocks also ensures that the TOC block exists.
  if (image.size() != uint64_t{blocks} * kBlockSize || blocks <= kFirstOsBlock) {
    whyNot = "the chip image has not the size of its settings";
    return std::nullopt;
  }
  std::optional<Toc> toc = DecodeToc(image.subspan(size_t{kTocBlock} * kBlockSize, kRecordSize), whyNot);
  if (!toc) return std::nullopt;
  const Descriptor& os = toc->ids[kOsIndex];
  if (!IsImageSignature(os.signature) || os.ttlSectors == 0) {
    whyNot = "the TOC describes no OS image";
    return std::nullopt;
  }
  const std::vector<bool> unusable = UnusableBlocks(image, blocks, bad, reserved);
  LoadedOsImage loaded;
  loaded.loadAddress = os.loadAddress;
  uint64_t left = os.ttlSectors;
  bool firstBlock = true;
  for (uint32_t b = kFirstOsBlock; b < blocks && left > 0; b++) {
    if (unusable[b]) continue;
    // The first usable block gives its sectors 1 to 63, later ones all 64. For 100 sectors that is
    // 63 from the first block and 37 from the next usable one.
    for (size_t s = firstBlock ? 1 : 0; s < kSectorsPerBlock && left > 0; s++, left--) {
      auto data = image.subspan(size_t{b} * kBlockSize + s * kRecordSize, kDataSize);
      loaded.bytes.insert(loaded.bytes.end(), data.begin(), data.end());
    }
    firstBlock = false;
  }
  if (left > 0) {
    whyNot = "the OS image of the TOC runs past the end of the chip";
    return std::nullopt;
  }
  return loaded;
}

// Gives one kind per block, or an empty list when the image size does not fit the block count. A
// TOC that cannot be decoded is no failure: no block is then marked as OS image, and a written
// block 5 shows as Other.
std::vector<BlockKind> ClassifyBlocks(std::span<const uint8_t> image, uint32_t blocks, const std::vector<uint32_t>& bad,
                                      const std::vector<uint32_t>& reserved) {
  std::vector<BlockKind> kinds(blocks, BlockKind::Erased);
  if (image.size() != uint64_t{blocks} * kBlockSize) return {};
  auto block = [&](uint32_t b) { return image.subspan(size_t{b} * kBlockSize, kBlockSize); };

  std::vector<bool> unusable(blocks, false);
  std::vector<bool> isBad(blocks, false);
  for (uint32_t b : bad)
    if (b < blocks) isBad[b] = true;
  for (uint32_t b = 0; b < blocks; b++)
    if (block(b)[kDataSize + 5] != 0xFF) isBad[b] = true;  // the factory mark in sector 0's spare
  // Bad blocks are kept in a list of their own as well, because the OS image skips bad and
  // reserved blocks alike but the map shows them differently.
  for (uint32_t b = 0; b < blocks; b++) unusable[b] = isBad[b];
  for (uint32_t b : reserved)
    if (b < blocks) unusable[b] = true;

  std::string whyNot;
  std::optional<Toc> toc;
  if (blocks > kTocBlock) toc = DecodeToc(block(kTocBlock).first(kRecordSize), whyNot);

  // The OS writer fills the first usable block from block 6 from its sector 1
  // on (63 sectors) and then whole blocks, at least one, skipping unusable ones.
  std::vector<bool> os(blocks, false);
  if (toc && IsImageSignature(toc->ids[kOsIndex].signature) && toc->ids[kOsIndex].ttlSectors > 0) {
    const uint64_t ttl = toc->ids[kOsIndex].ttlSectors;
    const uint64_t afterFirst = ttl > 63 ? ttl - 63 : 0;
    // The first block plus the rest rounded up to whole blocks. 63 sectors or fewer still give 1 +
    // 1 = 2 blocks, 127 give 2, and 128 give 1 + 2 = 3.
    uint64_t left = 1 + std::max<uint64_t>(1, (afterFirst + 63) / 64);
    for (uint32_t b = kFirstOsBlock; b < blocks && left > 0; b++) {
      if (unusable[b]) continue;
      os[b] = true;
      left--;
    }
  }

  for (uint32_t b = 0; b < blocks; b++) {
    const bool erased = IsErased(block(b));
    BlockKind k;
    // The order decides when several kinds fit: bad wins over reserved, and both win over the OS
    // image. An erased block inside the OS range keeps a kind of its own, since it should hold
    // data.
    if (isBad[b])
      k = BlockKind::Bad;
    else if (unusable[b])
      k = BlockKind::Reserved;
    else if (os[b])
      k = erased ? BlockKind::OsImageErased : BlockKind::OsImage;
    else if (erased)
      k = BlockKind::Erased;
    else if (b < kTocBlock)
      k = BlockKind::BootLoader;
    else if (b == kTocBlock && toc)
      k = BlockKind::Toc;
    else
      k = BlockKind::Other;
    kinds[b] = k;
  }
  return kinds;
}

namespace {

struct KindInfo {
  BlockKind kind;
  const char* colour;  // ANSI SGR parameters
  const char* meaning;
};

// RenderMap prints its legend from this table in this order, so a new BlockKind needs a row here.
// Without one it is missing from the legend and takes the first row's colour.
constexpr KindInfo kKinds[] = {
    {BlockKind::BootLoader, "1;34", "boot loader"},
    {BlockKind::Toc, "1;33", "TOC"},
    {BlockKind::OsImage, "1;32", "OS image, as the TOC describes it"},
    {BlockKind::OsImageErased, "32", "OS image block of the TOC, but erased"},
    {BlockKind::Erased, "2", "erased"},
    {BlockKind::Bad, "1;31", "bad"},
    {BlockKind::Reserved, "35", "reserved"},
    {BlockKind::Other, "36", "data that nothing describes"},
};

const KindInfo& InfoOf(BlockKind k) {
  for (const auto& info : kKinds)
    if (info.kind == k) return info;
  return kKinds[0];
}

std::string Painted(BlockKind k, const std::string& text, bool colour) {
  if (!colour) return text;
  return std::string("\x1b[") + InfoOf(k).colour + "m" + text + "\x1b[0m";
}

}  // namespace

// Prints 64 blocks a row, each row headed by its first block number, then a legend with the count
// of each kind. The value of a BlockKind is itself the character drawn.
std::string RenderMap(const std::vector<BlockKind>& kinds, bool colour) {
  constexpr size_t kPerRow = 64;
  std::string out;
  for (size_t row = 0; row < kinds.size(); row += kPerRow) {
    char head[32];
    std::snprintf(head, sizeof head, "%6zu  ", row);
    out += head;
    size_t end = std::min(kinds.size(), row + kPerRow);
    // Runs of one kind share one colour sequence.
    for (size_t i = row; i < end;) {
      size_t j = i;
      while (j < end && kinds[j] == kinds[i]) j++;
      out += Painted(kinds[i], std::string(j - i, static_cast<char>(kinds[i])), colour);
      i = j;
    }
    out += "\n";
  }
  out += "\n";
  for (const auto& info : kKinds) {
    size_t n = std::count(kinds.begin(), kinds.end(), info.kind);
    char line[96];
    std::snprintf(line, sizeof line, "  %5zu  ", n);
    out += Painted(info.kind, std::string(1, static_cast<char>(info.kind)), colour) + line + info.meaning + "\n";
  }
  return out;
}

// Checks in boot order and returns the first break: boot loader, then TOC, then OS image. At each
// stage a reported power cut is named before the contents are looked at. Erased contents are not a
// break here, and nothing is returned when no break is found.
std::optional<std::string> BootChainBreak(std::span<const uint8_t> image, uint32_t blocks,
                                          const std::array<bool, 3>& interrupted) {
  constexpr size_t kStepLoaderBytes = 16384;
  constexpr size_t kChecksumOffset = 8;
  constexpr size_t kSummedFrom = 16;
  if (interrupted[0]) return "a power cut interrupted the boot loader write (blocks 0 to 4)";
  if (blocks > 0 && image.size() >= kBlockSize) {
    // The step loader's data: the data bytes of the first 8 sectors.
    std::vector<uint8_t> loader;
    loader.reserve(kStepLoaderBytes);
    for (size_t s = 0; s < kStepLoaderBytes / kDataSize; s++) {
      auto data = image.subspan(s * kRecordSize, kDataSize);
      loader.insert(loader.end(), data.begin(), data.end());
    }
    const bool erased = std::all_of(loader.begin(), loader.end(), [](uint8_t b) { return b == 0xFF; });
    if (!erased) {
      uint32_t sum = 0;
      // Sums single bytes from offset 16, which leaves out the stored checksum at offset 8. The
      // largest possible sum, 16368 * 255 = 4173840, fits easily into 32 bits.
      for (size_t i = kSummedFrom; i < kStepLoaderBytes; i++) sum += loader[i];
      const uint32_t stored = LoadLe32(loader.data() + kChecksumOffset);
      if (stored != sum)
        return "the step loader in block 0 fails its checksum (stored " + host::Hex(stored, 8) + ", computed " +
               host::Hex(sum, 8) + ")";
    }
  }
  if (interrupted[1]) return "a power cut interrupted the TOC write (block 5)";
  if (blocks > kTocBlock && image.size() >= (kTocBlock + 1) * kBlockSize) {
    auto record = image.subspan(size_t{kTocSector} * kRecordSize, kRecordSize);
    // An erased record must be sorted out before DecodeToc, which rejects it like any other
    // invalid TOC.
    const bool erased = std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0xFF; });
    std::string whyNot;
    if (!erased && !DecodeToc(record, whyNot)) return "the TOC in block 5 is not valid: " + whyNot;
  }
  if (interrupted[2]) return "a power cut interrupted the OS image write (blocks 6 on)";
  return std::nullopt;
}

}  // namespace flashview
