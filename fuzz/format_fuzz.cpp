// Fuzzes the printf family with arbitrary format strings and arguments.
// Whatever conversion takes an argument, it must be valid: every argument is
// an address inside one mapped region of text that reads as terminated
// strings in both widths, and the region lies across a 4 GiB boundary, so
// that read as a 32-bit number the same argument is a small negative number,
// zero or a small positive one (in the 32-bit build, where pointers are
// 32-bit numbers, the region lies wherever the kernel maps it). The input: a
// byte choosing the bounded destination's size, the format (read in both
// widths); after fuzz::kPartSeparator 16-bit offsets into the region for the
// arguments in order (missing ones differ from each other anyway). A
// conversion takes at most three arguments (width, precision, value) and
// starts with a '%', so inputs with more '%' than kMaxConversions are
// skipped. Odd numbers are out of reach: a wide string must be aligned.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ceplatform.h"
#include "fuzz_support.h"
#include "host/host_platform.h"

namespace {

constexpr size_t kMaxConversions = 16;
constexpr size_t kArguments = 3 * kMaxConversions;
constexpr size_t kRegionBytes = 1 << 17;  // 64 Ki wide units, half below the boundary

// Text in both widths: runs of 31 units, each unit two non-zero bytes, then a
// zero unit.
const char16_t* Fill(void* got) {
  auto* units = static_cast<char16_t*>(got);
  for (size_t i = 0; i < kRegionBytes / 2; ++i)
    units[i] = i % 32 == 31 ? 0 : static_cast<char16_t>(0x4100 | (0x20 + i % 0x5F));
  units[kRegionBytes / 2 - 1] = 0;
  ::mprotect(got, kRegionBytes, PROT_READ);
  return static_cast<const char16_t*>(got);
}

const char16_t* Region() {
  static const char16_t* region = [] {
    if constexpr (sizeof(void*) == 4) {
      // 32-bit pointers (the fuzz32 build) are the 32-bit numbers themselves:
      // no boundary to straddle; anywhere the kernel puts it.
      void* got = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (got == MAP_FAILED) std::abort();
      return Fill(got);
    } else {
      // Well above AddressSanitizer's shadow memory.
      for (uint64_t boundary = 0x110000000000; boundary < 0x120000000000; boundary += 0x100000000) {
        void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(boundary - kRegionBytes / 2));
        void* got =
            ::mmap(at, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) continue;
        if (got != at) {
          ::munmap(got, kRegionBytes);
          continue;
        }
        return Fill(got);
      }
      std::abort();
    }
  }();
  return region;
}

template <typename C>
size_t CountPercent(const std::vector<C>& s) {
  size_t n = 0;
  for (C c : s) n += (c == C('%'));
  return n;
}

#define A4(i) a[i], a[i + 1], a[i + 2], a[i + 3]
#define ARGS A4(0), A4(4), A4(8), A4(12), A4(16), A4(20), A4(24), A4(28), A4(32), A4(36), A4(40), A4(44)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  host::SetTraceSink([](const std::string&) {});
  Region();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(data, size, 2);
  fuzz::Input in(parts[0]);
  // The first byte picks the size of the bounded destination.
  const size_t cch = in.Byte();
  const fuzz::Bytes format = in.Rest();

  const void* a[kArguments];
  fuzz::Input offsets(parts[1]);
  for (size_t k = 0; k < kArguments; ++k) {
    const uint32_t unit = offsets.Empty() ? static_cast<uint32_t>(k * 1031 + 0x7F00) : offsets.Le16();
    a[k] = Region() + unit % (kRegionBytes / 2);
  }
  static_assert(sizeof(a) / sizeof(a[0]) == 48, "ARGS names 48 arguments");

  std::vector<WCHAR> wide(format.size() / 2 + 1, 0);
  std::memcpy(wide.data(), format.data(), format.size() / 2 * 2);
  std::vector<char> narrow(format.size() + 1, 0);
  if (!format.empty()) std::memcpy(narrow.data(), format.data(), format.size());
  if (CountPercent(wide) > kMaxConversions || CountPercent(narrow) > kMaxConversions) return 0;

  std::vector<WCHAR> out(1024);
  int count = wsprintfW(out.data(), wide.data(), ARGS);
  if (count < 0 || count > 1023 || out[static_cast<size_t>(count)] != 0) __builtin_trap();
  NKDbgPrintfW(wide.data(), ARGS);

  // Exactly cchDest units, so that AddressSanitizer sees any write past them.
  if (cch != 0) {
    std::unique_ptr<WCHAR[]> bounded(new WCHAR[cch]);
    HRESULT hr = StringCchPrintfW(bounded.get(), cch, wide.data(), ARGS);
    if (hr != S_OK && hr != STRSAFE_E_INSUFFICIENT_BUFFER) __builtin_trap();
    size_t length = 0;
    if (StringCchLengthW(bounded.get(), cch, &length) != S_OK) __builtin_trap();

    std::unique_ptr<char[]> boundedA(new char[cch]);
    hr = StringCchPrintfA(boundedA.get(), cch, narrow.data(), ARGS);
    if (hr != S_OK && hr != STRSAFE_E_INSUFFICIENT_BUFFER) __builtin_trap();
    if (StringCchLengthA(boundedA.get(), cch, &length) != S_OK) __builtin_trap();
  }
  return 0;
}
