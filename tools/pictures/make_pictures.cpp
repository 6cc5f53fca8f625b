// Writes the pictures of docs/overview.md: make_pictures FOLDER
// (FOLDER/nand-layout.svg and FOLDER/boot-cycle.svg).
#include <cstdio>
#include <fstream>
#include <string>

#include "pictures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_pictures FOLDER\n");
    return 2;
  }
  const std::pair<const char*, std::string> pictures[] = {{"nand-layout.svg", pictures::NandLayoutSvg()},
                                                          {"boot-cycle.svg", pictures::BootCycleSvg()}};
  for (const auto& [name, svg] : pictures) {
    const std::string file = std::string(argv[1]) + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << svg;
    out.close();
    if (!out) {
      std::fprintf(stderr, "make_pictures: cannot write %s\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
