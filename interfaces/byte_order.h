// Little-endian loads and stores of 16, 32 and 64-bit words at any address:
// every record the device keeps on flash or sends over a wire is
// little-endian on purpose, whatever the byte order of the processor. Plain
// byte shifts only, so that system code (ARM, the host, the Windows build)
// and host code share one portable path; compilers turn them into single
// loads and stores where the processor allows.
#pragma once

#include <cstdint>

inline uint16_t LoadLe16(const void* at) {
  const unsigned char* p = static_cast<const unsigned char*>(at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadLe32(const void* at) {
  const unsigned char* p = static_cast<const unsigned char*>(at);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t LoadLe64(const void* at) {
  const unsigned char* p = static_cast<const unsigned char*>(at);
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

inline void StoreLe16(void* at, uint16_t value) {
  unsigned char* p = static_cast<unsigned char*>(at);
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

inline void StoreLe32(void* at, uint32_t value) {
  unsigned char* p = static_cast<unsigned char*>(at);
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

inline void StoreLe64(void* at, uint64_t value) {
  unsigned char* p = static_cast<unsigned char*>(at);
  StoreLe32(p, static_cast<uint32_t>(value));
  StoreLe32(p + 4, static_cast<uint32_t>(value >> 32));
}
