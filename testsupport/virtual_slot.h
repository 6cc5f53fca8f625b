// The slot of a virtual function in its class's table, read from a pointer to
// the member: the layout of such a pointer is the C++ ABI's, so the decoding
// lives here, on the host side, for the ABIs the tests run on.
#pragma once

#include <cstdint>
#include <cstring>

namespace testsupport {

#if defined(__x86_64__) || defined(__arm__)
inline constexpr bool kKnowsVirtualSlots = true;
#else
inline constexpr bool kKnowsVirtualSlots = false;
#endif

// A pointer to a virtual member holds the slot's byte offset: plus 1 in the
// Itanium C++ ABI (x86-64); as it is, with the low bit of the adjustment word
// set instead, in the ARM C++ ABI (the device's). ~0 where the ABI is unknown
// or the pointer does not have that form.
template <typename F>
size_t VirtualSlotOf(F member) {
  static_assert(sizeof(F) == 2 * sizeof(void*));
  uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
#if defined(__arm__)
  if ((words[1] & 1) != 1) return ~size_t{0};
  return words[0] / sizeof(void*);
#elif defined(__x86_64__)
  return (words[0] - 1) / sizeof(void*);
#else
  return ~size_t{0};
#endif
}

}  // namespace testsupport
