// The operation codes of the requests and the position of each argument in
// its record, under the names the library's call records give them.
#pragma once

#include <cstdint>

namespace sspd {

enum Operation : uint16_t {
  OP_NTLM_SET_USER_INFO = 1,
  OP_NTLM_ENUM_USER = 2,
  OP_NTLM_DELETE_USER = 3,
  OP_NTLM_GET_USER_INFO = 4,
  OP_NTLM_SAVE_PASSWORD = 5,
  OP_NTLM_ADD_GROUP = 6,
  OP_NTLM_REMOVE_GROUP = 7,
  OP_NTLM_ENUM_GROUPS = 8,
  OP_NTLM_ADD_USER_TO_GROUP = 9,
  OP_NTLM_REMOVE_USER_FROM_GROUP = 10,
  OP_NTLM_GET_USER_LIST = 11,
  OP_NTLM_GET_GROUP_LIST = 12,
  OP_HANDLE_BLOB = 13,
  OP_MATCH_TARGET = 14,
  OP_MATCH_USER = 15,
  OP_LOAD = 16,
  OP_UNLOAD = 17,
  OP_ENUMERATE_PACKAGES_W = 18,
  OP_ENUMERATE_PACKAGES_A = 19,
  OP_ACQUIRE_CREDENTIALS_W = 20,
  OP_ACQUIRE_CREDENTIALS_A = 21,
  OP_FREE_CREDENTIALS = 22,
  OP_INITIALIZE_CONTEXT_W = 23,
  OP_INITIALIZE_CONTEXT_A = 24,
  OP_ACCEPT_CONTEXT = 25,
  OP_COMPLETE_AUTH_TOKEN = 26,
  OP_DELETE_CONTEXT = 27,
  OP_APPLY_CONTROL_TOKEN = 28,
  OP_QUERY_ATTRIBUTE_NAMES = 29,
  OP_QUERY_ATTRIBUTE_SIZES = 30,
  OP_QUERY_ATTRIBUTE_30 = 31,
  OP_QUERY_ATTRIBUTE_SESSION_KEY = 32,
  OP_QUERY_ATTRIBUTE_27 = 33,
  OP_MAKE_SIGNATURE = 34,
  OP_VERIFY_SIGNATURE = 35,
  OP_QUERY_PACKAGE_INFO_W = 36,
  OP_QUERY_PACKAGE_INFO_A = 37,
  OP_ENCRYPT_MESSAGE = 38,
  OP_DECRYPT_MESSAGE = 39,
};
constexpr uint16_t kFirstOperation = OP_NTLM_SET_USER_INFO;
constexpr uint16_t kLastOperation = OP_DECRYPT_MESSAGE;

// Field positions in Request::fields, one namespace per record form.
namespace set_user_info {
enum : size_t { user, password };
}
namespace member_call {  // add / remove user to group
enum : size_t { user, group };
}
namespace enum_names {  // enumerate users and groups
enum : size_t { index, name, count };
}
namespace name_call {  // delete user, add / remove group
enum : size_t { name };
}
namespace get_user_info {
enum : size_t { user, level, info, count };
}
namespace name_list {  // user list of a group, group list of a user
enum : size_t { name, list, count };
}
namespace handle_blob {
enum : size_t { flags, source, target, input, output, outputCount, reserved };
}
namespace match_call {  // match target (target, user) and match user (user, password)
enum : size_t { flags, first, second, value, result };
}
namespace enumerate_packages {
enum : size_t { count, result, written, needed };
}
namespace acquire_credentials {
enum : size_t {
  principal,
  package,
  credentialUse,
  logonId,
  identityPresent,
  identityUser,
  identityDomain,
  identityPassword,
  identityFlags,
  credential,
  expiry
};
}
namespace handle_value {  // free credentials, delete context
enum : size_t { lower, upper };
}
// Plain constants, not enumerators: one leg of the exchange picks a field of
// either record in one expression (accept ? accept_context::x : initialize_context::x).
namespace initialize_context {
inline constexpr size_t credential = 0, context = 1, target = 2, requirements = 3, dataRep = 4, input = 5,
                        newContext = 6, output = 7, attributes = 8, expiry = 9;
}
namespace accept_context {
inline constexpr size_t credential = 0, context = 1, input = 2, requirements = 3, dataRep = 4, newContext = 5,
                        output = 6, attributes = 7, expiry = 8;
}
namespace context_token {  // complete token, apply control token
enum : size_t { context, desc };
}
namespace query_attribute {  // text attributes and the session key
enum : size_t { context, result, returned, needed };
}
namespace query_sizes {
enum : size_t { context, sizes };
}
namespace protect_message {  // make signature, encrypt
enum : size_t { context, qualityOfProtection, message, sequence };
}
namespace unprotect_message {  // verify signature, decrypt
enum : size_t { context, message, sequence, qualityOfProtection };
}
namespace package_info {
enum : size_t { name, info };
}

}  // namespace sspd
