// Numbers as device settings and command lines write them.
#pragma once

#include <cstdint>
#include <string_view>

namespace host {

enum class NumberForms { DecimalOrHex, DecimalOnly };
enum class NumberResult { Ok, NotANumber, TooLarge };

// `text` is the whole number, no sign, no spaces: decimal digits, or (with
// DecimalOrHex) hex digits after "0x" or "0X". The digits are read left to
// right: a value past 64 bits is TooLarge at once, a stray character
// NotANumber; at the end a value above `max` is TooLarge. `value` is set
// only on Ok.
inline NumberResult ReadNumber(std::string_view text, uint64_t max, uint64_t& value,
                               NumberForms forms = NumberForms::DecimalOrHex) {
  const bool hex =
      forms == NumberForms::DecimalOrHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned base = hex ? 16 : 10;
  if (hex) text.remove_prefix(2);
  if (text.empty()) return NumberResult::NotANumber;
  uint64_t v = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return NumberResult::NotANumber;
    if (v > (UINT64_MAX - digit) / base) return NumberResult::TooLarge;
    v = v * base + digit;
  }
  if (v > max) return NumberResult::TooLarge;
  value = v;
  return NumberResult::Ok;
}

// The same, Ok or not.
inline bool ParseNumber(std::string_view text, uint64_t max, uint64_t& value,
                        NumberForms forms = NumberForms::DecimalOrHex) {
  return ReadNumber(text, max, value, forms) == NumberResult::Ok;
}

}  // namespace host
