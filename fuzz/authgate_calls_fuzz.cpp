// Every entry of the library against a hostile service: the call is made
// with arguments the input shapes (texts, identities, descriptors and their
// buffers, caller buffers of exact sizes), CallRecord sends it to SSP0:, and
// the "service" answers by patching the request buffer as the input says
// and returning its status. The read-backs (credential and context handles,
// attributes, verify/decrypt, the package array, account replies) must stay
// inside the buffer and the caller's memory, leave the caller's
// descriptors describing its own buffers, and hand out only blocks that
// FreeContextBuffer releases. The input:
//   byte     the entry (modulo the number of entries)
//   bytes    the arguments, taken by the entry as it needs them
//   parts 1+ (each after fuzz::kPartSeparator) the answers, one per request
//            in the order the entry sends them (the enumeration probes, then
//            fetches); the last one answers every later request. An answer:
//            a byte choosing the status (0, SEC_I_CONTINUE_NEEDED,
//            SEC_E_BUFFER_TOO_SMALL, the next word), then patches: 16-bit
//            offset (modulo the buffer's size) and a run of up to 32 bytes,
//            clipped at the end
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authgate.h"
#include "fuzz_support.h"
#include "host/host_platform.h"
#include "ssp_status.h"

namespace {

std::vector<fuzz::Bytes> g_answers;  // the current input's answers
size_t g_requests = 0;               // requests of the current input so far

class HostileSession : public host::DeviceSession {
 public:
  DWORD IoControl(DWORD, const void* in, DWORD inSize, void*, DWORD, DWORD* returned) override {
    if (returned) *returned = 0;
    // Before the first input (the channel's first call) there is no answer.
    fuzz::Input answer(g_answers.empty() ? fuzz::Bytes() : g_answers[std::min(g_requests++, g_answers.size() - 1)]);
    const uint8_t mode = answer.Byte() % 4;
    const DWORD status = mode == 0   ? 0
                         : mode == 1 ? SEC_I_CONTINUE_NEEDED
                         : mode == 2 ? SEC_E_BUFFER_TOO_SMALL
                                     : answer.Le32();
    BYTE* buffer = static_cast<BYTE*>(const_cast<void*>(in));
    while (!answer.Empty() && buffer && inSize) {
      const DWORD offset = answer.Le16() % inSize;
      fuzz::Bytes run = answer.Sized(32);
      const DWORD n = std::min<DWORD>(static_cast<DWORD>(run.size()), inSize - offset);
      std::memcpy(buffer + offset, run.data(), n);
    }
    return status;
  }
};

class HostileService : public host::DeviceDriver {
 public:
  std::unique_ptr<host::DeviceSession> Open(DWORD, DWORD, DWORD&) override {
    return std::make_unique<HostileSession>();
  }
};

// Caller memory at exact sizes, so that AddressSanitizer sees every overrun.
struct Arena {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  void* Block(size_t size) {
    blocks.emplace_back(new uint8_t[size ? size : 1]());
    return blocks.back().get();
  }
  WCHAR* Wide(fuzz::Input& in, size_t maxUnits) {
    std::u16string text = in.Text16(maxUnits);
    for (auto& c : text)
      if (c == 0) c = u'x';
    auto* p = static_cast<WCHAR*>(Block((text.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
  }
  char* Narrow(fuzz::Input& in, size_t maxBytes) {
    fuzz::Bytes bytes = in.Sized(maxBytes);
    auto* p = static_cast<char*>(Block(bytes.size() + 1));
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = bytes[i] ? static_cast<char>(bytes[i]) : 'x';
    return p;
  }
};

// A descriptor of up to three buffers of up to 48 bytes, or none.
struct Desc {
  SecBufferDesc desc{};
  std::vector<SecBuffer> buffers;
  std::vector<SecBuffer> sent;  // as the call saw them
  PSecBufferDesc Make(fuzz::Input& in, Arena& arena) {
    const uint8_t shape = in.Byte();
    if ((shape & 3) == 0) return nullptr;
    buffers.resize(shape % 4);
    for (auto& b : buffers) {
      b.cbBuffer = in.Byte() % 49;
      b.BufferType = in.Byte() % 4;
      b.pvBuffer = (in.Byte() & 7) ? arena.Block(b.cbBuffer) : nullptr;
      if (b.pvBuffer) {
        fuzz::Bytes content = in.Take(b.cbBuffer);
        std::memcpy(b.pvBuffer, content.data(), content.size());
      }
    }
    desc.ulVersion = (shape & 0x40) ? 1 : 0;
    desc.cBuffers = static_cast<ULONG>(buffers.size());
    desc.pBuffers = buffers.empty() ? nullptr : buffers.data();
    sent = buffers;
    return &desc;
  }
  // The descriptor still describes the caller's own memory.
  void Check() const {
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (buffers[i].pvBuffer != sent[i].pvBuffer) std::abort();
      if (buffers[i].pvBuffer && buffers[i].cbBuffer > sent[i].cbBuffer) std::abort();
    }
  }
};

void CheckPackages(ULONG count, const void* block, bool wide) {
  if (!block) return;
  for (ULONG i = 0; i < count && i < 16; ++i) {
    if (wide) {
      const auto& p = static_cast<const SecPkgInfoW*>(block)[i];
      if (p.Name) (void)wcslen(p.Name);
      if (p.Comment) (void)wcslen(p.Comment);
    } else {
      const auto& p = static_cast<const SecPkgInfoA*>(block)[i];
      if (p.Name) (void)strlen(p.Name);
      if (p.Comment) (void)strlen(p.Comment);
    }
  }
  FreeContextBuffer(const_cast<void*>(block));
}

// An identity of either width; lengths as the strings have them, or 0 with a
// null string.
void* Identity(fuzz::Input& in, Arena& arena, bool& wideOut) {
  const uint8_t shape = in.Byte();
  if ((shape & 7) == 0) return nullptr;
  const bool narrow = shape & 8;
  wideOut = !narrow;
  auto* id = static_cast<SEC_WINNT_AUTH_IDENTITY_W*>(arena.Block(sizeof(SEC_WINNT_AUTH_IDENTITY_W)));
  WCHAR** strings[] = {&id->User, &id->Domain, &id->Password};
  ULONG* lengths[] = {&id->UserLength, &id->DomainLength, &id->PasswordLength};
  for (int k = 0; k < 3; ++k) {
    if (shape & (0x10 << k)) continue;  // null, length 0
    if (narrow) {
      char* text = arena.Narrow(in, 24);
      *strings[k] = reinterpret_cast<WCHAR*>(text);
      *lengths[k] = static_cast<ULONG>(strlen(text));
    } else {
      WCHAR* text = arena.Wide(in, 24);
      *strings[k] = text;
      *lengths[k] = static_cast<ULONG>(wcslen(text));
    }
  }
  id->Flags = narrow ? SEC_WINNT_AUTH_IDENTITY_ANSI : SEC_WINNT_AUTH_IDENTITY_UNICODE;
  if (shape & 0x80) id->Flags |= in.Byte() & 0xFC;
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  host::SetTraceSink([](const std::string&) {});
  host::RegisterDevice(u"SSP0:", std::make_shared<HostileService>());
  // The channel is made on the first call and kept for the process.
  Load(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(data, size, 2);
  g_answers = fuzz::SplitEvery(parts[1]);
  g_requests = 0;
  fuzz::Input in(parts[0]);
  Arena arena;
  const size_t liveBlocks = host::LiveLocalBlocks();

  CredHandle credential = {in.Le32(), in.Le32()};
  CtxtHandle context = {in.Le32(), in.Le32()}, newContext = {};
  TimeStamp expiry = {};
  ULONG attributes = 0, qop = 0, count = 0;
  Desc input, output;
  WCHAR wideName[] = u"NTLM";
  char narrowName[] = "NTLM";
  DWORD result = 0;
  const uint8_t entry = in.Byte() % 34;
  switch (entry) {
    case 0: {
      PSecPkgInfoW packages = nullptr;
      if (EnumerateSecurityPackagesW(&count, &packages) == 0) CheckPackages(count, packages, true);
      break;
    }
    case 1: {
      PSecPkgInfoA packages = nullptr;
      if (EnumerateSecurityPackagesA(&count, &packages) == 0) CheckPackages(count, packages, false);
      break;
    }
    case 2:
    case 3: {
      bool wide = true;
      void* identity = Identity(in, arena, wide);
      const ULONG use = 1 + in.Byte() % 3;
      if (entry == 2)
        AcquireCredentialsHandleW((in.Bit() ? arena.Wide(in, 16) : nullptr), wideName, use, nullptr, identity, nullptr,
                                  nullptr, (in.Bit() ? &credential : nullptr), &expiry);
      else
        AcquireCredentialsHandleA((in.Bit() ? arena.Narrow(in, 16) : nullptr), narrowName, use, nullptr, identity,
                                  nullptr, nullptr, (in.Bit() ? &credential : nullptr), &expiry);
      break;
    }
    case 4: FreeCredentialsHandle(in.Bit() ? &credential : nullptr); break;
    case 5:
    case 6: {
      PSecBufferDesc pin = input.Make(in, arena), pout = output.Make(in, arena);
      PCtxtHandle old = in.Bit() ? &context : nullptr;
      const ULONG req = in.Le32();
      if (entry == 5)
        InitializeSecurityContextW(&credential, old, (in.Bit() ? arena.Wide(in, 16) : nullptr), req, 0,
                                   SECURITY_NATIVE_DREP, pin, 0, &newContext, pout, &attributes, &expiry);
      else
        InitializeSecurityContextA(&credential, old, (in.Bit() ? arena.Narrow(in, 16) : nullptr), req, 0,
                                   SECURITY_NATIVE_DREP, pin, 0, &newContext, pout, &attributes, &expiry);
      break;
    }
    case 7: {
      PSecBufferDesc pin = input.Make(in, arena), pout = output.Make(in, arena);
      AcceptSecurityContext(&credential, in.Bit() ? &context : nullptr, pin, in.Le32(), SECURITY_NATIVE_DREP,
                            &newContext, pout, &attributes, &expiry);
      break;
    }
    case 8: CompleteAuthToken(&context, input.Make(in, arena)); break;
    case 9: DeleteSecurityContext(in.Bit() ? &context : nullptr); break;
    case 10: ApplyControlToken(&context, input.Make(in, arena)); break;
    case 11: {
      static const ULONG kAttributes[] = {SECPKG_ATTR_SIZES,
                                          SECPKG_ATTR_NAMES,
                                          SECPKG_ATTR_SESSION_KEY,
                                          SECPKG_ATTR_PACKAGE_INFO,
                                          SECPKG_ATTR_NEGOTIATION_INFO,
                                          SECPKG_ATTR_CLIENT_SPECIFIED_TARGET,
                                          SECPKG_ATTR_LAST_CLIENT_TOKEN_STATUS,
                                          5};
      const ULONG attribute = kAttributes[in.Byte() % 8];
      union {
        SecPkgContext_Sizes sizes;
        SecPkgContext_NamesW names;
        SecPkgContext_SessionKey key;
        SecPkgContext_PackageInfoW info;
        SecPkgContext_NegotiationInfoW negotiation;
      } buffer;
      std::memset(&buffer, 0, sizeof buffer);
      if (QueryContextAttributes(&context, attribute, in.Bit() ? nullptr : &buffer) != 0) break;
      if (attribute == SECPKG_ATTR_NAMES || attribute == SECPKG_ATTR_CLIENT_SPECIFIED_TARGET ||
          attribute == SECPKG_ATTR_LAST_CLIENT_TOKEN_STATUS) {
        if (buffer.names.sUserName) (void)wcslen(buffer.names.sUserName);
        FreeContextBuffer(buffer.names.sUserName);
      } else if (attribute == SECPKG_ATTR_SESSION_KEY) {
        FreeContextBuffer(buffer.key.SessionKey);
      } else if (attribute == SECPKG_ATTR_PACKAGE_INFO || attribute == SECPKG_ATTR_NEGOTIATION_INFO) {
        CheckPackages(1, buffer.info.PackageInfo, true);
      }
      break;
    }
    case 12: MakeSignature(&context, in.Le32(), input.Make(in, arena), in.Le32()); break;
    case 13: VerifySignature(&context, input.Make(in, arena), in.Le32(), in.Bit() ? &qop : nullptr); break;
    case 14: EncryptMessage(&context, in.Le32(), input.Make(in, arena), in.Le32()); break;
    case 15: DecryptMessage(&context, input.Make(in, arena), in.Le32(), in.Bit() ? &qop : nullptr); break;
    case 16: {
      PSecPkgInfoW info = nullptr;
      if (QuerySecurityPackageInfoW(in.Bit() ? arena.Wide(in, 16) : wideName, &info) == 0) CheckPackages(1, info, true);
      break;
    }
    case 17: {
      PSecPkgInfoA info = nullptr;
      if (QuerySecurityPackageInfoA(in.Bit() ? arena.Narrow(in, 16) : narrowName, &info) == 0)
        CheckPackages(1, info, false);
      break;
    }
    case 18: NTLMSetUserInfo(arena.Wide(in, 16), in.Bit() ? nullptr : arena.Wide(in, 16)); break;
    case 19:
    case 24: {
      DWORD cch = in.Byte() % 40;
      auto* text = cch ? static_cast<WCHAR*>(arena.Block(cch * sizeof(WCHAR))) : nullptr;
      // The count that comes back is the service's word (a needed size,
      // perhaps); only the text must stay inside the buffer.
      const DWORD index = in.Le32();
      if (entry == 19)
        NTLMEnumUser(index, text, &cch);
      else
        NTLMEnumGroups(index, text, &cch);
      break;
    }
    case 20: NTLMDeleteUser(arena.Wide(in, 16)); break;
    case 21: {
      DWORD cb = in.Byte() % 40;
      auto* info = cb ? static_cast<BYTE*>(arena.Block(cb)) : nullptr;
      NTLMGetUserInfo(arena.Wide(in, 16), in.Le32(), info, &cb);
      break;
    }
    case 22: NTLMSavePassword(in.Le32()); break;
    case 23: NTLMAddGroup(arena.Wide(in, 16)); break;
    case 25: NTLMRemoveGroup(arena.Wide(in, 16)); break;
    case 26: NTLMAddUserToGroup(arena.Wide(in, 16), arena.Wide(in, 16)); break;
    case 27: NTLMRemoveUserFromGroup(arena.Wide(in, 16), arena.Wide(in, 16)); break;
    case 28:
    case 29: {
      DWORD cch = in.Byte() % 40;
      auto* text = cch ? static_cast<WCHAR*>(arena.Block(cch * sizeof(WCHAR))) : nullptr;
      WCHAR* name = arena.Wide(in, 16);
      if (entry == 28)
        NTLMGetUserList(name, text, &cch);
      else
        NTLMGetGroupList(name, text, &cch);
      break;
    }
    case 30:
    case 31: {
      WCHAR* first = arena.Wide(in, 16);
      WCHAR* second = in.Bit() ? nullptr : arena.Wide(in, 16);
      if (entry == 30)
        MatchTarget(in.Le32(), first, second, in.Le32(), in.Bit() ? nullptr : &result);
      else
        MatchUser(in.Le32(), first, second, in.Le32(), in.Bit() ? nullptr : &result);
      break;
    }
    case 32: {
      fuzz::Bytes blob = in.Sized(40);
      DWORD cbOut = in.Byte() % 40;
      auto* out = cbOut ? static_cast<BYTE*>(arena.Block(cbOut)) : nullptr;
      auto* copy = static_cast<BYTE*>(arena.Block(blob.size()));
      std::memcpy(copy, blob.data(), blob.size());
      HandleBlob(in.Le32(), arena.Wide(in, 16), arena.Wide(in, 16), copy, static_cast<DWORD>(blob.size()), out, &cbOut,
                 in.Le32());
      break;
    }
    default:
      if (in.Bit())
        Load(in.Le32(), in.Le32());
      else
        UnLoad(in.Le32(), in.Le32());
      break;
  }
  input.Check();
  output.Check();
  if (host::LiveLocalBlocks() != liveBlocks) std::abort();
  return 0;
}
