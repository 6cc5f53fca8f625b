// The application tree the benchmarks update: files of varied sizes (a few
// bytes to a few MiB) adding up to `total`, spread over a few folders, as an
// application tree is. The same seed makes the same tree every time.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench {

inline void MakeAppTree(const std::filesystem::path& root, int files, uint64_t total) {
  std::mt19937_64 rng(20261220);
  std::vector<double> weights(static_cast<size_t>(files));
  double sum = 0;
  for (auto& w : weights) sum += (w = std::exp(std::uniform_real_distribution<double>(0, 6)(rng)));
  const char* folders[] = {"", "bin/", "data/", "data/maps/", "res/img/", "res/snd/"};
  std::vector<char> bytes;
  uint64_t written = 0;
  for (int i = 0; i < files; ++i) {
    uint64_t size = i + 1 == files
                        ? total - written
                        : static_cast<uint64_t>(weights[static_cast<size_t>(i)] / sum * static_cast<double>(total));
    written += size;
    bytes.resize(size);
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::filesystem::path file = root / (std::string(folders[i % 6]) + "f" + std::to_string(i) + ".bin");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace bench
