// What each account operation means here (the library only carries them):
//   1 SetUserInfo(user, password)   create the user or set its password
//   2 EnumUser(index, buffer, count) / 8 EnumGroups: the name at `index`, in order
//   3 DeleteUser(user)              also leaves every group
//   4 GetUserInfo(user, level, bytes, count): level 0 = u32 group count, u32 flags (1 = password set)
//   5 SavePassword(value)           writes the accounts file again
//   6 AddGroup / 7 RemoveGroup
//   9 AddUserToGroup(user, group) / 10 RemoveUserFromGroup(user, group)
//  11 GetUserList(group) / 12 GetGroupList(user): names, each ending in a zero, then one more zero
//  13 HandleBlob: echoes the input blob into the output buffer
//  14 MatchTarget(flags, target, user, value, result): result 1 when the user is in the group `target`
//  15 MatchUser(flags, user, password, value, result): result 1 when the password is the user's
//  16 Load / 17 UnLoad: nothing to do
// Text results report the used size (code units, terminators included) in the
// count word; a buffer that is too small gets kInsufficientBuffer with the
// needed size in the count word and its contents untouched.
#include "service.h"

#include <openssl/crypto.h>

#include "request_decoder.h"
#include "status.h"

namespace sspd {
namespace {

// The text of a name argument; false for a null or malformed one.
bool Name(std::span<const uint8_t> buffer, const Field& field, std::u16string& name) {
  std::optional<std::u16string> text;
  if (!ReadText(buffer, field, text) || !text) return false;
  name = std::move(*text);
  return true;
}

uint32_t AnswerText(std::span<uint8_t> buffer, const Field& block, const Field& count, const std::u16string& units) {
  const uint32_t needed = static_cast<uint32_t>(units.size());
  WriteWordRef(buffer, count, needed);
  if (block.length < needed) return kInsufficientBuffer;
  WriteText(buffer, block, units);
  return kOk;
}

std::u16string NameList(const std::vector<std::u16string>& names) {
  std::u16string units;
  for (const auto& name : names) {
    units += name;
    units += u'\0';
  }
  units += u'\0';
  return units;
}

}  // namespace

uint32_t Service::Handle(uint32_t controlCode, std::span<uint8_t> buffer) {
  if (controlCode != kIoctlSspCall) return kInvalidFunction;
  Request request;
  uint32_t status = DecodeRequest(buffer, request);
  if (status != kOk) return status;
  const std::vector<Field>& f = request.fields;
  std::u16string first, second;

  switch (request.operation) {
    case 1: {  // set user info: the password may be null (no password)
      std::optional<std::u16string> password;
      if (!Name(buffer, f[0], first) || !ReadText(buffer, f[1], password)) return kInvalidParameter;
      status = accounts_.SetUser(first, password);
      ClearBlock(buffer, f[1]);  // the password does not travel back
      if (password) OPENSSL_cleanse(password->data(), password->size() * 2);
      return status;
    }
    case 2:
    case 8: {
      auto names = request.operation == 2 ? accounts_.Users() : accounts_.Groups();
      if (f[0].value >= names.size()) {
        WriteWordRef(buffer, f[2], 0);
        return kNoMoreItems;
      }
      return AnswerText(buffer, f[1], f[2], names[f[0].value] + u'\0');
    }
    case 3:
      if (!Name(buffer, f[0], first)) return kInvalidParameter;
      return accounts_.DeleteUser(first);
    case 4: {
      if (!Name(buffer, f[0], first)) return kInvalidParameter;
      if (f[1].value != 0) return kInvalidLevel;
      bool hasPassword = false;
      uint32_t groups = 0;
      status = accounts_.UserInfo(first, hasPassword, groups);
      if (status != kOk) return status;
      std::vector<uint8_t> info(8, 0);
      for (int i = 0; i < 4; ++i) info[i] = static_cast<uint8_t>(groups >> (8 * i));
      info[4] = hasPassword ? 1 : 0;
      WriteWordRef(buffer, f[3], static_cast<uint32_t>(info.size()));
      if (f[2].length < info.size()) return kInsufficientBuffer;
      WriteBytes(buffer, f[2], info);
      return kOk;
    }
    case 5:
      return accounts_.Save();
    case 6:
    case 7:
      if (!Name(buffer, f[0], first)) return kInvalidParameter;
      return request.operation == 6 ? accounts_.AddGroup(first) : accounts_.RemoveGroup(first);
    case 9:
    case 10:
      if (!Name(buffer, f[0], first) || !Name(buffer, f[1], second)) return kInvalidParameter;
      return request.operation == 9 ? accounts_.AddMember(first, second) : accounts_.RemoveMember(first, second);
    case 11:
    case 12: {
      if (!Name(buffer, f[0], first)) return kInvalidParameter;
      std::vector<std::u16string> names;
      status = request.operation == 11 ? accounts_.MembersOf(first, names) : accounts_.GroupsOf(first, names);
      if (status != kOk) return status;
      return AnswerText(buffer, f[1], f[2], NameList(names));
    }
    case 13: {
      std::vector<uint8_t> input(buffer.begin() + f[3].offset, buffer.begin() + f[3].offset + f[3].bytes);
      WriteWordRef(buffer, f[5], f[3].bytes);
      if (f[4].length < input.size()) return kInsufficientBuffer;
      WriteBytes(buffer, f[4], input);
      return kOk;
    }
    case 14:
    case 15: {
      std::optional<std::u16string> a, b;
      if (!ReadText(buffer, f[1], a) || !ReadText(buffer, f[2], b)) return kInvalidParameter;
      bool match = false;
      if (a && b) {
        if (request.operation == 15) {
          match = accounts_.CheckPassword(*a, *b);
        } else {
          std::vector<std::u16string> groups;
          if (accounts_.GroupsOf(*b, groups) == kOk) {
            std::u16string target = *a;
            for (auto& c : target)
              if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            for (auto group : groups) {
              for (auto& c : group)
                if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
              match = match || group == target;
            }
          }
        }
      }
      if (request.operation == 15) {
        ClearBlock(buffer, f[2]);
        if (b) OPENSSL_cleanse(b->data(), b->size() * 2);
      }
      WriteWordRef(buffer, f[4], match ? 1 : 0);
      return kOk;
    }
    case 16:
    case 17:
      return kOk;
  }
  return kInvalidParameter;
}

}  // namespace sspd
