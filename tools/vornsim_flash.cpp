// Placeholder until the flash views land.
#include <cstdio>

#include "vornsim_commands.h"

int VornsimToc(int, char**) {
  std::fprintf(stderr, "vornsim toc: not available in this build\n");
  return 1;
}

int VornsimMap(int, char**) {
  std::fprintf(stderr, "vornsim map: not available in this build\n");
  return 1;
}
