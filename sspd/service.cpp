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
// Operations 18 to 39 are answered by the stand-in package (standin_package.h);
// their results follow the function tables' conventions (see the README).
// Text results report the used size (code units, terminators included) in the
// count word; a buffer that is too small gets kInsufficientBuffer with the
// needed size in the count word and its contents untouched.
#include "service.h"

#include <openssl/crypto.h>

#include <cstring>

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
    case 5: return accounts_.Save();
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
    case 17: return kOk;
    default: return HandleSecurity(request, buffer);
  }
}

namespace {

bool IsPackageName(const std::optional<std::u16string>& name) {
  if (!name || name->size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = (*name)[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != StandInPackage::kName[i]) return false;
  }
  return true;
}

// A text argument of a wide (WideText) or narrow (Bytes) operation.
bool AnyText(std::span<const uint8_t> buffer, const Field& field, std::optional<std::u16string>& text) {
  return field.kind == Kind::Bytes ? ReadNarrowText(buffer, field, text) : ReadText(buffer, field, text);
}

// An identity string: stored length + 1 characters, the last one the
// terminator (not looked at: the string is the stored length).
bool IdentityString(std::span<const uint8_t> buffer, const Field& field, bool narrow, std::u16string& text) {
  text.clear();
  if (field.bytes == 0) return true;
  const uint8_t* p = buffer.data() + field.offset;
  if (narrow) {
    for (uint32_t i = 0; i + 1 < field.bytes; ++i) text += static_cast<char16_t>(p[i]);
    return true;
  }
  if (field.bytes % 2 != 0) return false;
  text.assign(field.bytes / 2 - 1, u'\0');
  memcpy(text.data(), p, text.size() * 2);
  return true;
}

// The first token buffer of a descriptor that carries data, or null.
const MessageBufferField* TokenBuffer(const Field& desc) {
  for (const auto& b : desc.buffers)
    if ((b.type & 0x0FFFFFFF) == 2 && b.contentLength != 0) return &b;
  return nullptr;
}

std::span<const uint8_t> InputToken(std::span<const uint8_t> buffer, const Field& desc) {
  const MessageBufferField* b = TokenBuffer(desc);
  if (!b) return {};
  return buffer.subspan(b->contentOffset, std::min(b->cbBuffer, b->contentLength));
}

void WriteToken(std::span<uint8_t> buffer, const Field& desc, const std::vector<uint8_t>& token) {
  const MessageBufferField* b = TokenBuffer(desc);
  if (!b) return;
  if (!token.empty())
    memcpy(buffer.data() + b->contentOffset, token.data(), std::min<size_t>(token.size(), b->contentLength));
  WriteLe32(buffer.data() + b->entryOffset, static_cast<uint32_t>(token.size()));
}

// The buffers of a message descriptor over the request bytes; false when
// there is no descriptor or its contents did not travel.
bool MessageBuffers(std::span<uint8_t> buffer, const Field& desc, std::vector<MessageBuffer>& buffers) {
  if (desc.offset == 0 || desc.count != desc.cBuffers) return false;
  for (const auto& b : desc.buffers)
    buffers.push_back({b.type, buffer.subspan(b.contentOffset, b.contentLength), b.cbBuffer});
  return true;
}

void PutBackLengths(std::span<uint8_t> buffer, const Field& desc, const std::vector<MessageBuffer>& buffers) {
  for (size_t i = 0; i < buffers.size(); ++i) WriteLe32(buffer.data() + desc.buffers[i].entryOffset, buffers[i].length);
}

// A zero-terminated string into a package area, cut to fit.
void WriteArea(std::span<uint8_t> buffer, uint32_t offset, uint32_t size, const char16_t* text, bool wide) {
  std::u16string units(text);
  const size_t unit = wide ? 2 : 1;
  if (size < unit) return;
  units.resize(std::min(units.size(), size / unit - 1));
  units += u'\0';
  for (size_t i = 0; i < units.size(); ++i) {
    if (wide) {
      buffer[offset + 2 * i] = static_cast<uint8_t>(units[i]);
      buffer[offset + 2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    } else {
      buffer[offset + i] = static_cast<uint8_t>(units[i]);
    }
  }
}

}  // namespace

uint32_t Service::HandleSecurity(const Request& request, std::span<uint8_t> buffer) {
  const std::vector<Field>& f = request.fields;
  const uint16_t op = request.operation;
  StandInPackage& pkg = package_;
  HandleValue handle, second;

  switch (op) {
    case 18:
    case 19: {  // enumerate packages: probe and fetch
      const std::vector<uint8_t> array = StandInPackage::PackageArray();
      const uint32_t size = static_cast<uint32_t>(array.size());
      WriteWordRef(buffer, f[0], 1);
      WriteWordRef(buffer, f[3], size);
      if (f[1].length < size) {
        WriteWordRef(buffer, f[2], 0);
        return sec::kBufferTooSmall;
      }
      WriteBytes(buffer, f[1], array);
      WriteWordRef(buffer, f[2], size);
      return kOk;
    }
    case 20:
    case 21: {  // acquire credentials
      std::optional<std::u16string> principal, packageName;
      if (!AnyText(buffer, f[0], principal) || !AnyText(buffer, f[1], packageName)) return kInvalidParameter;
      std::optional<Identity> identity;
      bool ok = true;
      if (f[4].value != 0) {
        const bool narrow = (f[8].value & 1) != 0;
        identity.emplace();
        ok = IdentityString(buffer, f[5], narrow, identity->user) &&
             IdentityString(buffer, f[6], narrow, identity->domain) &&
             IdentityString(buffer, f[7], narrow, identity->password);
      }
      ClearBlock(buffer, f[7]);  // the password does not travel back
      if (!ok) return kInvalidParameter;
      if (!IsPackageName(packageName)) return sec::kPackageNotFound;
      uint32_t status = pkg.AcquireCredentials(f[2].value, std::move(identity), principal.value_or(u""), handle);
      if (status != sec::kOk) return status;
      WriteHandle(buffer, f[9], handle);
      WriteTimeStamp(buffer, f[10], StandInPackage::kNeverExpires);
      return sec::kOk;
    }
    case 22: return pkg.FreeCredentials({f[0].value, f[1].value});
    case 27: return pkg.DeleteContext({f[0].value, f[1].value});
    case 23:
    case 24:
    case 25: {  // initialize and accept: one leg of the exchange
      const bool accept = op == 25;
      const Field& input = f[accept ? 2 : 5];
      const Field& output = f[accept ? 6 : 7];
      const Field& newContext = f[accept ? 5 : 6];
      const uint32_t requirements = f[accept ? 3 : 3].value;
      std::optional<std::u16string> target;
      if (!accept && !AnyText(buffer, f[2], target)) return kInvalidParameter;
      const bool hasCredential = ReadHandle(buffer, f[0], handle);
      const bool hasContext = ReadHandle(buffer, f[1], second);
      const MessageBufferField* out = TokenBuffer(output);
      const size_t capacity = out ? out->contentLength : 0;
      HandleValue issued;
      std::vector<uint8_t> token;
      uint32_t attributes = 0;
      uint32_t status =
          accept
              ? pkg.Accept(hasCredential ? &handle : nullptr, hasContext ? &second : nullptr, InputToken(buffer, input),
                           requirements, capacity, issued, token, attributes)
              : pkg.Initialize(hasCredential ? &handle : nullptr, hasContext ? &second : nullptr, target.value_or(u""),
                               requirements, InputToken(buffer, input), capacity, issued, token, attributes);
      if (status != sec::kOk && status != sec::kContinueNeeded && status != sec::kLogonDenied) return status;
      WriteToken(buffer, output, token);
      WriteHandle(buffer, newContext, issued);
      WriteWordRef(buffer, f[accept ? 7 : 8], attributes);
      if (status != sec::kLogonDenied) WriteTimeStamp(buffer, f[accept ? 8 : 9], StandInPackage::kNeverExpires);
      return status;
    }
    case 26:
    case 28:  // complete and control tokens: nothing to complete, no controls
      if (!ReadHandle(buffer, f[0], handle) || pkg.CheckContext(handle) != sec::kOk) return sec::kInvalidHandle;
      return op == 26 ? sec::kOk : sec::kUnsupportedFunction;
    case 29:
    case 31:
    case 33: {  // text attributes: probe and fetch
      if (!ReadHandle(buffer, f[0], handle)) return sec::kInvalidHandle;
      const auto which = op == 29   ? StandInPackage::Text::Names
                         : op == 33 ? StandInPackage::Text::Target
                                    : StandInPackage::Text::Authority;
      std::u16string text;
      uint32_t status = pkg.TextAttribute(handle, which, text);
      if (status != sec::kOk) return status;
      text += u'\0';
      const uint32_t needed = static_cast<uint32_t>(text.size());
      WriteWordRef(buffer, f[3], needed);
      if (f[1].length < needed) {
        WriteWordRef(buffer, f[2], 0);
        return sec::kBufferTooSmall;
      }
      WriteText(buffer, f[1], text);
      WriteWordRef(buffer, f[2], needed);
      return sec::kOk;
    }
    case 30: {  // sizes
      if (!ReadHandle(buffer, f[0], handle) || pkg.CheckContext(handle) != sec::kOk) return sec::kInvalidHandle;
      const uint32_t sizes[4] = {StandInPackage::kMaxToken, StandInPackage::kSignatureSize, 0,
                                 StandInPackage::kTrailerSize};
      WriteSizes(buffer, f[1], sizes);
      return sec::kOk;
    }
    case 32: {  // session key: probe and fetch
      if (!ReadHandle(buffer, f[0], handle)) return sec::kInvalidHandle;
      std::vector<uint8_t> key;
      uint32_t status = pkg.SessionKey(handle, key);
      if (status != sec::kOk) return status;
      const uint32_t needed = static_cast<uint32_t>(key.size());
      WriteWordRef(buffer, f[3], needed);
      if (f[1].length < needed) {
        WriteWordRef(buffer, f[2], 0);
        OPENSSL_cleanse(key.data(), key.size());
        return sec::kBufferTooSmall;
      }
      WriteBytes(buffer, f[1], key);
      WriteWordRef(buffer, f[2], needed);
      OPENSSL_cleanse(key.data(), key.size());
      return sec::kOk;
    }
    case 34:
    case 38: {  // sign and seal
      std::vector<MessageBuffer> message;
      if (!ReadHandle(buffer, f[0], handle)) return sec::kInvalidHandle;
      if (!MessageBuffers(buffer, f[2], message)) return sec::kInvalidToken;
      uint32_t status = op == 34 ? pkg.Sign(handle, f[1].value, message, f[3].value)
                                 : pkg.Seal(handle, f[1].value, message, f[3].value);
      if (status == sec::kOk) PutBackLengths(buffer, f[2], message);
      return status;
    }
    case 35:
    case 39: {  // verify and unseal
      std::vector<MessageBuffer> message;
      if (!ReadHandle(buffer, f[0], handle)) return sec::kInvalidHandle;
      if (!MessageBuffers(buffer, f[1], message)) return sec::kInvalidToken;
      uint32_t status = op == 35 ? pkg.Verify(handle, message, f[2].value) : pkg.Unseal(handle, message, f[2].value);
      if (status == sec::kOk) WriteWordRef(buffer, f[3], 0);
      return status;
    }
    case 36:
    case 37: {  // package information
      std::optional<std::u16string> name;
      if (!AnyText(buffer, f[0], name)) return kInvalidParameter;
      if (!IsPackageName(name)) return sec::kPackageNotFound;
      const Field& info = f[1];
      if (info.offset == 0) return kInvalidParameter;
      uint8_t* record = buffer.data() + info.offset;
      WriteLe32(record, StandInPackage::kCapabilities);
      record[4] = 1, record[5] = 0;  // version 1
      record[6] = static_cast<uint8_t>(StandInPackage::kRpcId), record[7] = 0;
      WriteLe32(record + 8, StandInPackage::kMaxToken);
      WriteArea(buffer, info.nameOffset, info.nameSize, StandInPackage::kName, op == 36);
      WriteArea(buffer, info.commentOffset, info.commentSize, StandInPackage::kComment, op == 36);
      return sec::kOk;
    }
  }
  return kInvalidParameter;
}

}  // namespace sspd
