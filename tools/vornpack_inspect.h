// The names of update files, for vornpack's warnings about a name the
// device does not look for. What the device does with a file's bytes is
// judged by the device's own code (vornpack info, vornsim check).
#pragma once

#include <string>
#include <string_view>

namespace vornpack {

// True for a name the update folder's search takes: "Q7nk_*.bin" or
// "Q7boot_*.nb0", ignoring case as the device's file system does.
bool IsOsImageName(std::string_view name);
bool IsBootLoaderName(std::string_view name);

// The device's choice among files of one kind: the (at most) 6 characters
// after the first underscore, compared by character code.
std::string UpdateFileKey(std::string_view name);

}  // namespace vornpack
