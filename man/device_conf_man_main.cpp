// Writes device.conf(5) from the key table: device_conf_man VERSION FILE.
#include <cstdio>
#include <fstream>

#include "device_config_man.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: device_conf_man VERSION FILE\n");
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << device::DeviceConfigManPage(argv[1]);
  // Closing writes out the buffered text, so a full disk shows in the stream state tested below; a
  // failed open leaves its mark there too.
  out.close();
  if (!out) {
    std::fprintf(stderr, "device_conf_man: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
