// The string routines of the device's runtime over 16-bit WCHAR, the bounded
// (StringCch) forms, the code-page conversions and the host's UTF-8 bridge.
#include <bit>
#include <cstdint>
#include <cstring>

#include "host/utf8.h"
#include "platform_internal.h"

// Against Windows' headers the runtime's routines are Windows' own; only the
// UTF-8 bridge below is ours.
#if !defined(_WIN32)

namespace {

constexpr size_t kStrsafeMaxCch = 2147483647;  // the platform's limit for every bounded routine

// Returns `max` when no terminator lies within `max` units, which callers use as the sign of an
// unterminated string. The bound is tested first, so s[max] is not read.
template <typename C>
size_t BoundedLength(const C* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// ASCII-only folding to lower case, as the runtime does in the "C" locale.
WCHAR FoldCase(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + (u'a' - u'A')) : c; }

// The terminator has to lie within cchMax: "abc" gives 3 with cchMax 4, but an error and length 0
// with cchMax 3. A cchMax of 0 therefore fails as well.
template <typename C>
HRESULT LengthOf(const C* psz, size_t cchMax, size_t* pcchLength) {
  HRESULT hr = STRSAFE_E_INVALID_PARAMETER;
  size_t length = 0;
  if (psz != nullptr && cchMax <= kStrsafeMaxCch) {
    length = BoundedLength(psz, cchMax);
    if (length < cchMax)
      hr = S_OK;
    else
      length = 0;
  }
  // The length is optional for the caller and is set to 0 on failure, so it does not keep an old
  // value.
  if (pcchLength != nullptr) *pcchLength = length;
  return hr;
}

// Copies src behind dest[0..used) within cchDest units; the result is always
// terminated, and cut when it does not fit.
HRESULT CopyInto(LPWSTR dest, size_t cchDest, size_t used, LPCWSTR src) {
  // One unit is held back for the terminator. With used == cchDest the subtraction would wrap
  // around to a huge room.
  size_t room = cchDest - used - 1;  // callers ensure used < cchDest
  size_t i = 0;
  for (; i < room && src[i] != 0; ++i) dest[used + i] = src[i];
  dest[used + i] = 0;
  // src[i] is the terminator or the first unit left out, so an exact fit counts as success. With
  // cchDest 5, used 2 and "abc", the room is 2: "ab" is copied, index 4 gets the terminator and
  // the result is an error.
  return src[i] == 0 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace

// ------------------------------------------------------------ bounded forms

extern "C" HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  if (pszDest == nullptr || cchDest == 0 || cchDest > kStrsafeMaxCch) return STRSAFE_E_INVALID_PARAMETER;
  // The destination is known to be usable here, so it is emptied; StringCchCatW leaves its
  // existing text alone in the same case.
  if (pszSrc == nullptr) {
    pszDest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  return CopyInto(pszDest, cchDest, 0, pszSrc);
}

extern "C" HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  if (pszDest == nullptr || cchDest == 0 || cchDest > kStrsafeMaxCch || pszSrc == nullptr)
    return STRSAFE_E_INVALID_PARAMETER;
  // Also establishes what CopyInto requires, a position below cchDest.
  size_t used = BoundedLength(pszDest, cchDest);
  if (used == cchDest) return STRSAFE_E_INVALID_PARAMETER;  // destination not terminated within its size
  return CopyInto(pszDest, cchDest, used, pszSrc);
}

extern "C" HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength) {
  return LengthOf(psz, cchMax, pcchLength);
}

extern "C" HRESULT StringCchLengthA(LPCSTR psz, size_t cchMax, size_t* pcchLength) {
  return LengthOf(psz, cchMax, pcchLength);
}

// --------------------------------------------------------------- code pages

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar) {
  // A length of -1 stands for a terminated string, while 0 and other negative lengths are refused.
  // A null destination is accepted only with size 0, which asks for the required size.
  if (CodePage != CP_ACP || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (lpWideCharStr == nullptr && cchWideChar != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is counted and converted too, so "abc" gives 4. With an explicit length
  // exactly that many bytes are converted and no terminator is added.
  size_t count =
      cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  if (count > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cchWideChar == 0) return static_cast<int>(count);
  // Checked before the first write, so a destination that is too small stays unchanged.
  if (static_cast<size_t>(cchWideChar) < count) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Each byte becomes the unit of the same value. Going through unsigned char keeps 0xE9 as
  // 0x00E9; a signed char would be extended to 0xFFE9.
  for (size_t i = 0; i < count; ++i) lpWideCharStr[i] = static_cast<unsigned char>(lpMultiByteStr[i]);
  return static_cast<int>(count);
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
  if (CodePage != CP_ACP || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (lpMultiByteStr == nullptr && cbMultiByte != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t count =
      cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  if (count > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The whole input is scanned before the size is looked at, so the caller gets the flag from a
  // size query and from a call with too small a buffer as well.
  BOOL usedDefault = FALSE;
  for (size_t i = 0; i < count; ++i)
    if (lpWideCharStr[i] > 0xFF) usedDefault = TRUE;
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault;
  if (cbMultiByte == 0) return static_cast<int>(count);
  if (static_cast<size_t>(cbMultiByte) < count) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // One replacement byte is written per unit, so a surrogate pair yields two of them and the count
  // stays equal to the number of units.
  const char defaultChar = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
  for (size_t i = 0; i < count; ++i)
    lpMultiByteStr[i] = lpWideCharStr[i] > 0xFF ? defaultChar : static_cast<char>(lpWideCharStr[i]);
  return static_cast<int>(count);
}

// ------------------------------------------------------- C string routines

size_t wcslen(const WCHAR* s) { return std::char_traits<char16_t>::length(s); }

size_t wcsnlen(const WCHAR* s, size_t maxlen) { return BoundedLength(s, maxlen); }

WCHAR* wcscpy(WCHAR* dest, const WCHAR* src) {
  size_t i = 0;
  // The test comes after the copy, so the terminator is copied as well.
  do {
    dest[i] = src[i];
  } while (src[i++] != 0);
  return dest;
}

// Writes exactly `count` units. "ab" with count 4 is padded with two zeros, whereas "abcd" with
// count 2 leaves "ab" without a terminator.
WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t count) {
  size_t i = 0;
  for (; i < count && src[i] != 0; ++i) dest[i] = src[i];
  for (; i < count; ++i) dest[i] = 0;
  return dest;
}

WCHAR* wcscat(WCHAR* dest, const WCHAR* src) {
  wcscpy(dest + wcslen(dest), src);
  return dest;
}

int wcscmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    // Compares 16-bit units, not code points: a surrogate pair sorts below U+E000 to U+FFFF.
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    // Stops at a common terminator, so neither string is read past its end even when `count` is
    // larger.
    if (a[i] == 0) return 0;
  }
  return 0;
}

// Ordering follows the lower-case values: '_' (0x5F) sorts before 'A', which is folded to 0x61,
// although wcscmp puts it after. Letters outside ASCII must match exactly.
int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    WCHAR x = FoldCase(*a);
    WCHAR y = FoldCase(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    // Tested before the end check, so searching for 0 finds the terminator.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

// The cast selects the const overload; without it this function would call itself without end.
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* found = nullptr;
  for (;; ++s) {
    // Same order as in wcschr, so a search for 0 returns the terminator here too.
    if (*s == c) found = s;
    if (*s == 0) return found;
  }
}

WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcspbrk(const WCHAR* s, const WCHAR* accept) {
  // The outer loop runs over `s`, so the earliest match in `s` wins, whatever the order in
  // `accept`. An empty `accept` matches nothing.
  for (; *s != 0; ++s)
    for (const WCHAR* a = accept; *a != 0; ++a)
      if (*s == *a) return s;
  return nullptr;
}

WCHAR* wcspbrk(WCHAR* s, const WCHAR* accept) {
  return const_cast<WCHAR*>(wcspbrk(static_cast<const WCHAR*>(s), accept));
}

#endif  // !_WIN32

// ------------------------------------------------------------------- UTF-8

namespace host {

namespace detail {

void AppendToUtf8(std::string& out, std::u16string_view text) {
  const size_t at = out.size();
  out.resize(at + 3 * text.size());  // three bytes a unit at most (a pair: four for two)
  char* o = out.data() + at;
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  while (p != end) {
    // Runs of ASCII, most of every trace line, four units a step.
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 4) {
        uint64_t units;
        std::memcpy(&units, p, sizeof units);
        if ((units & 0xFF80FF80FF80FF80ull) != 0) break;
        const uint32_t bytes = static_cast<uint32_t>((units & 0xFF) | ((units >> 8) & 0xFF00) |
                                                     ((units >> 16) & 0xFF0000) | ((units >> 24) & 0xFF000000));
        std::memcpy(o, &bytes, sizeof bytes);
        o += 4;
        p += 4;
      }
      if (p == end) break;
    }
    uint32_t cp = *p++;
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && p != end && *p >= 0xDC00 && *p <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*p++ - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // unpaired surrogate
    }
    o = utf8::Encode(cp, o);
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace detail

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  detail::AppendToUtf8(out, text);  // makes its room in one step
  return out;
}

// Malformed input becomes U+FFFD, one per maximal ill-formed subsequence:
// a bad lead byte, or a lead with the continuation bytes that were valid
// for it before the sequence broke off.
std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t length = 0;
  for (size_t i = 0; i < text.size(); i += length) {
    const uint32_t cp = utf8::Decode(text, i, length);
    utf8::AppendUtf16(out, cp == utf8::kInvalid ? 0xFFFD : cp);
  }
  return out;
}

}  // namespace host
