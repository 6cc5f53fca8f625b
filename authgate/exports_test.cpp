// libauthgate.so as applications see it: exactly the exported names, and the
// ELF start-up and clean-up that drive the library's entry point.
#include <dlfcn.h>

#include <cstdlib>

#include <algorithm>
#include <sstream>

#include "host/authgate_fixture.h"
#include "test_support.h"

using namespace authgate_test;

namespace {

std::vector<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({"/usr/bin/nm", "-D", "--defined-only", "--format=posix", library}, &out), 0);
  std::vector<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.find('@') != std::string::npos) name = name.substr(0, name.find('@'));
    if (!name.empty()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Exports, TheLibraryExportsExactlyTheTablesTheirFunctionsAndTheAccountCalls) {
  std::vector<std::string> expected = {
      // The function tables and the entry functions behind them.
      "InitSecurityInterfaceW", "InitSecurityInterfaceA", "EnumerateSecurityPackagesW", "EnumerateSecurityPackagesA",
      "AcquireCredentialsHandleW", "AcquireCredentialsHandleA", "FreeCredentialsHandle", "InitializeSecurityContextW",
      "InitializeSecurityContextA", "AcceptSecurityContext", "CompleteAuthToken", "DeleteSecurityContext",
      "ApplyControlToken", "QueryContextAttributes", "MakeSignature", "VerifySignature", "FreeContextBuffer",
      "QuerySecurityPackageInfoW", "QuerySecurityPackageInfoA", "EncryptMessage", "DecryptMessage",
      // The account calls.
      "HandleBlob", "Load", "MatchTarget", "MatchUser", "NTLMAddGroup", "NTLMAddUserToGroup", "NTLMDeleteUser",
      "NTLMEnumGroups", "NTLMEnumUser", "NTLMGetGroupList", "NTLMGetUserInfo", "NTLMGetUserList", "NTLMRemoveGroup",
      "NTLMRemoveUserFromGroup", "NTLMSavePassword", "NTLMSetUserInfo", "UnLoad",
      // The platform's last error, for applications that link -lauthgate alone.
      "GetLastError", "SetLastError"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DefinedDynamicSymbols(AUTHGATE_LIBRARY), expected);
}

class LoadedLibraryTest : public AuthgateTest {};

// dlclose is an unload while the process goes on: the handle is closed.
// Run in a child process: the unloaded library's channel block stays
// allocated by design and would count in the live blocks of later tests.
int UnloadInChild() {
  auto driver = SspTestDriver::Register();
  void* library = dlopen(AUTHGATE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) return 10;
  auto deleteUser = reinterpret_cast<BOOL (*)(LPCWSTR)>(dlsym(library, "NTLMDeleteUser"));
  if (!deleteUser) return 11;
  if (dlsym(library, "EnsureChannel") || dlsym(library, "g_channel")) return 12;
  if (!deleteUser(u"ab")) return 13;
  if (driver->LiveSessions() != 1) return 14;
  if (dlclose(library) != 0) return 15;
  if (driver->LiveSessions() != 0) return 16;
  if (driver->Opens() != 1) return 17;
  return 0;
}

TEST_F(LoadedLibraryTest, UnloadingTheLibraryClosesItsDeviceHandle) {
  EXPECT_EXIT(std::_Exit(UnloadInChild()), ::testing::ExitedWithCode(0), "");
}

// The same from a program that loads nothing else first: the platform
// library then comes in with libauthgate.so, and must not keep it loaded.
TEST(Unload, DlcloseUnloadsTheLibraryAndClosesItsConnectionWhenNothingElseWasLoaded) {
  testsupport::TempDir folder;
  std::string out, err;
  EXPECT_EQ(testsupport::RunProgram({AUTHGATE_UNLOAD_PROBE, AUTHGATE_LIBRARY, folder.path().string()}, &out, &err), 0)
      << err;
}

// A process that ends with the library loaded and its handle open ends
// normally: the clean-up closes the handle while the platform is still there
// (under the sanitizers: without touching released memory).
TEST(ProcessEnd, ALibraryWithAnOpenHandleLetsTheProcessEnd) {
  std::string out, err;
  EXPECT_EQ(testsupport::RunProgram({AUTHGATE_EXIT_PROBE}, &out, &err), 0) << err;
  EXPECT_EQ(out, "sessions 1\n");
}

}  // namespace
