// The written man pages keep up with the programs: every option a program's
// --help names (each vornsim command's too) is in its page.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> Options(const std::string& help) {
  std::set<std::string> options;
  static const std::regex option("(^|[\\s\\[(|,])(--[a-z][a-z0-9-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) options.insert((*it)[2]);
  options.erase("--opt");  // "--opt=value", the convention itself
  return options;
}

// "--max-boots" as roff writes it: \-\-max\-boots.
std::string Roff(const std::string& option) {
  std::string out;
  for (char ch : option) out += ch == '-' ? std::string("\\-") : std::string(1, ch);
  return out;
}

TEST(ManPagesTest, EveryOptionOfTheHelpIsInThePage) {
  struct Page {
    const char* program;
    const char* file;
    std::vector<std::string> commands;  // each with its own --help
  };
  const Page pages[] = {
      {"vornsim", "vornsim.1", {"init", "boot", "check", "toc", "map", "state", "sweep"}},
      {"vornpack", "vornpack.1", {}},
      {"vornshell", "vornshell.1", {}},
      {"sspd", "sspd.8", {}},
      {"authgate-demo", "authgate-demo.1", {}},
      {"authgate-accounts", "authgate-accounts.1", {}},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.file);
    const std::string text = testsupport::ReadFileBytes(fs::path(VORN_SOURCE_DIR) / "man" / page.file);
    std::string help;
    ASSERT_EQ(testsupport::RunProgram({testsupport::BuiltProgram(page.program), "--help"}, &help), 0);
    for (const auto& command : page.commands) {
      std::string more;
      ASSERT_EQ(testsupport::RunProgram({testsupport::BuiltProgram(page.program), command, "--help"}, &more), 0);
      help += more;
      EXPECT_NE(text.find(".B " + command), std::string::npos) << command;
    }
    const auto options = Options(help);
    EXPECT_GE(options.size(), 2u);
    for (const auto& option : options) EXPECT_NE(text.find(Roff(option)), std::string::npos) << option;
    for (const char* section :
         {".SH SYNOPSIS", ".SH DESCRIPTION", ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT", ".SH FILES", ".SH EXAMPLES"})
      EXPECT_NE(text.find(section), std::string::npos) << section;
  }
}

}  // namespace
