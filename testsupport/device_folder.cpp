#include "device_folder.h"

#include <regex>

namespace testsupport {

std::string PseudoRandomBytes(size_t size, uint32_t state) {
  std::string out(size, '\0');
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

void DeviceFolderTest::MakeDevice(uint32_t blocks) {
  std::error_code ec;
  std::filesystem::remove_all(device(), ec);
  std::string err;
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "init", device().string(), "--blocks", std::to_string(blocks)},
                       nullptr, &err),
            0)
      << err;
}

void DeviceFolderTest::SetSetting(const std::string& key, const std::string& value) {
  std::string conf = ReadFileBytes(device() / "device.conf");
  std::regex line("(^|\n)" + std::regex_replace(key, std::regex("\\."), "\\.") + " =[^\n]*");
  ASSERT_TRUE(std::regex_search(conf, line)) << key;
  WriteFileBytes(device() / "device.conf", std::regex_replace(conf, line, "$1" + key + " = " + value));
}

}  // namespace testsupport
