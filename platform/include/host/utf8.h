// The one UTF-8 codec of the host code: the platform's conversions (ToUtf8,
// FromUtf8, host file names) and sspd's accounts file build on these steps and differ only in what they make of bytes
// that are not UTF-8. Header-only and free of the platform, so that sspd, which does not link the platform layer, takes
// the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

// What Decode returns for bytes that are not one well-formed sequence.
constexpr uint32_t kInvalid = 0xFFFFFFFFu;

// Writes the UTF-8 form of `cp` (below 0x110000; a surrogate as its three
// bytes) at `out`, which has room for four bytes; returns the end.
inline char* Encode(uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

inline void Append(std::string& out, uint32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<size_t>(Encode(cp, bytes) - bytes));
}

// The code point of the sequence at text[at], with its byte count in
// `length`. Only well-formed sequences count: no overlong form, no
// surrogate, nothing above U+10FFFF. Otherwise kInvalid, and `length` is the
// maximal ill-formed part (a bad lead byte alone, or a lead with the
// continuation bytes that were valid for it before the sequence broke off).
inline uint32_t Decode(std::string_view text, size_t at, size_t& length) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  length = 1;
  if (lead < 0x80) return lead;
  size_t need;
  uint32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kInvalid;
  }
  for (size_t j = 1; j <= need; ++j) {
    if (at + j >= text.size()) return kInvalid;
    const unsigned char c = static_cast<unsigned char>(text[at + j]);
    if (c < (j == 1 ? low : 0x80) || c > (j == 1 ? high : 0xBF)) return kInvalid;
    cp = (cp << 6) | (c & 0x3Fu);
    length = j + 1;
  }
  return cp;
}

// The code point at text[i], a surrogate pair's or the unit's own (a lone
// surrogate as it is), moving `i` past it.
inline uint32_t NextCodePoint(std::u16string_view text, size_t& i) {
  uint32_t c = text[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
    c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00u);
  return c;
}

// Appends `cp` to UTF-16 text: a surrogate pair from U+10000 on.
inline void AppendUtf16(std::u16string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

}  // namespace utf8
