// The operation codes of the requests and the position of each argument in
// its record, under the names the library's call records give them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssp_operations.h"

namespace sspd {

using Operation = ::OperationCode;  // ssp_operations.h, shared with the library
constexpr uint16_t kFirstOperation = OP_NTLM_SET_USER_INFO;
constexpr uint16_t kLastOperation = OP_DECRYPT_MESSAGE;

// Field positions in Request::fields, one namespace per record form.
namespace set_user_info {
constexpr size_t user = 0, password = 1;
}
namespace member_call {  // add / remove user to group
constexpr size_t user = 0, group = 1;
}
namespace enum_names {  // enumerate users and groups
constexpr size_t index = 0, name = 1, count = 2;
}
namespace name_call {  // delete user, add / remove group
constexpr size_t name = 0;
}
namespace get_user_info {
constexpr size_t user = 0, level = 1, info = 2, count = 3;
}
namespace name_list {  // user list of a group, group list of a user
constexpr size_t name = 0, list = 1, count = 2;
}
namespace handle_blob {
constexpr size_t flags = 0, source = 1, target = 2, input = 3, output = 4, outputCount = 5, reserved = 6;
}
namespace match_call {  // match target (target, user) and match user (user, password)
constexpr size_t flags = 0, first = 1, second = 2, value = 3, result = 4;
}
namespace enumerate_packages {
constexpr size_t count = 0, result = 1, written = 2, needed = 3;
}
namespace acquire_credentials {
constexpr size_t principal = 0, package = 1, credentialUse = 2, logonId = 3, identityPresent = 4, identityUser = 5,
                 identityDomain = 6, identityPassword = 7, identityFlags = 8, credential = 9, expiry = 10;
}
namespace handle_value {  // free credentials, delete context
constexpr size_t lower = 0, upper = 1;
}
namespace initialize_context {
constexpr size_t credential = 0, context = 1, target = 2, requirements = 3, dataRep = 4, input = 5, newContext = 6,
                 output = 7, attributes = 8, expiry = 9;
}
namespace accept_context {
constexpr size_t credential = 0, context = 1, input = 2, requirements = 3, dataRep = 4, newContext = 5, output = 6,
                 attributes = 7, expiry = 8;
}
namespace context_token {  // complete token, apply control token
constexpr size_t context = 0, desc = 1;
}
namespace query_attribute {  // text attributes and the session key
constexpr size_t context = 0, result = 1, returned = 2, needed = 3;
}
namespace query_sizes {
constexpr size_t context = 0, sizes = 1;
}
namespace protect_message {  // make signature, encrypt
constexpr size_t context = 0, qualityOfProtection = 1, message = 2, sequence = 3;
}
namespace unprotect_message {  // verify signature, decrypt
constexpr size_t context = 0, message = 1, sequence = 2, qualityOfProtection = 3;
}
namespace package_info {
constexpr size_t name = 0, info = 1;
}

}  // namespace sspd
