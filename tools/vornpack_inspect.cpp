/*
 * Matches file names against the two update name patterns and extracts the part by which files of
 * one kind are ranked.
 */
#include "vornpack_inspect.h"

namespace vornpack {
namespace {

bool MatchesIgnoringCase(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // Keeps prefix and suffix from overlapping; nothing need stand between them, so "Q7nk_.bin"
  // matches.
  if (name.size() < prefix.size() + suffix.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(name[i]) != lower(prefix[i])) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (lower(name[name.size() - suffix.size() + i]) != lower(suffix[i])) return false;
  return true;
}

}  // namespace

bool IsOsImageName(std::string_view name) { return MatchesIgnoringCase(name, "Q7nk_", ".bin"); }
bool IsBootLoaderName(std::string_view name) { return MatchesIgnoringCase(name, "Q7boot_", ".nb0"); }

// "Q7nk_150401.bin" gives "150401"; a name without an underscore gives an empty key.
std::string UpdateFileKey(std::string_view name) {
  size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return {};
  return std::string(name.substr(underscore + 1, 6));
}

}  // namespace vornpack
