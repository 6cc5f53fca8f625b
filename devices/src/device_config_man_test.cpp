// device.conf(5) names every key of the table with its default.
#include "device_config_man.h"

#include <gtest/gtest.h>

#include "device_config.h"

namespace device {
namespace {

TEST(DeviceConfigManPage, NamesEveryKeyWithItsDefault) {
  const std::string page = DeviceConfigManPage("9.8.7");
  EXPECT_NE(page.find(".TH DEVICE.CONF 5 \"\" \"VornShell 9.8.7\""), std::string::npos);
  for (const auto& row : DeviceConfigKeys()) {
    // A key with a folder placeholder is split on the page at its '<', so only the text before it
    // can be found whole. For a plain key find returns npos and substr keeps the full key.
    std::string key(row.key.substr(0, row.key.find('<')));
    EXPECT_NE(page.find(key), std::string::npos) << key;
    if (!row.setPerFolder && !row.defaultValue.empty()) {
      EXPECT_NE(page.find("Default:\n.BR \"" + std::string(row.defaultValue) + "\" .\n"), std::string::npos) << key;
    }
  }
}

}  // namespace
}  // namespace device
