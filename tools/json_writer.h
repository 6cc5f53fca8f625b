// The --json output of vornsim and vornpack: one JSON document, built in
// order. Strings are escaped so that any byte sequence yields valid JSON:
// control characters, '"' and '\' escaped, bytes of 0x80 and above that are
// not part of valid UTF-8 written as U+FFFD.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace json {

std::string Quoted(std::string_view text);

class Writer {
 public:
  // Objects and arrays; Key before every member of an object.
  Writer& BeginObject() { return Open('{'); }
  Writer& EndObject() { return Close('}'); }
  Writer& BeginArray() { return Open('['); }
  Writer& EndArray() { return Close(']'); }
  Writer& Key(std::string_view name);

  Writer& String(std::string_view value) { return Raw(Quoted(value)); }
  Writer& Number(uint64_t value) { return Raw(std::to_string(value)); }
  Writer& Signed(int64_t value) { return Raw(std::to_string(value)); }
  Writer& Real(double value);
  Writer& Bool(bool value) { return Raw(value ? "true" : "false"); }
  Writer& Null() { return Raw("null"); }
  Writer& Strings(const std::vector<std::string>& values);

  // Shorthands for a member.
  Writer& Field(std::string_view name, std::string_view value) { return Key(name).String(value); }
  Writer& Field(std::string_view name, const char* value) { return Key(name).String(value); }
  Writer& Field(std::string_view name, uint64_t value) { return Key(name).Number(value); }
  Writer& Field(std::string_view name, uint32_t value) { return Key(name).Number(value); }
  Writer& Field(std::string_view name, int value) { return Key(name).Signed(value); }
  Writer& Field(std::string_view name, bool value) { return Key(name).Bool(value); }

  const std::string& Text() const { return out_; }
  // The document and a line end on standard output.
  void Print() const;

 private:
  Writer& Open(char c);
  Writer& Close(char c);
  Writer& Raw(std::string_view text);
  void Separate();

  std::string out_;
  std::vector<bool> first_;  // per open level: no member written yet
  bool afterKey_ = false;
};

}  // namespace json
