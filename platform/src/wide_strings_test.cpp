/*
 * Checks the platform's wide-string calls: the bounded StringCch functions, the two code page
 * conversions, the C wide routines and the host's UTF-8 converters. Many tests fill a buffer with
 * '#' first, so that a unit the call must leave alone can be told from one it wrote. Tables pair
 * inputs with the expected result, and the conversion tests set the last error to 0 before a call
 * whose error code they check. U8 turns wide text into UTF-8 for comparing and for messages, so
 * the bounded tests also lean on the converter that the last section covers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ceplatform.h"
#include "host/host_platform.h"

namespace {

std::string U8(const WCHAR* s) { return host::ToUtf8(s); }

// ------------------------------------------------------------ bounded forms

TEST(StringCchCopy, CopiesOrCutsWithinTheBuffer) {
  struct Row {
    size_t cch;
    const char16_t* src;
    HRESULT hr;
    const char16_t* want;
  };
  // cch counts the terminator: abc takes four units, so 4 is an exact fit, while 3 keeps ab plus
  // the zero and reports the cut. With 1 only the zero fits, which is success for an empty source.
  const Row rows[] = {
      {8, u"abc", S_OK, u"abc"},
      {4, u"abc", S_OK, u"abc"},
      {3, u"abc", STRSAFE_E_INSUFFICIENT_BUFFER, u"ab"},
      {1, u"abc", STRSAFE_E_INSUFFICIENT_BUFFER, u""},
      {1, u"", S_OK, u""},
  };
  for (const Row& r : rows) {
    std::vector<WCHAR> buffer(r.cch + 2, u'#');
    EXPECT_EQ(StringCchCopyW(buffer.data(), r.cch, r.src), r.hr) << r.cch << " " << U8(r.src);
    EXPECT_EQ(U8(buffer.data()), U8(r.want));
    EXPECT_EQ(buffer[r.cch], u'#');
    EXPECT_EQ(buffer[r.cch + 1], u'#');
  }
}

TEST(StringCchCopy, InvalidArguments) {
  WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(StringCchCopyW(buffer, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(StringCchCopyW(nullptr, 4, u"a"), STRSAFE_E_INVALID_PARAMETER);
  // 2147483648 is one more than the largest count strsafe accepts, so the call must fail on the
  // number alone.
  EXPECT_EQ(StringCchCopyW(buffer, size_t{2147483648u}, u"a"), STRSAFE_E_INVALID_PARAMETER);
  // The source is bad but the buffer is usable, so after the failure it must hold an empty string,
  // not its old text.
  EXPECT_EQ(StringCchCopyW(buffer, 4, nullptr), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], u'\0');
}

TEST(StringCchCat, AppendsOrCutsWithinTheBuffer) {
  struct Row {
    size_t cch;
    const char16_t* start;
    const char16_t* src;
    HRESULT hr;
    const char16_t* want;
  };
  // Start, source and one terminator share cch: 6 + 4 + 1 makes 11 an exact fit. At 10 the last
  // letter is dropped; at 7 the start and its zero already fill the buffer, so nothing is appended
  // and the cut is reported.
  const Row rows[] = {
      {16, u"\\NAND\\", u"apps", S_OK, u"\\NAND\\apps"},
      {11, u"\\NAND\\", u"apps", S_OK, u"\\NAND\\apps"},
      {10, u"\\NAND\\", u"apps", STRSAFE_E_INSUFFICIENT_BUFFER, u"\\NAND\\app"},
      {7, u"\\NAND\\", u"apps", STRSAFE_E_INSUFFICIENT_BUFFER, u"\\NAND\\"},
      {4, u"", u"", S_OK, u""},
  };
  for (const Row& r : rows) {
    std::vector<WCHAR> buffer(r.cch + 2, u'#');
    std::u16string start = r.start;
    // The extra one copies the terminator, which the append needs to find the end of the text;
    // each start must therefore be shorter than its cch.
    std::copy(start.c_str(), start.c_str() + start.size() + 1, buffer.begin());
    EXPECT_EQ(StringCchCatW(buffer.data(), r.cch, r.src), r.hr) << r.cch;
    EXPECT_EQ(U8(buffer.data()), U8(r.want)) << r.cch;
    EXPECT_EQ(buffer[r.cch], u'#');
  }
}

TEST(StringCchCat, UnterminatedDestinationIsRefused) {
  WCHAR buffer[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(StringCchCatW(buffer, 4, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(std::u16string(buffer, 4), u"abcd");
  EXPECT_EQ(StringCchCatW(buffer, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchCatW(nullptr, 4, u"x"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(StringCchLength, CountsWithinTheLimit) {
  size_t length = 99;
  EXPECT_EQ(StringCchLengthW(u"abc", 4, &length), S_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(StringCchLengthW(u"abc", 260, nullptr), S_OK);
  length = 99;
  // The limit includes the terminator: three units show only the letters of abc and no zero, so
  // the call fails and sets the length to 0.
  EXPECT_EQ(StringCchLengthW(u"abc", 3, &length), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(StringCchLengthW(nullptr, 4, &length), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchLengthW(u"", 0, &length), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchLengthW(u"a", size_t{2147483648u}, &length), STRSAFE_E_INVALID_PARAMETER);

  const char unterminated[4] = {'V', 'O', 'R', 'N'};  // a full fixed-width field
  length = 99;
  EXPECT_EQ(StringCchLengthA(unterminated, 4, &length), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(StringCchLengthA("Q7M3R", 11, &length), S_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(StringCchLengthA("", 1, &length), S_OK);
  EXPECT_EQ(length, 0u);
}

// --------------------------------------------------------------- code pages

TEST(MultiByteToWideChar, WidensOneToOne) {
  WCHAR out[8];
  std::fill(std::begin(out), std::end(out), u'#');
  // A length of -1 means the source is terminated, and its zero is converted and counted: three
  // bytes give 4. High bytes keep their value, so 0x80 becomes U+0080 and not the euro sign of
  // Windows-1252.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "A\x80\xFF", -1, out, 8), 4);
  EXPECT_EQ(out[0], u'A');
  EXPECT_EQ(out[1], u'\u0080');
  EXPECT_EQ(out[2], u'\u00FF');
  EXPECT_EQ(out[3], u'\0');
  EXPECT_EQ(out[4], u'#');

  std::fill(std::begin(out), std::end(out), u'#');
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "VORNxx", 4, out, 8), 4);  // no terminator added
  EXPECT_EQ(std::u16string(out, 5), u"VORN#");
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\0b", 3, out, 8), 3);  // embedded zero kept
  EXPECT_EQ(out[2], u'b');
}

TEST(MultiByteToWideChar, SizesAndErrors) {
  WCHAR out[4] = {u'#', u'#', u'#', u'#'};
  // A destination size of 0 asks for the size needed, so the buffer may be null. The terminator is
  // counted for -1 but not for an explicit length.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);

  SetLastError(0);
  // abcd and its zero need five units and out has four. Unlike the StringCch functions, which keep
  // what fits, this must leave the first unit alone.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, out, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(out[0], u'#');

  struct Bad {
    UINT codePage;
    const char* src;
    int cb;
    WCHAR* dst;
    int cch;
  };
  // Each row has a single bad argument, so a missing check cannot hide behind another one. 65001
  // is the UTF-8 code page, which this conversion must refuse.
  const Bad bad[] = {
      {CP_ACP, nullptr, -1, out, 4}, {CP_ACP, "a", 0, out, 4},     {CP_ACP, "a", -2, out, 4},
      {CP_ACP, "a", 1, out, -1},     {CP_ACP, "a", 1, nullptr, 4}, {65001, "a", 1, out, 4},
  };
  for (const Bad& b : bad) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(b.codePage, 0, b.src, b.cb, b.dst, b.cch), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(WideCharToMultiByte, NarrowsWithDefaultChar) {
  char out[8];
  std::fill(std::begin(out), std::end(out), '#');
  // Starts as TRUE so that the FALSE below proves the call wrote it.
  BOOL usedDefault = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"A\u00E9", -1, out, 8, nullptr, &usedDefault), 3);
  EXPECT_EQ(std::string(out, 4), std::string("A\xE9\0#", 4));
  EXPECT_FALSE(usedDefault);

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"x\u20ACy", 3, out, 8, nullptr, &usedDefault), 3);
  EXPECT_EQ(std::string(out, 3), "x?y");
  EXPECT_TRUE(usedDefault);

  const char star = '*';
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u0100", 1, out, 8, &star, nullptr), 1);
  EXPECT_EQ(out[0], '*');
}

TEST(WideCharToMultiByte, SizesAndErrors) {
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, nullptr, 0, nullptr, nullptr), 4);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(out[0], '#');
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a", 0, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a", 1, nullptr, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ------------------------------------------------------- C string routines

TEST(WideRoutines, LengthCopyAppend) {
  EXPECT_EQ(wcslen(u""), 0u);
  EXPECT_EQ(wcslen(u"\\NAND\\apps"), 10u);
  const WCHAR field[4] = {u'V', u'O', u'R', u'N'};
  EXPECT_EQ(wcsnlen(field, 4), 4u);
  EXPECT_EQ(wcsnlen(u"ab", 4), 2u);

  WCHAR path[MAX_PATH] = {};
  EXPECT_EQ(wcscpy(path, u"\\NAND\\"), path);
  EXPECT_EQ(wcscat(path, u"apps"), path);
  EXPECT_EQ(U8(path), "\\NAND\\apps");

  WCHAR padded[6];
  std::fill(std::begin(padded), std::end(padded), u'#');
  wcsncpy(padded, u"ab", 5);
  EXPECT_EQ(std::u16string(padded, 6), std::u16string(u"ab\0\0\0#", 6));
  wcsncpy(padded, u"abcdefgh", 3);  // no terminator when the source is longer
  // The zero at index 3 is left from the padding of the call before; this call wrote three letters
  // only.
  EXPECT_EQ(std::u16string(padded, 4), std::u16string(u"abc\0", 4));
}

TEST(WideRoutines, Compare) {
  struct Row {
    const char16_t* a;
    const char16_t* b;
    int cmp;
    int icmp;
  };
  // cmp is the exact order, icmp the order after folding. 'M' (0x4D) sorts before 'm' (0x6D), so
  // the MelTask row is -1 exactly and 0 folded. 'A' sorts before '_' (0x5F), but its folded form
  // 'a' (0x61) sorts after it.
  const Row rows[] = {
      {u"abc", u"abc", 0, 0},
      {u"abc", u"abd", -1, -1},
      {u"abd", u"abc", 1, 1},
      {u"ab", u"abc", -1, -1},
      {u"abc", u"ab", 1, 1},
      {u"MelTask.exe", u"meltask.EXE", -1, 0},
      {u"A", u"_", -1, 1},           // folding goes to lower case, as the runtime's
      {u"\u00E9", u"\u00C9", 1, 1},  // only ASCII letters fold
      {u"\uFFFF", u"a", 1, 1},       // code units compare unsigned
      {u"", u"", 0, 0},
  };
  // C fixes only the sign of a comparison result, not its size, so both are reduced to -1, 0 or 1.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Row& r : rows) {
    EXPECT_EQ(sign(wcscmp(r.a, r.b)), r.cmp) << U8(r.a) << " vs " << U8(r.b);
    EXPECT_EQ(sign(_wcsicmp(r.a, r.b)), r.icmp) << U8(r.a) << " vs " << U8(r.b);
  }
  EXPECT_EQ(wcsncmp(u"Q7nk_150401.bin", u"Q7nk_999", 5), 0);
  EXPECT_LT(wcsncmp(u"Q7nk_150401.bin", u"Q7nk_999", 6), 0);
  EXPECT_EQ(wcsncmp(u"ab", u"ab", 10), 0);
  EXPECT_EQ(wcsncmp(u"a", u"b", 0), 0);
}

TEST(WideRoutines, Search) {
  WCHAR name[] = u"Q7nk_150401_x.bin";
  EXPECT_EQ(wcschr(name, u'_'), name + 4);
  EXPECT_EQ(wcsrchr(name, u'_'), name + 11);
  EXPECT_EQ(wcschr(name, u'\0'), name + 17);
  EXPECT_EQ(wcsrchr(name, u'\0'), name + 17);
  EXPECT_EQ(wcschr(name, u'z'), nullptr);
  EXPECT_EQ(wcsrchr(name, u'z'), nullptr);
  // The earliest match in the name wins, not the first in the set: '_' at 4 comes before '.' at
  // 13.
  EXPECT_EQ(wcspbrk(name, u"._"), name + 4);
  EXPECT_EQ(wcspbrk(name, u"z"), nullptr);
  EXPECT_EQ(wcspbrk(name, u""), nullptr);

  const WCHAR* constName = name;
  EXPECT_EQ(wcschr(constName, u'.'), constName + 13);
  EXPECT_EQ(wcsrchr(constName, u'Q'), constName);
  EXPECT_EQ(wcspbrk(constName, u"n"), constName + 2);
}

// ------------------------------------------------------------------- UTF-8

TEST(Utf8, FromUtf16) {
  // A surrogate without its partner, or a pair in the wrong order, has no UTF-8 form; each stray
  // unit is to become U+FFFD, the bytes EF BF BD.
  const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
  const char16_t loneLow[] = {0xDC00, 0};
  const char16_t highAtEnd[] = {u'a', 0xDBFF, 0};
  const char16_t reversed[] = {0xDE00, 0xD83D, 0};
  struct Row {
    std::u16string in;
    std::string out;
  };
  // Several rows sit where the length changes: U+07FF is the last code point in two bytes, U+0800
  // the first in three and U+FFFF the last in three.
  const Row rows[] = {
      {u"plain \r\n", "plain \r\n"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
      {u"\u20AC\uFFFF", "\xE2\x82\xAC\xEF\xBF\xBF"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {loneHigh, "a\xEF\xBF\xBD"
                 "b"},
      {loneLow, "\xEF\xBF\xBD"},
      {highAtEnd, "a\xEF\xBF\xBD"},
      {reversed, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  // Runs of ASCII go four units a step: every row also at each offset from
  // those steps, with ASCII after it.
  for (const Row& r : rows)
    for (size_t lead = 0; lead < 5; ++lead)
      EXPECT_EQ(host::ToUtf8(std::u16string(lead, u'x') + r.in + u"tail"), std::string(lead, 'x') + r.out + "tail")
          << r.out << " after " << lead;
}

TEST(Utf8, ToUtf16) {
  struct Row {
    std::string in;
    std::u16string out;
  };
  // A sequence that starts well but is cut short gives one U+FFFD for all its bytes, as E2 82
  // does. Where the second byte is already not allowed, the lead gives one by itself and each byte
  // after it is a stray: E0 80 80 gives three.
  const Row rows[] = {
      {"plain", u"plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
      {"\x80", u"\uFFFD"},                                // stray continuation
      {"\xC0\x80", u"\uFFFD\uFFFD"},                      // overlong lead
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},                            // cut at the end
      {"\xE2\x82X", u"\uFFFDX"},                          // broken off
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xFF"
       "a",
       u"\uFFFDa"},
  };
  for (const Row& r : rows) EXPECT_EQ(host::FromUtf8(r.in), r.out) << r.in;
}

TEST(Utf8, RoundTripOfEveryCodePoint) {
  std::u16string all;
  // Takes each value below 0x10000, then only one in 97, which keeps the string small.
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
    // Lone surrogates would come back as U+FFFD and break the round trip.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      // Splits the offset from 0x10000 into two ten-bit halves: U+1F64A has offset 0xF64A, giving
      // 0x3D and 0x24A, so the pair is D83D DE4A.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_EQ(host::FromUtf8(host::ToUtf8(all)), all);
}

}  // namespace
