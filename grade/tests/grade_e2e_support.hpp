#pragma once
// What grade's end-to-end tests share: the reference client where the sandbox's user reaches it,
// programs run with a bound on their time, scratch folders.

#include "grade_test_files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace grade_test {

namespace fs = std::filesystem;

// Each wait is bounded: every program runs under timeout(1).
inline constexpr std::string_view run_limit = "timeout --kill-after=10 600 ";

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// The reference client where the sandbox's unprivileged user can reach it: a checkout may lie in a
// folder of root's alone, as a fresh clone under mktemp -d does.
struct ReachableClient {
  fs::path folder;
  ~ReachableClient() { fs::remove_all(folder); }
};

inline const fs::path& reachable_client() {
  static const ReachableClient copy = [] {
    std::string pattern = (fs::temp_directory_path() / "grade_test_client_XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(CLIENT_BINARY, folder / "client");
    return ReachableClient{folder};
  }();
  static const fs::path client = copy.folder / "client";
  return client;
}

inline Ran run(const std::string& command, const fs::path& folder) {
  const fs::path out = folder / "stdout.txt";
  const fs::path err = folder / "stderr.txt";
  const std::string line = "GRADE_TEST_CLIENT=" + quoted(reachable_client().string()) + " " + std::string(run_limit) + command +
                           " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
  const int status = std::system(line.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

// The fixtures' run scripts start the reference client, which the sandbox shows them read-only.
inline std::string client_in_sandbox() {
  return "--env GRADE_TEST_CLIENT --bind-ro " + quoted(reachable_client().parent_path().string());
}

}  // namespace grade_test
