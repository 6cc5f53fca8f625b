// libauthgate.so as applications see it: exactly the exported names, and the
// ELF start-up and clean-up that drive the library's entry point.
#include <dlfcn.h>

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
      "NTLMRemoveUserFromGroup", "NTLMSavePassword", "NTLMSetUserInfo", "UnLoad"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DefinedDynamicSymbols(AUTHGATE_LIBRARY), expected);
}

class LoadedLibraryTest : public AuthgateTest {};

// dlclose is an unload while the process goes on: the handle is closed.
TEST_F(LoadedLibraryTest, UnloadingTheLibraryClosesItsDeviceHandle) {
  auto driver = SspTestDriver::Register();
  void* library = dlopen(AUTHGATE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto deleteUser = reinterpret_cast<BOOL (*)(LPCWSTR)>(dlsym(library, "NTLMDeleteUser"));
  ASSERT_NE(deleteUser, nullptr);
  EXPECT_EQ(dlsym(library, "EnsureChannel"), nullptr);
  EXPECT_EQ(dlsym(library, "g_channel"), nullptr);
  ASSERT_TRUE(deleteUser(u"ab"));
  EXPECT_EQ(driver->LiveSessions(), 1);
  EXPECT_EQ(dlclose(library), 0);
  EXPECT_EQ(driver->LiveSessions(), 0);
  EXPECT_EQ(driver->Opens(), 1);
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
