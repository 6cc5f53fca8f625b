#include "test_support.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#if !defined(_WIN32)
#include "program_runner.h"
#endif

namespace testsupport {

#if defined(_WIN32)
namespace {
// Under Wine the launcher maps a drive onto <scratch>\fs for this process
// (platform/win32/wine-run.sh): the first folder in use is the scratch folder
// itself, so that a device root made in it has its file system on the drive.
bool g_scratchInUse = false;
}  // namespace
#endif

TempDir::TempDir() {
#if defined(_WIN32)
  if (const char* scratch = std::getenv("VORN_WINE_SCRATCH"); scratch && !g_scratchInUse) {
    g_scratchInUse = true;
    ownsScratch_ = true;
    path_ = scratch;
    return;
  }
#endif
  std::random_device rd;
  for (;;) {
    auto candidate = std::filesystem::temp_directory_path() / ("vorn-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only entries are fine for remove_all as root; make them writable for other users.
  for (std::filesystem::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add,
                                 ec);
#if defined(_WIN32)
  if (ownsScratch_) {
    // The launcher removes the folder itself; empty it for the next user.
    for (auto& entry : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(entry.path(), ec);
    std::filesystem::create_directories(path_ / "fs", ec);
    g_scratchInUse = false;
    return;
  }
#endif
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> SnapshotTree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    std::string rel = std::filesystem::relative(entry.path(), folder).generic_string();
    tree[rel] = entry.is_directory() ? "<folder>" : ReadFileBytes(entry.path());
  }
  return tree;
}

#if defined(_WIN32)
int RunProgram(const std::vector<std::string>&, std::string*, std::string*) {
  ADD_FAILURE() << "the Windows build runs no host programs";
  return -1;
}
#else
int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  // Output goes through temporary files so that a chatty program cannot block on a full pipe.
  TempDir scratch;
  auto outFile = scratch.path() / "out";
  auto errFile = scratch.path() / "err";
  // A cross build's programs run under its emulator. Everything is built
  // before fork: the child of a threaded test may only exec.
  std::vector<std::string> command = device::ProgramCommand(argv);
  std::vector<char*> args;
  for (auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    FILE* o = std::freopen(outFile.c_str(), "w", stdout);
    FILE* e = std::freopen(errFile.c_str(), "w", stderr);
    (void)o;
    (void)e;
    if (args[0] != nullptr) execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (out) *out = ReadFileBytes(outFile);
  if (err) *err = ReadFileBytes(errFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

std::string BuiltProgram(const std::string& name) { return std::string(VORN_BIN_DIR) + "/" + name; }

void PlatformTest::SetUp() {
  host::ResetPlatform();
  fs_ = root_.path() / "fs";
  std::filesystem::create_directories(fs_);
  host::SetFileSystemRoot(fs_);
  host::SetJournalSink([this](const std::string& line) { journal_.push_back(line); });
  host::SetTraceSink([this](const std::string& text) { trace_ += text; });
  SYSTEMTIME start{2026, 12, 0, 20, 8, 30, 15, 0};
  host::UseVirtualClock(start);
}

void PlatformTest::TearDown() { host::ResetPlatform(); }

std::filesystem::path PlatformTest::HostPath(const std::string& devicePath) const {
  std::string rel = devicePath;
  for (char& c : rel)
    if (c == '\\') c = '/';
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  return fs_ / rel;
}

void PlatformTest::MakeFile(const std::string& devicePath, const std::string& bytes) {
  WriteFileBytes(HostPath(devicePath), bytes);
}

void PlatformTest::MakeFolder(const std::string& devicePath) {
  std::filesystem::create_directories(HostPath(devicePath));
}

}  // namespace testsupport
