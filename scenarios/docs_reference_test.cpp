// docs/reference.md keeps its generated parts in step with the code: the
// device.conf key tables come from the parser's own key table, and each
// program's help from the program. Run with VORN_UPDATE_DOCS=1 to write the
// generated parts back into the page after a change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "device_config.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kPage = fs::path(VORN_SOURCE_DIR) / "docs/reference.md";
constexpr std::string_view kBegin = "<!-- generated: ";
constexpr std::string_view kEnd = "<!-- end of generated part -->";

// The key reference one heading level down, to sit inside the page's own section.
std::string KeyReference() {
  std::istringstream in(device::DeviceConfigReference());
  std::string out, line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.rfind("# ", 0) == 0) {  // the page has its own heading for it
      first = false;
      std::getline(in, line);
      if (!line.empty()) out += line + "\n";
      continue;
    }
    first = false;
    if (!line.empty() && line[0] == '#') line = "#" + line;
    out += line + "\n";
  }
  return out;
}

// What the marker names: "device.conf keys", or a program with its arguments.
std::string Generate(const std::string& what) {
  if (what == "device.conf keys") return KeyReference();
  std::vector<std::string> args;
  std::istringstream words(what);
  for (std::string w; words >> w;) args.push_back(w);
  args[0] = testsupport::BuiltProgram(args[0]);
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(args, &out), 0) << what;
  return "```\n" + out + "```\n";
}

TEST(DocsReferenceTest, GeneratedPartsMatchTheCode) {
  const std::string page = testsupport::ReadFileBytes(kPage);
  ASSERT_FALSE(page.empty()) << kPage;
  std::string updated;
  size_t pos = 0, parts = 0;
  for (;;) {
    size_t begin = page.find(kBegin, pos);
    if (begin == std::string::npos) break;
    size_t nameEnd = page.find(" -->\n", begin);
    ASSERT_NE(nameEnd, std::string::npos);
    const std::string what = page.substr(begin + kBegin.size(), nameEnd - begin - kBegin.size());
    const size_t bodyStart = nameEnd + 5;
    size_t end = page.find(kEnd, bodyStart);
    ASSERT_NE(end, std::string::npos) << what;
    const std::string body = page.substr(bodyStart, end - bodyStart), want = Generate(what);
    EXPECT_TRUE(body == want) << "docs/reference.md: the part \"" << what
                              << "\" is stale; run the docs test with VORN_UPDATE_DOCS=1\n--- page:\n"
                              << body << "--- code:\n"
                              << want;
    updated += page.substr(pos, bodyStart - pos) + want;
    pos = end;
    ++parts;
  }
  updated += page.substr(pos);
  EXPECT_GE(parts, 10u) << "the key tables and every program's help";
  if (const char* update = std::getenv("VORN_UPDATE_DOCS"); update && std::string(update) == "1" && updated != page)
    testsupport::WriteFileBytes(kPage, updated);
}

}  // namespace

namespace {

// The units the page shows are the ones the sspd package installs.
TEST(DocsReferenceTest, SystemdUnitsAreThePackagedOnes) {
  const std::string page = testsupport::ReadFileBytes(kPage);
  for (const char* unit : {"sspd.socket", "sspd.service"}) {
    SCOPED_TRACE(unit);
    const size_t title = page.find(std::string("`") + unit + "`:\n\n```ini\n");
    ASSERT_NE(title, std::string::npos);
    const size_t begin = page.find("```ini\n", title) + 7;
    const std::string shown = page.substr(begin, page.find("```\n", begin) - begin);
    EXPECT_EQ(shown, testsupport::ReadFileBytes(fs::path(VORN_SOURCE_DIR) / "debian" / unit));
  }
}

}  // namespace
