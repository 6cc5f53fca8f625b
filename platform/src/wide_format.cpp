// The printf family of the device's runtime: one formatter for the wide
// strings of NKDbgPrintfW / wsprintfW / StringCchPrintfW and the single-byte
// strings of StringCchPrintfA.
//
// The device's conventions, not glibc's: %s is a string of the format's own
// width and %S one of the other width (%hs always single-byte, %ls / %ws
// always wide); `l` is 32 bits (LONG), 64 bits need `ll` or `I64`; %B prints
// one byte as two upper-case hexadecimal digits. %n is not supported: it is
// printed as is, like every other unknown conversion.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "platform_internal.h"

namespace host::detail {
namespace {

// Field widths and precisions beyond this are clamped: no trace line comes
// near it, and a stray "%999999999d" must not allocate gigabytes.
constexpr int kMaxField = 4096;

enum class Length { Default, Char, Short, Long, LongLong, Size };

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  int width = 0;
  int precision = -1;  // -1: none given
  Length length = Length::Default;
};

template <typename C>
class Formatter {
 public:
  // Appends to `out`, which the caller may reuse from line to line.
  Formatter(const C* format, va_list args, std::basic_string<C>& out) : p_(format), out_(out) { va_copy(args_, args); }
  ~Formatter() { va_end(args_); }
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  void Run() {
    if (p_ == nullptr) return;
    while (*p_ != 0) {
      if (*p_ != C('%')) {
        const C* text = p_;
        while (*p_ != 0 && *p_ != C('%')) ++p_;
        out_.append(text, p_);
        continue;
      }
      Conversion();
    }
  }

 private:
  static bool IsDigit(C c) { return c >= C('0') && c <= C('9'); }

  // Reads digits, saturating at kMaxField so that no count overflows.
  int ReadCount() {
    int value = 0;
    while (IsDigit(*p_)) {
      value = value * 10 + static_cast<int>(*p_ - C('0'));
      if (value > kMaxField) value = kMaxField;
      ++p_;
    }
    return value;
  }

  // One conversion, `p_` on its '%'. Leaves `p_` after it; on the
  // terminator when the format ends inside the conversion.
  void Conversion() {
    const C* start = p_++;
    Spec spec;
    for (;; ++p_) {
      C c = *p_;
      if (c == C('-'))
        spec.left = true;
      else if (c == C('0'))
        spec.zero = true;
      else if (c == C('+'))
        spec.plus = true;
      else if (c == C(' '))
        spec.space = true;
      else if (c == C('#'))
        spec.alternate = true;
      else
        break;
    }
    if (*p_ == C('*')) {
      ++p_;
      int w = va_arg(args_, int);
      if (w < 0) {
        spec.left = true;
        spec.width = w < -kMaxField ? kMaxField : -w;
      } else {
        spec.width = w > kMaxField ? kMaxField : w;
      }
    } else {
      spec.width = ReadCount();
    }
    if (*p_ == C('.')) {
      ++p_;
      if (*p_ == C('*')) {
        ++p_;
        int prec = va_arg(args_, int);
        spec.precision = prec < 0 ? -1 : (prec > kMaxField ? kMaxField : prec);
      } else {
        spec.precision = ReadCount();
      }
    }
    ParseLength(spec);

    C conv = *p_;
    if (conv == 0) {  // the format ends inside the conversion: print it as is
      out_.append(start, p_);
      return;
    }
    ++p_;
    switch (conv) {
      case C('d'):
      case C('i'): Signed(spec); break;
      case C('u'): Unsigned(spec, ReadUnsigned(spec.length), 10, false); break;
      case C('x'): Unsigned(spec, ReadUnsigned(spec.length), 16, false); break;
      case C('X'): Unsigned(spec, ReadUnsigned(spec.length), 16, true); break;
      case C('o'): Unsigned(spec, ReadUnsigned(spec.length), 8, false); break;
      case C('p'): {
        Spec pointer;
        pointer.left = spec.left;
        pointer.width = spec.width;
        pointer.precision = static_cast<int>(2 * sizeof(void*));
        Unsigned(pointer, reinterpret_cast<uintptr_t>(va_arg(args_, void*)), 16, true);
        break;
      }
      case C('B'): {
        unsigned byte = static_cast<unsigned>(va_arg(args_, int)) & 0xFFu;
        static const char kHex[] = "0123456789ABCDEF";
        std::basic_string<C> digits{C(kHex[byte >> 4]), C(kHex[byte & 0xF])};
        Pad(spec, digits, spec.zero && !spec.left);
        break;
      }
      case C('c'):
      case C('C'): Character(spec, WantsWide(spec.length, conv == C('c'))); break;
      case C('s'):
      case C('S'): String(spec, WantsWide(spec.length, conv == C('s'))); break;
      case C('%'): out_.push_back(C('%')); break;
      default:  // unknown: printed as is, nothing consumed
        out_.append(start, p_);
        break;
    }
  }

  void ParseLength(Spec& spec) {
    C c = *p_;
    if (c == C('h')) {
      ++p_;
      spec.length = Length::Short;
      if (*p_ == C('h')) {
        ++p_;
        spec.length = Length::Char;
      }
    } else if (c == C('l')) {
      ++p_;
      spec.length = Length::Long;
      if (*p_ == C('l')) {
        ++p_;
        spec.length = Length::LongLong;
      }
    } else if (c == C('w')) {
      ++p_;
      spec.length = Length::Long;  // wide for c/s, 32 bits for numbers
    } else if (c == C('z')) {
      ++p_;
      spec.length = Length::Size;
    } else if (c == C('I')) {
      ++p_;
      if (p_[0] == C('6') && p_[1] == C('4')) {
        p_ += 2;
        spec.length = Length::LongLong;
      } else if (p_[0] == C('3') && p_[1] == C('2')) {
        p_ += 2;
        spec.length = Length::Long;
      } else {
        spec.length = Length::Size;
      }
    }
  }

  // Whether a %c / %s argument is wide: `h` says single-byte, `l`/`w` wide,
  // otherwise the lower-case letter means the format's own width.
  static bool WantsWide(Length length, bool lowerCase) {
    if (length == Length::Short) return false;
    if (length == Length::Long) return true;
    constexpr bool kFormatIsWide = sizeof(C) == sizeof(WCHAR);
    return lowerCase == kFormatIsWide;
  }

  uint64_t ReadUnsigned(Length length) {
    switch (length) {
      case Length::Char: return static_cast<unsigned char>(va_arg(args_, unsigned));
      case Length::Short: return static_cast<uint16_t>(va_arg(args_, unsigned));
      case Length::LongLong: return va_arg(args_, unsigned long long);
      case Length::Size: return va_arg(args_, size_t);
      default: return va_arg(args_, unsigned);
    }
  }

  void Signed(const Spec& spec) {
    int64_t value;
    switch (spec.length) {
      // %hhd prints the argument as a signed char, sign and all.
      // NOLINTNEXTLINE(bugprone-signed-char-misuse)
      case Length::Char: value = static_cast<signed char>(va_arg(args_, int)); break;
      case Length::Short: value = static_cast<int16_t>(va_arg(args_, int)); break;
      case Length::LongLong: value = va_arg(args_, long long); break;
      case Length::Size: value = va_arg(args_, ptrdiff_t); break;
      default: value = va_arg(args_, int); break;
    }
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::basic_string<C> prefix;
    if (value < 0)
      prefix.push_back(C('-'));
    else if (spec.plus)
      prefix.push_back(C('+'));
    else if (spec.space)
      prefix.push_back(C(' '));
    Number(spec, magnitude, 10, false, prefix);
  }

  void Unsigned(const Spec& spec, uint64_t value, unsigned base, bool upper) {
    std::basic_string<C> prefix;
    if (spec.alternate && value != 0) {
      if (base == 16)
        prefix = {C('0'), C(upper ? 'X' : 'x')};
      else if (base == 8)
        prefix = {C('0')};
    }
    Number(spec, value, base, upper, prefix);
  }

  // Every trace line formats numbers: the digits are built from the last
  // one back, at the end of a buffer of their own, and copied out in order.
  void Number(const Spec& spec, uint64_t value, unsigned base, bool upper, const std::basic_string<C>& prefix) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    C buffer[24];  // 22 octal digits at most
    C* const digitsEnd = buffer + sizeof buffer / sizeof buffer[0];
    C* digits = digitsEnd;
    // Constant divisors: a shift for hexadecimal and octal, a multiplication
    // for decimal, instead of a 64-bit division per digit.
    if (base == 16) {
      for (uint64_t v = value; v != 0; v >>= 4) *--digits = C(digitSet[v & 15]);
    } else if (base == 8) {
      for (uint64_t v = value; v != 0; v >>= 3) *--digits = C(digitSet[v & 7]);
    } else {
      for (uint64_t v = value; v != 0; v /= 10) *--digits = C(digitSet[v % 10]);
    }
    if (digits == digitsEnd && spec.precision != 0) *--digits = C('0');
    const size_t count = static_cast<size_t>(digitsEnd - digits);
    // An octal '#' needs one leading zero, which the precision may provide.
    size_t lead = prefix.size();
    if (base == 8 && lead != 0 && count != 0 && digits[0] == C('0')) lead = 0;
    size_t zeros = spec.precision > static_cast<int>(count) ? static_cast<size_t>(spec.precision) - count : 0;
    // The '0' flag fills between sign and digits, and only without precision.
    if (spec.zero && !spec.left && spec.precision < 0 && static_cast<size_t>(spec.width) > lead + count)
      zeros = static_cast<size_t>(spec.width) - lead - count;
    const size_t length = lead + zeros + count;
    const size_t fill = static_cast<size_t>(spec.width) > length ? static_cast<size_t>(spec.width) - length : 0;
    if (fill == 0 && lead == 0 && zeros == 0) {  // the common case: just the digits
      out_.append(digits, count);
      return;
    }
    const size_t at = out_.size();
    out_.resize(at + fill + length);
    C* o = &out_[at];
    if (!spec.left) o = std::fill_n(o, fill, C(' '));
    o = std::copy_n(prefix.data(), lead, o);
    o = std::fill_n(o, zeros, C('0'));
    o = std::copy_n(digits, count, o);
    if (spec.left) std::fill_n(o, fill, C(' '));
  }

  void Pad(const Spec& spec, const std::basic_string<C>& text, bool zeros) {
    size_t fill = static_cast<size_t>(spec.width) > text.size() ? static_cast<size_t>(spec.width) - text.size() : 0;
    if (!spec.left) out_.append(fill, zeros ? C('0') : C(' '));
    out_.append(text);
    if (spec.left) out_.append(fill, C(' '));
  }

  // A unit of the other width: single-byte to wide keeps the byte value;
  // wide to single-byte keeps what fits in a byte, else '?'.
  static C Convert(unsigned unit) { return unit <= (sizeof(C) == 1 ? 0xFFu : 0xFFFFu) ? C(unit) : C('?'); }

  void Character(const Spec& spec, bool wide) {
    unsigned value = static_cast<unsigned>(va_arg(args_, int));
    unsigned unit = wide ? (value & 0xFFFFu) : (value & 0xFFu);
    Pad(spec, std::basic_string<C>(1, Convert(unit)), false);
  }

  void String(const Spec& spec, bool wide) {
    const void* arg = va_arg(args_, const void*);
    size_t limit = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
    std::basic_string<C> text;
    if (arg == nullptr) {
      static const char kNull[] = "(null)";
      for (size_t i = 0; kNull[i] != 0 && i < limit; ++i) text.push_back(C(kNull[i]));
    } else if (wide) {
      const WCHAR* s = static_cast<const WCHAR*>(arg);
      for (size_t i = 0; i < limit && s[i] != 0; ++i) text.push_back(Convert(s[i]));
    } else {
      const unsigned char* s = static_cast<const unsigned char*>(arg);
      for (size_t i = 0; i < limit && s[i] != 0; ++i) text.push_back(Convert(s[i]));
    }
    Pad(spec, text, false);
  }

  const C* p_;
  va_list args_;
  std::basic_string<C>& out_;
};

constexpr size_t kWsprintfMax = 1024;          // characters, terminator included
constexpr size_t kStrsafeMaxCch = 2147483647;  // the platform's limit for every bounded routine

template <typename C>
HRESULT BoundedPrint(C* dest, size_t cchDest, const C* format, va_list args) {
  if (dest == nullptr || cchDest == 0 || cchDest > kStrsafeMaxCch) return STRSAFE_E_INVALID_PARAMETER;
  if (format == nullptr) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  std::basic_string<C> text;
  Formatter<C>(format, args, text).Run();
  size_t count = text.size() < cchDest ? text.size() : cchDest - 1;
  std::memcpy(dest, text.data(), count * sizeof(C));
  dest[count] = 0;
  return count == text.size() ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace

std::u16string FormatWide(const WCHAR* format, va_list args) {
  std::basic_string<WCHAR> text;
  Formatter<WCHAR>(format, args, text).Run();
  return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

}  // namespace host::detail

namespace {

struct TraceLine {
  std::basic_string<WCHAR> wide;
  std::string utf8;
};

// Set once this thread's kept line is destroyed (a thread, or the process,
// ending); a trace from a later destructor then uses a line of its own.
thread_local bool t_keptLineGone = false;

struct KeptTraceLine {
  ~KeptTraceLine() { t_keptLineGone = true; }
  TraceLine line;
  bool inUse = false;  // a sink traces from inside a line
};

}  // namespace

// A trace line per record or block is common, so the line and its UTF-8 form
// live in buffers this thread keeps.
extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  TraceLine own;
  KeptTraceLine* kept = nullptr;
  if (!t_keptLineGone) {
    thread_local KeptTraceLine keptLine;
    if (!keptLine.inUse) kept = &keptLine;
  }
  TraceLine& line = kept ? kept->line : own;
  line.wide.clear();
  line.utf8.clear();
  va_list args;
  va_start(args, lpszFmt);
  host::detail::Formatter<WCHAR>(lpszFmt, args, line.wide).Run();
  va_end(args);
  host::detail::AppendToUtf8(
      line.utf8, std::u16string_view(reinterpret_cast<const char16_t*>(line.wide.data()), line.wide.size()));
  if (kept) kept->inUse = true;
  host::detail::EmitTrace(line.utf8);
  if (kept) kept->inUse = false;
}

// Against Windows' headers these three are Windows' own.
#if !defined(_WIN32)
extern "C" int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
  if (lpOut == nullptr) return 0;
  va_list args;
  va_start(args, lpFmt);
  std::u16string text = host::detail::FormatWide(lpFmt, args);
  va_end(args);
  size_t count = text.size() < host::detail::kWsprintfMax ? text.size() : host::detail::kWsprintfMax - 1;
  std::memcpy(lpOut, text.data(), count * sizeof(WCHAR));
  lpOut[count] = 0;
  return static_cast<int>(count);
}

extern "C" HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  HRESULT hr = host::detail::BoundedPrint(pszDest, cchDest, pszFormat, args);
  va_end(args);
  return hr;
}

extern "C" HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  HRESULT hr = host::detail::BoundedPrint(pszDest, cchDest, pszFormat, args);
  va_end(args);
  return hr;
}
#endif  // !_WIN32
