#pragma once
// Files and processes for grade's tests: a scratch folder removed afterwards, a file's whole
// text, a text quoted for the shell, the host's processes by their command line, children started
// through the system layer, and a wait for what holds at last.

#include "system/child_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace grade_test {

namespace fs = std::filesystem;

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "grade_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The host's processes whose command line is exactly argv.
inline std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const std::string& argument : argv) wanted += argument + '\0';
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "cmdline") == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

// poll_until: whether done came to hold before the deadline, asked ever less often.
template <class Done>
bool poll_until(std::chrono::milliseconds deadline, Done done) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (auto pause = 1ms;; pause = std::min(pause * 2, 20ms)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
  }
}

// start_child: argv run as a child of the test's, its output collected; killed and reaped when it
// goes, with its whole group when it has one.
inline std::unique_ptr<sys::ChildProcess> start_child(const std::vector<std::string>& argv, bool own_group = false) {
  sys::ChildProcess::Launch launch{argv.front(), {argv.begin() + 1, argv.end()}, "", {}};
  launch.own_process_group = own_group;
  auto started = sys::ChildProcess::start(std::move(launch));
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

inline bool running(sys::ChildProcess& child) { return !child.wait_for_exit(std::chrono::milliseconds(0)); }

}  // namespace grade_test
