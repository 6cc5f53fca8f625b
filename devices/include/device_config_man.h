// device.conf(5) as a man page, from the key table (DeviceConfigKeys()).
#pragma once

#include <string>
#include <string_view>

namespace device {

std::string DeviceConfigManPage(std::string_view version);

}  // namespace device
