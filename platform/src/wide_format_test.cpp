/*
 * Runs the printf-style routines on literal formats and compares whole results, counts and error
 * codes. Table rows go through W, which formats with wsprintfW, and Check compares them as UTF-8
 * so that a failure prints readably. The later tests call wsprintfW and the StringCchPrintf
 * routines directly, with '#' as filler where untouched units matter. The last two install a trace
 * sink and remove it again, because it refers to their local variables.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "ceplatform.h"
#include "host/host_platform.h"

namespace {

// Formats through wsprintfW and checks that its count matches the text.
template <typename... Args>
std::u16string W(const WCHAR* format, Args... args) {
  // As large as the longest result wsprintfW writes, 1023 characters and the terminator, so no
  // format can overrun it.
  WCHAR buffer[1024];
  int count = wsprintfW(buffer, format, args...);
  // A terminator inside the text would make wcslen stop early and differ from the count, so W does
  // not suit a %c of zero.
  EXPECT_EQ(static_cast<size_t>(count), wcslen(buffer)) << host::ToUtf8(format);
  return std::u16string(buffer, static_cast<size_t>(count));
}

// One table row: `what` names the row in a failure message, `got` already holds the formatted
// text.
struct Case {
  const char* what;
  std::u16string got;
  std::u16string want;
};

void Check(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(host::ToUtf8(c.got), host::ToUtf8(c.want)) << c.what;
}

// Nulls with a pointer type, so that W deduces a pointer and passes a full pointer on; a literal 0
// would be deduced as an int.
const WCHAR* const kNullWide = nullptr;
const char* const kNullNarrow = nullptr;

// Without a length modifier the formatter reads 32 bits, and the conversion letter alone decides
// the sign: 0xFFFFFFFF is -1 for %d and 4294967295 for %u. BYTE and WORD arguments arrive promoted
// to int, so 200 stays positive.
TEST(FormatWide, Integers) {
  Check({
      {"d", W(u"%d", 42), u"42"},
      {"negative d", W(u"%d", -42), u"-42"},
      {"i", W(u"%i", 7), u"7"},
      {"INT_MIN", W(u"%d", INT_MIN), u"-2147483648"},
      {"DWORD as d is signed", W(u"SN: %d", static_cast<DWORD>(0xFFFFFFFFu)), u"SN: -1"},
      {"u", W(u"%u", static_cast<DWORD>(0xFFFFFFFFu)), u"4294967295"},
      {"x", W(u"%x", 0xBEEFu), u"beef"},
      {"X", W(u"%X", 0xBEEFu), u"BEEF"},
      {"x of zero", W(u"%x", 0u), u"0"},
      {"o", W(u"%o", 8u), u"10"},
      {"byte promoted", W(u"%d", static_cast<BYTE>(200)), u"200"},
      {"WORD promoted", W(u"%u", static_cast<WORD>(65535)), u"65535"},
  });
}

// Zero fill goes between prefix and digits: %05d of -42 has a sign and two digits, which leaves
// two zeros, hence -0042. A precision switches that fill off: %05.3d of 7 makes 007 from the
// precision and fills the other two places with spaces. A negative star width means left
// alignment, a negative star precision means none given.
TEST(FormatWide, FlagsWidthPrecision) {
  Check({
      {"width", W(u"%5d", 42), u"   42"},
      {"width smaller than text", W(u"%1d", 12345), u"12345"},
      {"left", W(u"%-5d|", 42), u"42   |"},
      {"zero", W(u"%05d", 42), u"00042"},
      {"zero after sign", W(u"%05d", -42), u"-0042"},
      {"zero and left: left wins", W(u"%-05d|", 42), u"42   |"},
      {"precision pads digits", W(u"%.2d", 5), u"05"},
      {"precision shorter than text", W(u"%.2d", 123), u"123"},
      {"precision of negative", W(u"%.3d", -7), u"-007"},
      {"width and precision", W(u"%5.3d", 7), u"  007"},
      {"zero ignored with precision", W(u"%05.3d", 7), u"  007"},
      {"precision 0 of 0 is empty", W(u"[%.0d]", 0), u"[]"},
      {"plus", W(u"%+d", 5), u"+5"},
      {"plus of negative", W(u"%+d", -5), u"-5"},
      {"space", W(u"% d", 5), u" 5"},
      {"alternate x", W(u"%#x", 255u), u"0xff"},
      {"alternate X", W(u"%#X", 255u), u"0XFF"},
      {"alternate x of zero", W(u"%#x", 0u), u"0"},
      {"alternate o", W(u"%#o", 8u), u"010"},
      {"alternate zero-padded", W(u"%#06x", 255u), u"0x00ff"},
      {"zero-padded hex", W(u"%08X", 0xABCu), u"00000ABC"},
      {"star width", W(u"%*d", 5, 42), u"   42"},
      {"negative star width is left", W(u"%*d|", -5, 42), u"42   |"},
      {"star precision", W(u"%.*d", 3, 7), u"007"},
      {"negative star precision is none", W(u"%.*d", -1, 7), u"7"},
      {"star both", W(u"%*.*d", 6, 3, 7), u"   007"},
  });
}

// %hd keeps the low 16 bits: 0x12345 becomes 0x2345, which is 9029. INT64_MIN has no positive
// counterpart in 64 signed bits, so its row covers the magnitude being computed unsigned. The
// %I64X row has a second conversion to show that the 64-bit read leaves the next argument in
// place.
TEST(FormatWide, LengthModifiers) {
  Check({
      {"l is 32 bits", W(u"%ld %d", static_cast<LONG>(-1), 2), u"-1 2"},
      {"lu", W(u"%lu", static_cast<ULONG>(0xFFFFFFFFu)), u"4294967295"},
      {"lx", W(u"%lx", static_cast<DWORD>(0xDEADBEEFu)), u"deadbeef"},
      {"h cuts to 16 bits", W(u"%hd", 0x12345), u"9029"},
      {"h signed", W(u"%hd", 0xFFFF), u"-1"},
      {"hu", W(u"%hu", 0x10005), u"5"},
      {"hh", W(u"%hhx", 0x1FF), u"ff"},
      {"ll min", W(u"%lld", static_cast<LONGLONG>(INT64_MIN)), u"-9223372036854775808"},
      {"llu max", W(u"%llu", static_cast<ULONGLONG>(UINT64_MAX)), u"18446744073709551615"},
      {"I64d", W(u"%I64d", static_cast<LONGLONG>(-1)), u"-1"},
      {"I64X then next argument", W(u"%I64X %d", static_cast<ULONGLONG>(0x123456789ABCDEF0ull), 5),
       u"123456789ABCDEF0 5"},
      {"I32", W(u"%I32u", 7u), u"7"},
      {"z", W(u"%zu", static_cast<size_t>(123456)), u"123456"},
  });
}

TEST(FormatWide, PointerAndByte) {
  // %p prints two digits for each byte of a pointer, zero-filled and in upper case. With 8-byte
  // pointers that is 16 digits: 12 zeros and then 12AB.
  std::u16string pointer(2 * sizeof(void*) - 4, u'0');
  pointer += u"12AB";
  Check({
      {"p", W(u"%p", reinterpret_cast<void*>(0x12AB)), pointer},
      {"B", W(u"%B", static_cast<BYTE>(0x0A)), u"0A"},
      {"B high", W(u"%B", static_cast<BYTE>(0xFF)), u"FF"},
      {"B zero", W(u"%B", static_cast<BYTE>(0)), u"00"},
      {"B keeps the low byte", W(u"%B", 0x1AB), u"AB"},
      {"MAC line", W(u"  MAC Address: %B:%B:%B:%B:%B:%B\r\n", 0x00, 0x1B, 0xC5, 0x0F, 0xA0, 0x07),
       u"  MAC Address: 00:1B:C5:0F:A0:07\r\n"},
  });
}

TEST(FormatWide, CharactersAndStrings) {
  // Neither array has a terminator, so a precision must end the read by itself: the formatter has
  // to test the limit before it looks at the next unit.
  const WCHAR unterminatedWide[2] = {u'x', u'y'};
  const char unterminatedNarrow[3] = {'a', 'b', 'c'};
  Check({
      {"c", W(u"%c", u'A'), u"A"},
      {"c beyond Latin-1", W(u"%c", u'\u20AC'), u"\u20AC"},
      {"c width", W(u"%3c|%-3c|", u'A', u'B'), u"  A|B  |"},
      {"hc is single-byte", W(u"%hc", 'b'), u"b"},
      {"C is single-byte", W(u"%C", 'z'), u"z"},
      {"s", W(u"%s", u"abc"), u"abc"},
      {"s width", W(u"%5s", u"abc"), u"  abc"},
      {"s left", W(u"%-5s|", u"abc"), u"abc  |"},
      {"s precision", W(u"%.2s", u"abc"), u"ab"},
      {"s precision stops reading", W(u"%.2s", unterminatedWide), u"xy"},
      {"s non-ASCII", W(u"%s", u"\u00E9\u20AC"), u"\u00E9\u20AC"},
      {"ls and ws are wide", W(u"%ls%ws", u"a", u"b"), u"ab"},
      {"S", W(u"%S", "narrow"), u"narrow"},
      {"S widens bytes one to one", W(u"%S", "\xE9"), u"\u00E9"},
      {"S precision stops reading", W(u"%.3S", unterminatedNarrow), u"abc"},
      {"hs is single-byte", W(u"%hs", "n"), u"n"},
      {"null s", W(u"%s", kNullWide), u"(null)"},
      {"null S", W(u"%S", kNullNarrow), u"(null)"},
      {"null with precision", W(u"%.3s", kNullWide), u"(nu"},
      {"empty", W(u"[%s]", u""), u"[]"},
  });
}

// An unknown conversion takes no argument, so in "%q%d" the 7 still belongs to %d. A format that
// ends inside a conversion is printed from its '%' on. "%I6" gets there by another way: without
// the 4, `I` alone is taken as the length and '6' as an unknown conversion.
TEST(FormatWide, PercentUnknownAndEndOfFormat) {
  Check({
      {"percent", W(u"100%%"), u"100%"},
      {"percent between", W(u"%d%%%d", 1, 2), u"1%2"},
      {"unknown printed as is", W(u"%q"), u"%q"},
      {"unknown with flags", W(u"%-5q"), u"%-5q"},
      {"unknown consumes nothing", W(u"%q%d", 7), u"%q7"},
      {"n is not supported", W(u"%n%d", 7), u"%n7"},
      {"float is not supported", W(u"%f"), u"%f"},
      {"lone percent at end", W(u"abc%"), u"abc%"},
      {"unfinished conversion at end", W(u"abc%-5"), u"abc%-5"},
      {"unfinished precision at end", W(u"%5."), u"%5."},
      {"unfinished length at end", W(u"%l"), u"%l"},
      {"unfinished I64 at end", W(u"%I6"), u"%I6"},
      {"no conversions", W(u"plain\r\n"), u"plain\r\n"},
      {"empty format", W(u""), u""},
  });
}

TEST(FormatWide, HugeWidthIsBounded) {
  // A runaway width or precision must neither overflow its count nor
  // allocate without bound.
  const WCHAR* formats[] = {u"%999999999999d", u"%.999999999999d", u"%-99999999999999999999d"};
  // Each count saturates at the formatter's field limit of 4096 while its digits are read, so each
  // text is 4096 characters long, well inside the bounds checked here.
  for (const WCHAR* format : formats) {
    std::vector<WCHAR> buffer(1 << 16);
    ASSERT_EQ(StringCchPrintfW(buffer.data(), buffer.size(), format, 1), S_OK) << host::ToUtf8(format);
    size_t length = wcslen(buffer.data());
    EXPECT_GT(length, 1000u);
    EXPECT_LT(length, buffer.size() / 2);
  }
  std::vector<WCHAR> buffer(1 << 16);
  // INT_MIN cannot be negated in an int, so the formatter has to clamp it before changing its
  // sign. A negative width aligns left, which puts the digit first.
  ASSERT_EQ(StringCchPrintfW(buffer.data(), buffer.size(), u"%*d|", INT_MIN, 1), S_OK);
  EXPECT_EQ(buffer[0], u'1');
  // The field is clamped to 4096 characters, then wsprintfW cuts the text to 1023.
  EXPECT_EQ(W(u"%999999999999d", 1).size(), 1023u);
}

// Whole log lines, with the argument types their callers pass. In the times %.2d supplies the
// leading zero through the precision, so 5 gives 05. The serial byte shows the contrast with %B:
// %x of 0x0A is a single digit.
TEST(FormatWide, TraceLines) {
  Check({
      {"start",
       W(u"VornShell Start %.2d:%.2d:%.2d \r\n", static_cast<WORD>(9), static_cast<WORD>(5), static_cast<WORD>(3)),
       u"VornShell Start 09:05:03 \r\n"},
      {"run application", W(u"Run Application %.2d:%.2d:%.2d \r\n", 23, 59, 10), u"Run Application 23:59:10 \r\n"},
      {"sectors", W(u"NumSectors\t\t==0x%X \r\n", static_cast<DWORD>(0x1F400)), u"NumSectors\t\t==0x1F400 \r\n"},
      {"boot key", W(u"[VornShell] BootKeyStat %d \r\n", static_cast<BYTE>(2)), u"[VornShell] BootKeyStat 2 \r\n"},
      {"serial number",
       W(u"[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN success. SN: %d \r\n", static_cast<DWORD>(0xFFFFFFFFu)),
       u"[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN success. SN: -1 \r\n"},
      {"partition", W(u"PartitionName\t==%s \r\n", u"Part00"), u"PartitionName\t==Part00 \r\n"},
      {"image path", W(u"Find NK Image Path==%s \r\n", u"\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin"),
       u"Find NK Image Path==\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin \r\n"},
      {"error", W(u"ERROR(%d)- Cannot find NK image file \r\n", static_cast<DWORD>(2)),
       u"ERROR(2)- Cannot find NK image file \r\n"},
      {"record", W(u"RecNum:%d RecAddr:0x%X RecLen:0x%X RecChk:0x%X \r\n", 3, 0x80020000u, 0x1000u, 0xABCDu),
       u"RecNum:3 RecAddr:0x80020000 RecLen:0x1000 RecChk:0xABCD \r\n"},
      {"TOC string", W(u"  String: %S\r\n", "NK"), u"  String: NK\r\n"},
      {"TOC index", W(u"ID[%u]\r\n", 4u), u"ID[4]\r\n"},
      {"sector info",
       W(u"TOC_Read ERROR: SectorInfo verify failed: %x %x %x %x\r\n", 0xFFFFFFFFu, 0xFFu, 0x0u, 0xFFFFu),
       u"TOC_Read ERROR: SectorInfo verify failed: ffffffff ff 0 ffff\r\n"},
      {"serial byte", W(u"%x", static_cast<BYTE>(0x0A)), u"a"},
      {"signature",
       W(u"OSUPDATE: CheckImageSignature Company:%s Product:%s Version:%s Language:%s \r\n", u"VORN", u"Q7M3R", u"0100",
         u"EN"),
       u"OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R Version:0100 Language:EN \r\n"},
  });
}

TEST(FormatWide, BinfsLogLineIsAlways32Characters) {
  struct Stamp {
    int year, month, day, hour, minute;
    const char16_t* want;
  };
  const Stamp stamps[] = {
      {2015, 4, 1, 9, 5, u"Check BINFS: 2015/ 4/ 1  9: 5 \r\n"},
      {2024, 12, 31, 23, 59, u"Check BINFS: 2024/12/31 23:59 \r\n"},
      {2000, 1, 1, 0, 0, u"Check BINFS: 2000/ 1/ 1  0: 0 \r\n"},
  };
  for (const Stamp& s : stamps) {
    // The widths pad with spaces, which keeps the length fixed for values of up to four and two
    // digits: 13 for the label, 10 for the date, 1 space, 5 for the time and 3 for the ending make
    // 32.
    std::u16string line = W(u"Check BINFS: %4d/%2d/%2d %2d:%2d \r\n", s.year, s.month, s.day, s.hour, s.minute);
    EXPECT_EQ(host::ToUtf8(line), host::ToUtf8(s.want));
    EXPECT_EQ(line.size(), 32u);
  }
}

// ------------------------------------------------------------ wsprintfW

TEST(Wsprintf, CutsAt1024CharactersWithTerminator) {
  // Longer than the limit, while the buffer is larger than the limit too: the cut must come from
  // wsprintfW, which is not told the buffer's size.
  std::u16string longText(2000, u'a');
  std::vector<WCHAR> buffer(1100, u'#');
  int count = wsprintfW(buffer.data(), u"%s", longText.c_str());
  EXPECT_EQ(count, 1023);
  EXPECT_EQ(buffer[1022], u'a');
  EXPECT_EQ(buffer[1023], u'\0');
  // Units behind the terminator at index 1023 must stay as they were.
  for (size_t i = 1024; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], u'#') << i;
}

TEST(Wsprintf, ExactlyFitsAndNullBuffer) {
  std::u16string text(1023, u'b');
  // 1023 characters and the terminator fill this buffer completely, so nothing is cut.
  std::vector<WCHAR> buffer(1024, u'#');
  EXPECT_EQ(wsprintfW(buffer.data(), u"%s", text.c_str()), 1023);
  EXPECT_EQ(std::u16string(buffer.data()), text);
  EXPECT_EQ(wsprintfW(nullptr, u"%d", 1), 0);
  WCHAR small[4] = {u'#', u'#', u'#', u'#'};
  // A null format gives an empty text, yet the terminator is still written.
  EXPECT_EQ(wsprintfW(small, nullptr), 0);
  EXPECT_EQ(small[0], u'\0');
}

// ---------------------------------------------------------- StringCchPrintf

TEST(StringCchPrintf, WideBounds) {
  struct Row {
    size_t cch;
    HRESULT hr;
    const char16_t* text;
  };
  // "12345" needs 6 units.
  const Row rows[] = {
      {16, S_OK, u"12345"},
      {6, S_OK, u"12345"},
      {5, STRSAFE_E_INSUFFICIENT_BUFFER, u"1234"},
      {1, STRSAFE_E_INSUFFICIENT_BUFFER, u""},
  };
  for (const Row& r : rows) {
    // Four spare units beyond the size passed on, to reveal a write past it.
    std::vector<WCHAR> buffer(r.cch + 4, u'#');
    // Two conversions build the text, so the cut is applied to the whole result: with 5 units it
    // keeps 1234 and the terminator, with 1 unit the terminator alone.
    EXPECT_EQ(StringCchPrintfW(buffer.data(), r.cch, u"%d%S", 123, "45"), r.hr) << r.cch;
    EXPECT_EQ(host::ToUtf8(buffer.data()), host::ToUtf8(r.text)) << r.cch;
    for (size_t i = r.cch; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << r.cch << " at " << i;
  }
}

TEST(StringCchPrintf, WideInvalidArguments) {
  WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
  // With a size of 0 there is no room even for a terminator, so the buffer must stay untouched.
  EXPECT_EQ(StringCchPrintfW(buffer, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(StringCchPrintfW(nullptr, 4, u"x"), STRSAFE_E_INVALID_PARAMETER);
  // One more than the limit of 2147483647. It is refused before anything is written, so the small
  // buffer behind it does not matter.
  EXPECT_EQ(StringCchPrintfW(buffer, size_t{2147483648u}, u"x"), STRSAFE_E_INVALID_PARAMETER);
  // Here the destination is usable, so it is left as an empty string in addition to the error.
  EXPECT_EQ(StringCchPrintfW(buffer, 4, nullptr), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], u'\0');
  // One unit is enough for an empty text, because it holds the terminator.
  EXPECT_EQ(StringCchPrintfW(buffer, 1, u""), S_OK);
}

TEST(StringCchPrintf, SingleByte) {
  char name[32];
  EXPECT_EQ(StringCchPrintfA(name, sizeof(name), "\\NAND\\V8ALTO_%s.sys", "0123456789"), S_OK);
  EXPECT_STREQ(name, "\\NAND\\V8ALTO_0123456789.sys");
  // In a single-byte format %s and %c take single-byte arguments, %S and %C wide ones. U+20AC does
  // not fit in a byte and becomes '?', while U+00E9 is kept as the byte E9.
  EXPECT_EQ(StringCchPrintfA(name, sizeof(name), "%s|%S|%c|%C|%5.2d|%B", "n", u"w\u20AC", 'c', u'\u00E9', 3, 0xAB),
            S_OK);
  EXPECT_STREQ(name, "n|w?|c|\xE9|   03|AB");

  char small[8] = "#######";
  // A size of 4 keeps three characters and the terminator; index 4 is the first one outside it.
  EXPECT_EQ(StringCchPrintfA(small, 4, "%s", "abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(small[4], '#');
  EXPECT_EQ(StringCchPrintfA(small, 0, "%s", "x"), STRSAFE_E_INVALID_PARAMETER);
}

// ------------------------------------------------------------ NKDbgPrintfW

TEST(NKDbgPrintf, TraceIsUtf8) {
  std::vector<std::string> lines;
  host::SetTraceSink([&](const std::string& utf8) { lines.push_back(utf8); });
  // A high surrogate followed by 'b' instead of a low surrogate: it must become U+FFFD, and the
  // 'b' must survive.
  const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
  NKDbgPrintfW(u"[VornShell] BootKeyStat %d \r\n", 1);
  // U+1F600 travels through the formatter as two units and is joined to one four-byte sequence
  // only in the conversion to UTF-8.
  NKDbgPrintfW(u"%s %s %s\r\n", u"\u00E9\u20AC", u"\U0001F600", lone);
  host::SetTraceSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[VornShell] BootKeyStat 1 \r\n");
  // The literal is split before the b, which would otherwise be read as another digit of the \xBD
  // escape.
  EXPECT_EQ(lines[1], "\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80 a\xEF\xBF\xBD"
                      "b\r\n");
}

// Lines are formatted in buffers each thread keeps: a sink that traces from
// inside a line, and lines of another thread, leave every line whole.
TEST(NKDbgPrintf, ASinkThatTracesAndOtherThreadsKeepEachLineWhole) {
  std::vector<std::string> lines;
  bool inside = false;
  host::SetTraceSink([&](const std::string& utf8) {
    // The sink traces once from inside the outer line, before it stores that line. The nested call
    // must not reuse the thread's buffers, because `utf8` still refers to them and is stored
    // afterwards.
    if (!inside && utf8 == "outer 1\r\n") {
      inside = true;
      NKDbgPrintfW(u"inner %d %s\r\n", 2, u"\u00E9");
      inside = false;
    }
    lines.push_back(utf8);
  });
  NKDbgPrintfW(u"outer %d\r\n", 1);
  std::thread other([] { NKDbgPrintfW(u"thread %X\r\n", 0xABCu); });
  // Joining before the next trace fixes the order of the lines and keeps the two threads from
  // using the vector at once.
  other.join();
  NKDbgPrintfW(u"after %u\r\n", 4u);
  host::SetTraceSink(nullptr);
  // The inner line comes first, since the sink stores the outer one only after its nested trace
  // has returned.
  EXPECT_EQ(lines, (std::vector<std::string>{"inner 2 \xC3\xA9\r\n", "outer 1\r\n", "thread ABC\r\n", "after 4\r\n"}));
}

}  // namespace
