// Fuzzes the printf family with arbitrary format strings. The arguments are
// fixed: every one is a pointer to text that reads as a terminated string in
// both widths, so whichever conversion takes it, it is valid. A conversion
// takes at most three arguments (width, precision, value) and starts with a
// '%', so inputs with more '%' than kMaxConversions are skipped.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ceplatform.h"

namespace {

constexpr size_t kMaxConversions = 16;
const char16_t kText[] = u"fuzz";  // as single-byte text: "f"

#define A4 kText, kText, kText, kText
#define ARGS A4, A4, A4, A4, A4, A4, A4, A4, A4, A4, A4, A4  // 48 = 3 * kMaxConversions

template <typename C>
size_t CountPercent(const std::vector<C>& s) {
  size_t n = 0;
  for (C c : s) n += (c == C('%'));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the bounded destination.
  size_t cch = data[0];
  ++data;
  --size;

  std::vector<WCHAR> wide(size / 2 + 1, 0);
  std::memcpy(wide.data(), data, size / 2 * 2);
  std::vector<char> narrow(size + 1, 0);
  std::memcpy(narrow.data(), data, size);
  if (CountPercent(wide) > kMaxConversions || CountPercent(narrow) > kMaxConversions) return 0;

  std::vector<WCHAR> out(1024);
  int count = wsprintfW(out.data(), wide.data(), ARGS);
  if (count < 0 || count > 1023 || out[static_cast<size_t>(count)] != 0) __builtin_trap();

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
