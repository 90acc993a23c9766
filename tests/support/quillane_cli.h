#pragma once

// Where the built QuillaneCLI is, for the tests that run it as a user would: VESK_BUILD_DIR of
// the environment when set, else the build folder the test program was compiled for.

#include <unistd.h>  // environ

#include <cstdlib>
#include <string>
#include <vector>

namespace vesk {

inline std::string cliPath() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return std::string(dir && *dir ? dir : VESK_BUILD_DIR) + "/bin/QuillaneCLI";
}

// QuillaneCLI's argument and environment vectors for execve: this process's environment with
// XDG_CONFIG_HOME in the test's folder, so that the user's real settings are never touched.
class CliLaunch {
 public:
  CliLaunch(const std::vector<std::string>& arguments, const std::string& configFolder)
      : texts_{cliPath()}, environment_{"XDG_CONFIG_HOME=" + configFolder} {
    texts_.insert(texts_.end(), arguments.begin(), arguments.end());
    for (char** entry = environ; *entry; ++entry)
      if (std::string(*entry).rfind("XDG_CONFIG_HOME=", 0) != 0) environment_.push_back(*entry);
    for (std::string& text : texts_) argv_.push_back(text.data());
    argv_.push_back(nullptr);
    for (std::string& text : environment_) envp_.push_back(text.data());
    envp_.push_back(nullptr);
  }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> texts_, environment_;
  std::vector<char*> argv_, envp_;
};

}  // namespace vesk
