// Any bytes as sspd's accounts file: AccountDatabase::Load takes it or
// refuses it with a message naming the file and the line. What it takes
// answers every query, and saving and loading it again gives the same
// accounts.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts.h"
#include "fuzz_support.h"

namespace {

struct Snapshot {
  std::vector<std::u16string> users, groups;
  std::vector<std::vector<std::u16string>> members, groupsOf;
  std::vector<bool> hasPassword;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const sspd::AccountDatabase& db) {
  Snapshot s;
  s.users = db.Users();
  s.groups = db.Groups();
  for (const auto& group : s.groups) {
    std::vector<std::u16string> users;
    if (db.MembersOf(group, users) != 0) std::abort();
    s.members.push_back(users);
  }
  for (const auto& user : s.users) {
    std::vector<std::u16string> groups;
    bool hasPassword = false;
    uint32_t groupCount = 0;
    if (db.GroupsOf(user, groups) != 0 || db.UserInfo(user, hasPassword, groupCount) != 0) std::abort();
    if (groupCount != groups.size()) std::abort();
    s.groupsOf.push_back(groups);
    s.hasPassword.push_back(hasPassword);
    std::string ntHash;
    std::u16string name;
    const auto lookup = db.NtHashOf(user, ntHash, name);
    if ((lookup != sspd::AccountDatabase::NtHashLookup::kNoPassword) != hasPassword) std::abort();
    if (lookup == sspd::AccountDatabase::NtHashLookup::kUnknownUser || name != user) std::abort();
    if (lookup == sspd::AccountDatabase::NtHashLookup::kFound && ntHash.size() != 16) std::abort();
    sspd::PasswordHash verifier;
    if (db.PasswordVerifier(user, verifier, name) != hasPassword) std::abort();
    // Iteration counts come from the file; only cheap ones are worked out here.
    if (hasPassword && verifier.iterations <= 64) (void)db.CheckPassword(user, u"pw");
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = fuzz::ScratchDir("accounts");
  const auto file = dir / "accounts";
  fuzz::WriteFile(file, fuzz::Bytes(data, size));
  // A file other users may read is refused before it is read: make it private.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::string error;
  Snapshot loaded;
  {
    sspd::AccountDatabase db(file, 1);
    if (!db.Load(error)) {
      if (error.find(file.string()) != 0) std::abort();  // the message names the file
      return 0;
    }
    loaded = Take(db);
    if (db.Save() != 0) std::abort();
  }  // its lock on the file goes with it
  sspd::AccountDatabase again(file, 1);
  if (!again.Load(error) || !(Take(again) == loaded)) std::abort();
  return 0;
}
