// Starts the programs a benchmark times: one way to run a program with its
// output sent where the figure needs it and read its exit code, and to set
// the device.conf lines they read.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

namespace detail {

// In the child: standard output to `out`, standard error to `err`, then `args`.
[[noreturn]] inline void ExecWith(const std::vector<std::string>& args, int out, int err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  dup2(out, 1);
  dup2(err, 2);
  execv(argv[0], argv.data());
  _exit(127);
}

// The exit code of `pid`, 128 when it did not exit (or never started).
inline int ExitCode(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 128;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace detail

// Runs a program, its standard error thrown away and its standard output too
// (or written to `output`), `env` ("NAME=value", or empty) added to its
// environment; its exit code.
inline int RunProgram(const std::vector<std::string>& args, const std::string& env = {},
                      const std::filesystem::path& output = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!env.empty()) ::putenv(const_cast<char*>(env.c_str()));
    const int null = ::open("/dev/null", O_WRONLY);
    const int out = output.empty() ? null : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    detail::ExecWith(args, out, null);
  }
  return detail::ExitCode(pid);
}

// Runs a program; what it wrote to its standard error, or "" when it failed.
inline std::string RunForErrors(const std::vector<std::string>& args) {
  int err[2];
  if (pipe(err) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    close(err[0]);
    detail::ExecWith(args, ::open("/dev/null", O_WRONLY), err[1]);
  }
  close(err[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(err[0]);
  return detail::ExitCode(pid) == 0 ? text : "";
}

// Sets KEY's line of the device.conf CONF to VALUE (a line it has already).
inline void SetConfigLine(const std::filesystem::path& conf, const std::string& key, const std::string& value) {
  std::ifstream in(conf);
  std::string text, line;
  while (std::getline(in, line)) {
    if (line.rfind(key + " =", 0) == 0) line = key + " = " + value;
    text += line + "\n";
  }
  in.close();
  std::ofstream(conf) << text;
}

}  // namespace bench
