#pragma once
// Runs a shell command line and collects what it prints on standard output.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace pca::test {

struct Outcome {
  int exit_status = -1;  // -1: the command did not exit normally
  std::string output;
};

inline Outcome run_command(const std::string& command) {
  Outcome o;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return o;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) o.output.append(buffer, n);
  const int status = ::pclose(p);
  if (WIFEXITED(status)) o.exit_status = WEXITSTATUS(status);
  return o;
}

}  // namespace pca::test
