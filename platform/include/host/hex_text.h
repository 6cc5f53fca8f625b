// Hex text for host programs' messages, journal lines and dumps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace host {

// "0x" and the value in lowercase digits, at least `width` of them ("0x1a2b").
inline std::string Hex(uint64_t value, int width = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", width, static_cast<unsigned long long>(value));
  return text;
}

// The same in capitals ("0x1A2B").
inline std::string HexUpper(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Two lowercase digits per byte, nothing between them.
inline std::string HexBytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// `bytes` for a message or a terminal: printable ASCII as it is, every other
// byte and each character of `alsoEscaped` as "\xNN" (lowercase digits).
inline std::string EscapedBytes(std::string_view bytes, std::string_view alsoEscaped = {}) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && alsoEscaped.find(static_cast<char>(c)) == std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

}  // namespace host
