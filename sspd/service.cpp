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
// The security operations are answered by the NTLM package (ntlm_package.h);
// their results follow the function tables' conventions (see the README).
// Text results report the used size (code units, terminators included) in the
// count word; a buffer that is too small gets kInsufficientBuffer with the
// needed size in the count word and its contents untouched.
#include "service.h"

#include <openssl/crypto.h>

#include <cstring>

#include "byte_order.h"
#include "ntlm_messages.h"
#include "operations.h"
#include "request_decoder.h"
#include "status.h"

namespace sspd {
namespace {

// The text of a name argument; false for a null or malformed one.
bool Name(std::span<const uint8_t> buffer, const Field& field, std::u16string& name) {
  std::optional<std::u16string> text;
  // ReadText leaves `text` empty for a null argument, and that is folded in with a malformed one
  // here. Operations where null has a meaning of its own, such as a null password, call ReadText
  // directly instead. `name` is untouched on failure.
  if (!ReadText(buffer, field, text) || !text) return false;
  name = std::move(*text);
  return true;
}

// `units` must already hold its terminators, because its size is what gets reported and compared
// with the block's length, both in code units. The count goes out before the size check so that a
// caller with too small a block learns what to bring: "ann" and its zero with a block of 3 gives
// count 4, kInsufficientBuffer and an unchanged block.
uint32_t AnswerText(std::span<uint8_t> buffer, const Field& block, const Field& count, const std::u16string& units) {
  const uint32_t needed = static_cast<uint32_t>(units.size());
  WriteWordRef(buffer, count, needed);
  if (block.length < needed) return kInsufficientBuffer;
  WriteText(buffer, block, units);
  return kOk;
}

// Builds the double-terminated form: "ann" and "bob" give ann, 0, bob, 0, 0, which is 9 units. An
// empty list is the final zero alone, so it still needs a block of 1 unit.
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

// The buffer is request and reply at once: arguments are read from it and results written over it,
// so an argument has to be read or copied before a write that could touch it. With `mayWait`
// false, the kMustWait returns written out here come before this function changes the buffer, so
// the same request can be answered again with `mayWait` true.
uint32_t Service::Answer(uint32_t controlCode, std::span<uint8_t> buffer, bool mayWait) {
  if (controlCode != kIoctlSspCall) return kInvalidFunction;
  Request request;
  uint32_t status = DecodeRequest(buffer, request);
  if (status != kOk) return status;
  // One field per argument. Each operation's namespace holds indexes into this list, so an index
  // has meaning only under the operation it belongs to.
  const std::vector<Field>& f = request.fields;
  std::u16string first, second;
  // Handed to the account changes below, which decide for themselves whether they have to wait.
  // The lookups take no such argument.
  const auto waiting = mayWait ? AccountDatabase::Waiting::kAllowed : AccountDatabase::Waiting::kNever;

  switch (request.operation) {
    case OP_NTLM_SET_USER_INFO: {  // the password may be null (no password)
      namespace a = set_user_info;
      if (!mayWait) return kMustWait;  // a hash and a write
      std::optional<std::u16string> password;
      // A null password passes this check and reaches SetUser as an empty optional, which is
      // different from a password of length zero.
      if (!Name(buffer, f[a::user], first) || !ReadText(buffer, f[a::password], password)) return kInvalidParameter;
      status = accounts_.SetUser(first, password);
      ClearBlock(buffer, f[a::password]);  // the password does not travel back
      // This wipes the local copy; the block in the buffer was a separate one. OPENSSL_cleanse is
      // used because a plain memset just before the string is freed may be optimized away. The
      // size is doubled because it counts two-byte units.
      if (password) OPENSSL_cleanse(password->data(), password->size() * 2);
      return status;
    }
    case OP_NTLM_ENUM_USER:
    case OP_NTLM_ENUM_GROUPS: {
      namespace a = enum_names;
      // The list is fetched anew on each call, so an index is a position among the names as they
      // stand now, not a cursor kept for the client.
      auto names = request.operation == OP_NTLM_ENUM_USER ? accounts_.Users() : accounts_.Groups();
      // The end of an enumeration: with two names, indexes 0 and 1 are answered and 2 gets count 0
      // and kNoMoreItems, with the name block left alone.
      if (f[a::index].value >= names.size()) {
        WriteWordRef(buffer, f[a::count], 0);
        return kNoMoreItems;
      }
      // The zero is appended here because AnswerText counts only what it is given.
      return AnswerText(buffer, f[a::name], f[a::count], names[f[a::index].value] + u'\0');
    }
    case OP_NTLM_DELETE_USER:
      if (!Name(buffer, f[name_call::name], first)) return kInvalidParameter;
      return accounts_.DeleteUser(first, waiting);
    case OP_NTLM_GET_USER_INFO: {
      namespace a = get_user_info;
      if (!Name(buffer, f[a::user], first)) return kInvalidParameter;
      if (f[a::level].value != 0) return kInvalidLevel;
      bool hasPassword = false;
      uint32_t groups = 0;
      status = accounts_.UserInfo(first, hasPassword, groups);
      if (status != kOk) return status;
      std::vector<uint8_t> info(8, 0);
      // Least significant byte first, whatever the host's order: 258 groups become 2, 1, 0, 0. The
      // flags word follows at byte 4, and its three upper bytes stay zero from the vector's
      // initialization.
      for (int i = 0; i < 4; ++i) info[i] = static_cast<uint8_t>(groups >> (8 * i));
      info[4] = hasPassword ? 1 : 0;
      // This count is in bytes, not code units, and is 8 whether or not the block turns out large
      // enough.
      WriteWordRef(buffer, f[a::count], static_cast<uint32_t>(info.size()));
      if (f[a::info].length < info.size()) return kInsufficientBuffer;
      WriteBytes(buffer, f[a::info], info);
      return kOk;
    }
    case OP_NTLM_SAVE_PASSWORD: return mayWait ? accounts_.Save() : kMustWait;
    case OP_NTLM_ADD_GROUP:
    case OP_NTLM_REMOVE_GROUP:
      if (!Name(buffer, f[name_call::name], first)) return kInvalidParameter;
      return request.operation == OP_NTLM_ADD_GROUP ? accounts_.AddGroup(first, waiting)
                                                    : accounts_.RemoveGroup(first, waiting);
    case OP_NTLM_ADD_USER_TO_GROUP:
    case OP_NTLM_REMOVE_USER_FROM_GROUP:
      if (!Name(buffer, f[member_call::user], first) || !Name(buffer, f[member_call::group], second))
        return kInvalidParameter;
      return request.operation == OP_NTLM_ADD_USER_TO_GROUP ? accounts_.AddMember(first, second, waiting)
                                                            : accounts_.RemoveMember(first, second, waiting);
    case OP_NTLM_GET_USER_LIST:
    case OP_NTLM_GET_GROUP_LIST: {
      namespace a = name_list;
      if (!Name(buffer, f[a::name], first)) return kInvalidParameter;
      std::vector<std::u16string> names;
      // Both lookups fill the same kind of list, but `first` is a group for the one and a user for
      // the other.
      status = request.operation == OP_NTLM_GET_USER_LIST ? accounts_.MembersOf(first, names)
                                                          : accounts_.GroupsOf(first, names);
      if (status != kOk) return status;
      return AnswerText(buffer, f[a::list], f[a::count], NameList(names));
    }
    case OP_HANDLE_BLOB: {
      namespace a = handle_blob;
      const Field& in = f[a::input];
      // Copied out first because input and output lie in the same buffer: the count and the output
      // are written into it below, and the echo must not depend on where those blocks lie.
      std::vector<uint8_t> input(buffer.begin() + in.offset, buffer.begin() + in.offset + in.bytes);
      WriteWordRef(buffer, f[a::outputCount], in.bytes);
      if (f[a::output].length < input.size()) return kInsufficientBuffer;
      WriteBytes(buffer, f[a::output], input);
      return kOk;
    }
    case OP_MATCH_TARGET:
    case OP_MATCH_USER: {
      namespace a = match_call;
      // The two operations share one argument layout: `first` and `second` are user and password
      // for MatchUser, but target group and user for MatchTarget.
      const bool matchUser = request.operation == OP_MATCH_USER;
      std::optional<std::u16string> text1, text2;
      if (!ReadText(buffer, f[a::first], text1) || !ReadText(buffer, f[a::second], text2)) return kInvalidParameter;
      // Only a check with both texts costs a hash. When either is null the answer is a plain
      // mismatch, given at once even if waiting is not allowed.
      if (matchUser && text1 && text2 && !mayWait) return kMustWait;  // a password hash
      bool match = false;
      if (text1 && text2) {
        if (matchUser) {
          match = accounts_.CheckPassword(*text1, *text2);
        } else {
          std::vector<std::u16string> groups;
          // A user whose groups cannot be looked up ends as result 0 with status kOk, just like a
          // user who is not in the group.
          if (accounts_.GroupsOf(*text2, groups) == kOk) {
            std::u16string target = *text1;
            // Folds A to Z only, here and for each group below, so "Admins" equals "ADMINS" while
            // letters outside ASCII must match exactly. `group` is taken by value in the loop
            // because it is folded in place.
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
      // Reached for a match, a mismatch and a null user name alike, so the password block is
      // cleared whatever the result. For MatchTarget the second text is a user name and stays.
      if (matchUser) {
        ClearBlock(buffer, f[a::second]);
        if (text2) OPENSSL_cleanse(text2->data(), text2->size() * 2);
      }
      // A mismatch is not an error: the status is kOk either way and the outcome is in this word
      // alone.
      WriteWordRef(buffer, f[a::result], match ? 1 : 0);
      return kOk;
    }
    case OP_LOAD:
    case OP_UNLOAD: return kOk;
    // Whatever the account operations do not cover goes on to HandleSecurity, which answers
    // kInvalidParameter for an operation it does not list either.
    default: return HandleSecurity(request, buffer);
  }
}

namespace {

// Compares without regard to ASCII case by folding the argument only, so kName has to stay in
// upper case and four units long. The length check comes first because the loop indexes four
// units. A null name does not match.
bool IsPackageName(const std::optional<std::u16string>& name) {
  if (!name || name->size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = (*name)[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != NtlmPackage::kName[i]) return false;
  }
  return true;
}

// A text argument of a wide (WideText) or narrow (Bytes) operation.
bool AnyText(std::span<const uint8_t> buffer, const Field& field, std::optional<std::u16string>& text) {
  // The field's kind tells the two forms apart, which lets the wide and narrow variants of an
  // operation share one case in HandleSecurity.
  return field.kind == Kind::Bytes ? ReadNarrowText(buffer, field, text) : ReadText(buffer, field, text);
}

// An identity string: stored length + 1 characters, the last one the
// terminator (not looked at: the string is the stored length).
bool IdentityString(std::span<const uint8_t> buffer, const Field& field, bool narrow, std::u16string& text) {
  text.clear();
  // No bytes at all means an absent string, which is accepted as empty.
  if (field.bytes == 0) return true;
  const uint8_t* p = buffer.data() + field.offset;
  if (narrow) {
    // Each byte becomes one unit of the same value, with no code page applied. Stopping one short
    // drops the terminator: 4 stored bytes give 3 characters.
    for (uint32_t i = 0; i + 1 < field.bytes; ++i) text += static_cast<char16_t>(p[i]);
    return true;
  }
  if (field.bytes % 2 != 0) return false;
  // 8 bytes are 4 units, of which 3 are text. The smallest size that gets here is 2, giving 0
  // units, so the subtraction cannot wrap.
  text.assign(field.bytes / 2 - 1, u'\0');
  // memcpy because the offset need not be aligned for char16_t. The units are taken as they lie,
  // which relies on a little-endian host.
  memcpy(text.data(), p, text.size() * 2);
  return true;
}

// The first token buffer of a descriptor that carries data, or null.
const MessageBufferField* TokenBuffer(const Field& desc) {
  // The mask drops the top four bits of the type, which carry flags such as read-only, so
  // 0x80000002 still counts as a token buffer. The pointer returned leads into `desc.buffers` and
  // lives no longer than that field.
  for (const auto& b : desc.buffers)
    if ((b.type & 0x0FFFFFFF) == 2 && b.contentLength != 0) return &b;
  return nullptr;
}

// Returns a view into the request, not a copy, so it must be used before a reply is written over
// those bytes. Its length is the smaller of the size the caller stated and the bytes that
// travelled: 40 stated with 64 carried gives 40, and so does 64 stated with 40 carried. Without a
// token buffer it is empty.
std::span<const uint8_t> InputToken(std::span<const uint8_t> buffer, const Field& desc) {
  const MessageBufferField* b = TokenBuffer(desc);
  if (!b) return {};
  return buffer.subspan(b->contentOffset, std::min(b->cbBuffer, b->contentLength));
}

// The content of the descriptor's SECBUFFER_CHANNEL_BINDINGS buffer, empty when there is none.
std::span<const uint8_t> ChannelBindings(std::span<const uint8_t> buffer, const Field& desc) {
  for (const auto& b : desc.buffers)
    if ((b.type & 0x0FFFFFFF) == 14 && b.contentLength != 0)
      return buffer.subspan(b.contentOffset, std::min(b.cbBuffer, b.contentLength));
  return {};
}

// Puts the token into the output descriptor's token buffer and its length into that buffer's
// entry, where the client finds how much to send. An empty token still stores length 0; without a
// token buffer nothing is written.
void WriteToken(std::span<uint8_t> buffer, const Field& desc, const std::vector<uint8_t>& token) {
  const MessageBufferField* b = TokenBuffer(desc);
  if (!b) return;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!token.empty())
    memcpy(buffer.data() + b->contentOffset, token.data(), std::min<size_t>(token.size(), b->contentLength));
  StoreLe32(buffer.data() + b->entryOffset, static_cast<uint32_t>(token.size()));
}

// The buffers of a message descriptor over the request bytes; false when
// there is no descriptor or its contents did not travel.
bool MessageBuffers(std::span<uint8_t> buffer, const Field& desc, std::vector<MessageBuffer>& buffers) {
  if (desc.offset == 0 || desc.count != desc.cBuffers) return false;
  // Each entry views the request bytes, so what the package changes through it is already in the
  // reply. The order is kept because PutBackLengths pairs entry i with `desc.buffers[i]`;
  // `buffers` has to come in empty for that.
  for (const auto& b : desc.buffers)
    buffers.push_back({b.type, buffer.subspan(b.contentOffset, b.contentLength), b.cbBuffer});
  return true;
}

// Signing and sealing may change how much of a buffer is in use, so the lengths go back into the
// descriptor's entries. `buffers` must be the list MessageBuffers made from the same `desc`.
void PutBackLengths(std::span<uint8_t> buffer, const Field& desc, const std::vector<MessageBuffer>& buffers) {
  for (size_t i = 0; i < buffers.size(); ++i) StoreLe32(buffer.data() + desc.buffers[i].entryOffset, buffers[i].length);
}

// A zero-terminated string into a package area, cut to fit.
void WriteArea(std::span<uint8_t> buffer, uint32_t offset, uint32_t size, const char16_t* text, bool wide) {
  std::u16string units(text);
  const size_t unit = wide ? 2 : 1;
  // Without room for the terminator nothing is written; going on would also make the unsigned
  // `size / unit - 1` below wrap around.
  if (size < unit) return;
  // One unit is kept for the terminator: an area of 8 bytes takes 3 wide characters or 7 narrow
  // ones.
  units.resize(std::min(units.size(), size / unit - 1));
  units += u'\0';
  for (size_t i = 0; i < units.size(); ++i) {
    if (wide) {
      // Written low byte first, independent of the host. The narrow branch keeps just the low
      // byte, so it suits text whose units are all below 256.
      buffer[offset + 2 * i] = static_cast<uint8_t>(units[i]);
      buffer[offset + 2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    } else {
      buffer[offset + i] = static_cast<uint8_t>(units[i]);
    }
  }
}

}  // namespace

// Reads each operation's arguments, calls the package and writes the results over the request. It
// is not told about `mayWait`: these operations run to their end even when Answer was called with
// it false, so a step that has to wait could not be added without passing that down.
uint32_t Service::HandleSecurity(const Request& request, std::span<uint8_t> buffer) {
  const std::vector<Field>& f = request.fields;
  const uint16_t op = request.operation;
  NtlmPackage& pkg = package_;
  HandleValue handle, second;

  switch (op) {
    case OP_ENUMERATE_PACKAGES_W:
    case OP_ENUMERATE_PACKAGES_A: {  // probe and fetch
      namespace a = enumerate_packages;
      const std::vector<uint8_t> array = NtlmPackage::PackageArray();
      const uint32_t size = static_cast<uint32_t>(array.size());
      // The count and the needed size are set on both paths. A client can therefore probe with a
      // short block, read the size from the reply and call again with enough room; the written
      // size of 0 marks the probe.
      WriteWordRef(buffer, f[a::count], 1);
      WriteWordRef(buffer, f[a::needed], size);
      if (f[a::result].length < size) {
        WriteWordRef(buffer, f[a::written], 0);
        return sec::kBufferTooSmall;
      }
      WriteBytes(buffer, f[a::result], array);
      WriteWordRef(buffer, f[a::written], size);
      return kOk;
    }
    case OP_ACQUIRE_CREDENTIALS_W:
    case OP_ACQUIRE_CREDENTIALS_A: {
      namespace a = acquire_credentials;
      std::optional<std::u16string> principal, packageName;
      if (!AnyText(buffer, f[a::principal], principal) || !AnyText(buffer, f[a::package], packageName))
        return kInvalidParameter;
      std::optional<Identity> identity;
      // Kept in a flag instead of returning at once, so that the password block is cleared below
      // even when one of the three strings is malformed.
      bool ok = true;
      // Without this the optional stays empty, so the package can tell a missing identity from one
      // whose strings are all empty.
      if (f[a::identityPresent].value != 0) {
        const bool narrow = (f[a::identityFlags].value & 1) != 0;
        identity.emplace();
        ok = IdentityString(buffer, f[a::identityUser], narrow, identity->user) &&
             IdentityString(buffer, f[a::identityDomain], narrow, identity->domain) &&
             IdentityString(buffer, f[a::identityPassword], narrow, identity->password);
      }
      ClearBlock(buffer, f[a::identityPassword]);  // the password does not travel back
      if (!ok) return kInvalidParameter;
      if (!IsPackageName(packageName)) return sec::kPackageNotFound;
      uint32_t status =
          pkg.AcquireCredentials(f[a::credentialUse].value, std::move(identity), principal.value_or(u""), handle);
      if (status != sec::kOk) return status;
      WriteHandle(buffer, f[a::credential], handle);
      WriteTimeStamp(buffer, f[a::expiry], NtlmPackage::kNeverExpires);
      return sec::kOk;
    }
    case OP_FREE_CREDENTIALS: return pkg.FreeCredentials({f[handle_value::lower].value, f[handle_value::upper].value});
    case OP_DELETE_CONTEXT: return pkg.DeleteContext({f[handle_value::lower].value, f[handle_value::upper].value});
    case OP_INITIALIZE_CONTEXT_W:
    case OP_INITIALIZE_CONTEXT_A:
    case OP_ACCEPT_CONTEXT: {  // one leg of the exchange
      namespace i = initialize_context;
      namespace a = accept_context;
      // Both directions run the same leg, but their arguments sit at different indexes, so each
      // field is picked by this flag.
      const bool accept = op == OP_ACCEPT_CONTEXT;
      const Field& input = f[accept ? a::input : i::input];
      const Field& output = f[accept ? a::output : i::output];
      const Field& newContext = f[accept ? a::newContext : i::newContext];
      const uint32_t requirements = f[accept ? a::requirements : i::requirements].value;
      std::optional<std::u16string> target;
      // An accept request has no target, and `i::target` would index some other argument there;
      // the test of `accept` must come first.
      if (!accept && !AnyText(buffer, f[i::target], target)) return kInvalidParameter;
      // A handle that is not there is passed to the package as a null pointer. That is how a first
      // leg, which has no context yet, differs from a later one.
      const bool hasCredential = ReadHandle(buffer, f[accept ? a::credential : i::credential], handle);
      const bool hasContext = ReadHandle(buffer, f[accept ? a::context : i::context], second);
      const MessageBufferField* out = TokenBuffer(output);
      // The same length that WriteToken may fill, so the package knows the room before it builds a
      // token. Zero when the caller gave no token buffer.
      const size_t capacity = out ? out->contentLength : 0;
      HandleValue issued;
      std::vector<uint8_t> token;
      uint32_t attributes = 0;
      uint32_t status = accept ? pkg.Accept(hasCredential ? &handle : nullptr, hasContext ? &second : nullptr,
                                            InputToken(buffer, input), requirements, capacity, issued, token,
                                            attributes, ChannelBindings(buffer, input))
                               : pkg.Initialize(hasCredential ? &handle : nullptr, hasContext ? &second : nullptr,
                                                target.value_or(u""), requirements, InputToken(buffer, input), capacity,
                                                issued, token, attributes, ChannelBindings(buffer, input));
      // A denied logon is let through with the two successes: its token, context handle and
      // attributes are still written, without an expiry. Other failures return before anything is
      // written here. The writes also have to follow the package call, because the input token and
      // channel bindings are views into this same buffer.
      if (status != sec::kOk && status != sec::kContinueNeeded && status != sec::kLogonDenied) return status;
      WriteToken(buffer, output, token);
      WriteHandle(buffer, newContext, issued);
      WriteWordRef(buffer, f[accept ? a::attributes : i::attributes], attributes);
      if (status != sec::kLogonDenied)
        WriteTimeStamp(buffer, f[accept ? a::expiry : i::expiry], NtlmPackage::kNeverExpires);
      return status;
    }
    case OP_COMPLETE_AUTH_TOKEN:
    case OP_APPLY_CONTROL_TOKEN:  // nothing to complete, no controls
      // The handle is checked although there is nothing to do with it, so that a stale one is
      // reported as such before the fixed answer.
      if (!ReadHandle(buffer, f[context_token::context], handle) || pkg.CheckContext(handle) != sec::kOk)
        return sec::kInvalidHandle;
      return op == OP_COMPLETE_AUTH_TOKEN ? sec::kOk : sec::kUnsupportedFunction;
    case OP_QUERY_ATTRIBUTE_NAMES:
    case OP_QUERY_ATTRIBUTE_TOKEN_STATUS:
    case OP_QUERY_ATTRIBUTE_CLIENT_TARGET: {  // text attributes: probe and fetch
      namespace a = query_attribute;
      if (!ReadHandle(buffer, f[a::context], handle)) return sec::kInvalidHandle;
      // The three operations differ only in the text they ask for; the token status one takes the
      // last branch, Authority.
      const auto which = op == OP_QUERY_ATTRIBUTE_NAMES           ? NtlmPackage::Text::Names
                         : op == OP_QUERY_ATTRIBUTE_CLIENT_TARGET ? NtlmPackage::Text::Target
                                                                  : NtlmPackage::Text::Authority;
      std::u16string text;
      uint32_t status = pkg.TextAttribute(handle, which, text);
      if (status != sec::kOk) return status;
      // Added before measuring, so the needed size covers the terminator: a text of 3 units
      // reports 4.
      text += u'\0';
      const uint32_t needed = static_cast<uint32_t>(text.size());
      WriteWordRef(buffer, f[a::needed], needed);
      if (f[a::result].length < needed) {
        WriteWordRef(buffer, f[a::returned], 0);
        return sec::kBufferTooSmall;
      }
      WriteText(buffer, f[a::result], text);
      WriteWordRef(buffer, f[a::returned], needed);
      return sec::kOk;
    }
    case OP_QUERY_ATTRIBUTE_SIZES: {
      namespace a = query_sizes;
      if (!ReadHandle(buffer, f[a::context], handle) || pkg.CheckContext(handle) != sec::kOk)
        return sec::kInvalidHandle;
      // In the order of SecPkgContext_Sizes: largest token, largest signature, block size,
      // security trailer. The block size is 0.
      const uint32_t sizes[4] = {NtlmPackage::kMaxToken, NtlmPackage::kSignatureSize, 0, NtlmPackage::kTrailerSize};
      WriteSizes(buffer, f[a::sizes], sizes);
      return sec::kOk;
    }
    case OP_QUERY_ATTRIBUTE_SESSION_KEY: {  // probe and fetch
      namespace a = query_attribute;
      if (!ReadHandle(buffer, f[a::context], handle)) return sec::kInvalidHandle;
      std::vector<uint8_t> key;
      uint32_t status = pkg.SessionKey(handle, key);
      if (status != sec::kOk) return status;
      const uint32_t needed = static_cast<uint32_t>(key.size());
      WriteWordRef(buffer, f[a::needed], needed);
      if (f[a::result].length < needed) {
        WriteWordRef(buffer, f[a::returned], 0);
        // The key has been fetched before its size could be compared, so a mere probe has a copy
        // to wipe too. Any return added after SessionKey succeeds needs the same.
        OPENSSL_cleanse(key.data(), key.size());
        return sec::kBufferTooSmall;
      }
      WriteBytes(buffer, f[a::result], key);
      WriteWordRef(buffer, f[a::returned], needed);
      OPENSSL_cleanse(key.data(), key.size());
      return sec::kOk;
    }
    case OP_MAKE_SIGNATURE:
    case OP_ENCRYPT_MESSAGE: {
      namespace a = protect_message;
      std::vector<MessageBuffer> message;
      if (!ReadHandle(buffer, f[a::context], handle)) return sec::kInvalidHandle;
      if (!MessageBuffers(buffer, f[a::message], message)) return sec::kInvalidToken;
      const uint32_t qop = f[a::qualityOfProtection].value, sequence = f[a::sequence].value;
      uint32_t status =
          op == OP_MAKE_SIGNATURE ? pkg.Sign(handle, qop, message, sequence) : pkg.Seal(handle, qop, message, sequence);
      // After a failure the entries keep the lengths the request came with.
      if (status == sec::kOk) PutBackLengths(buffer, f[a::message], message);
      return status;
    }
    case OP_VERIFY_SIGNATURE:
    case OP_DECRYPT_MESSAGE: {
      namespace a = unprotect_message;
      std::vector<MessageBuffer> message;
      if (!ReadHandle(buffer, f[a::context], handle)) return sec::kInvalidHandle;
      if (!MessageBuffers(buffer, f[a::message], message)) return sec::kInvalidToken;
      const uint32_t sequence = f[a::sequence].value;
      uint32_t status =
          op == OP_VERIFY_SIGNATURE ? pkg.Verify(handle, message, sequence) : pkg.Unseal(handle, message, sequence);
      // The quality of protection is reported as 0 for each message accepted. The entries' lengths
      // are not put back here, unlike after signing and sealing.
      if (status == sec::kOk) WriteWordRef(buffer, f[a::qualityOfProtection], 0);
      return status;
    }
    case OP_QUERY_PACKAGE_INFO_W:
    case OP_QUERY_PACKAGE_INFO_A: {
      namespace a = package_info;
      std::optional<std::u16string> name;
      if (!AnyText(buffer, f[a::name], name)) return kInvalidParameter;
      if (!IsPackageName(name)) return sec::kPackageNotFound;
      const Field& info = f[a::info];
      // Offset 0 stands for a null record pointer, and the writes below would otherwise land at
      // the start of the buffer.
      if (info.offset == 0) return kInvalidParameter;
      uint8_t* record = buffer.data() + info.offset;
      StoreLe32(record, NtlmPackage::kCapabilities);
      record[4] = 1, record[5] = 0;  // version 1
      // Only the low byte of the id is stored, so kRpcId has to stay below 256.
      record[6] = static_cast<uint8_t>(NtlmPackage::kRpcId), record[7] = 0;
      StoreLe32(record + 8, NtlmPackage::kMaxToken);
      const bool wide = op == OP_QUERY_PACKAGE_INFO_W;
      // The strings go into areas of their own, each cut to its size; their offsets count from the
      // start of the buffer, not from the record.
      WriteArea(buffer, info.nameOffset, info.nameSize, NtlmPackage::kName, wide);
      WriteArea(buffer, info.commentOffset, info.commentSize, NtlmPackage::kComment, wide);
      return sec::kOk;
    }
  }
  return kInvalidParameter;
}

// Reads the user name from the token of an accept request without touching any context. `decoded`
// must come from such a request, since the index used is that layout's. The result is empty when
// there is no token, when it does not parse as an authenticate message, or when the name's bytes
// are not valid UTF-16.
std::optional<std::u16string> Service::LogonUser(std::span<const uint8_t> request, const Request& decoded) {
  ntlm::AuthenticateMessage message;
  std::u16string user;
  if (!ntlm::ReadAuthenticate(InputToken(request, decoded.fields[accept_context::input]), message) ||
      !ntlm::FromUtf16Bytes(message.user, user))
    return std::nullopt;
  return user;
}

// Uses the lookup for its status alone and drops the two values it fills in. Any status other than
// kOk counts as unknown.
bool Service::KnownAccount(const std::u16string& user) const {
  bool hasPassword = false;
  uint32_t groups = 0;
  return accounts_.UserInfo(user, hasPassword, groups) == kOk;
}

}  // namespace sspd
