#include "sandbox/control_groups.hpp"

#include "system/os_error.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace grade::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto emptying_deadline = 5s;

struct Hierarchy {
  fs::path own;  // grade's own group in it
  bool version2 = false;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string word; in >> word;) found.push_back(word);
  return found;
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool write_text(const fs::path& path, const std::string& text) {
  const sys::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The mount point of each hierarchy: "" for cgroup2, else its controllers' names.
std::map<std::string, fs::path> mount_points() {
  std::map<std::string, fs::path> points;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    const auto fields = split(line, ' ');
    const auto dash = std::ranges::find(fields, "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    const std::string& type = *(dash + 1);
    if (type == "cgroup2") {
      points.emplace("", fields[4]);
    } else if (type == "cgroup") {
      for (const std::string& option : split(*(dash + 3), ',')) {
        if (option == "memory" || option == "pids" || option == "cpu") points.emplace(option, fields[4]);
      }
    }
  }
  return points;
}

bool writable_folder(const fs::path& folder) { return access(folder.c_str(), W_OK | X_OK) == 0; }

// The environment variable that marks the scope grade ran itself again in, with the name it was
// run as before.
constexpr const char* scope_marker = "HECHECK_GRADE_OWN_SCOPE";
constexpr std::string_view leaf_name = "supervisor";

// Each process's own group: "" names cgroup v2's, else each v1 controller's name.
std::map<std::string, fs::path> memberships() {
  std::ifstream table("/proc/self/cgroup");
  std::map<std::string, fs::path> member_of;
  for (std::string line; std::getline(table, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path path = fs::path(line.substr(second + 1)).relative_path();
    if (controllers.empty()) {
      member_of.emplace("", path);
    } else {
      for (const std::string& controller : split(controllers, ',')) member_of.emplace(controller, path);
    }
  }
  return member_of;
}

// A v2 group whose children already have the memory and pids controllers, as the root group's do.
bool lists_for_children(const fs::path& group) {
  const auto listed = words(read_text(group / "cgroup.subtree_control"));
  return contains(listed, "memory") && contains(listed, "pids");
}

// Delegated to grade: systemd marks a unit's group made with Delegate=yes; an ordinary user's own
// group is one the kernel lets it divide; root's group namespace's top is the container's own.
bool delegated(const fs::path& group, const fs::path& inside) {
  char mark[2] = {};
  if (getxattr(group.c_str(), "trusted.delegate", mark, 1) == 1 && mark[0] == '1') return true;
  struct stat status {};
  if (stat(group.c_str(), &status) != 0) return false;
  if (geteuid() != 0) {
    return status.st_uid == geteuid() && writable_folder(group) && access((group / "cgroup.procs").c_str(), W_OK) == 0 &&
           access((group / "cgroup.subtree_control").c_str(), W_OK) == 0;
  }
  return inside.empty();
}

bool enable_for_children(const fs::path& group, std::string_view controller) {
  return write_text(group / "cgroup.subtree_control", "+" + std::string(controller));
}

// Moves every process of group into its leaf, until none is left in it (a process that forks
// meanwhile leaves a child behind), so that the group may enable controllers for its children.
bool move_into_leaf(const fs::path& group) {
  const fs::path leaf = group / leaf_name;
  if (mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return false;
  for (int round = 0; round < 20; ++round) {
    std::istringstream pids(read_text(group / "cgroup.procs"));
    bool empty = true;
    for (pid_t pid; pids >> pid;) {
      empty = false;
      write_text(leaf / "cgroup.procs", std::to_string(pid));  // one that has ended meanwhile is not there
    }
    if (empty) return true;
  }
  return false;
}

// Divides a delegated v2 group so that its children get the memory and pids controllers (and cpu
// where it has it); false with the reason where it cannot.
bool divide(const fs::path& group, std::string& why) {
  const auto available = words(read_text(group / "cgroup.controllers"));
  if (!contains(available, "memory") || !contains(available, "pids")) {
    why = "its group " + group.string() + " has not the memory and pids controllers";
    return false;
  }
  const auto enable_all = [&] {
    const bool enabled = enable_for_children(group, "memory") && enable_for_children(group, "pids");
    if (enabled && contains(available, "cpu")) enable_for_children(group, "cpu");
    return enabled;
  };
  if (enable_all()) return true;
  if (errno == EBUSY && move_into_leaf(group) && enable_all()) return true;
  why = "its group " + group.string() + " could not be divided: " + sys::os_error_text(errno);
  return false;
}

fs::path unified_mount() {
  const auto points = mount_points();
  return points.contains("") ? points.at("") : fs::path();
}

std::atomic<unsigned> groups_made = 0;

std::mutex own_groups_lock;
std::vector<fs::path> own_groups;  // grade's own group in each hierarchy used

// Kills every process in folder until it is empty, within the deadline; false when something is left.
bool empty_group(const fs::path& folder, bool version2, Clock::time_point until) {
  for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
    if (version2 && write_text(folder / "cgroup.kill", "1")) {
      if (read_text(folder / "cgroup.procs").empty()) return true;
    } else {
      std::istringstream pids(read_text(folder / "cgroup.procs"));
      bool empty = true;
      for (pid_t pid; pids >> pid;) {
        kill(pid, SIGKILL);
        empty = false;
      }
      if (empty) return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
  }
}

// Removes the submissions' groups below own, then own; only empty groups can go.
void remove_groups_below(const fs::path& own, Clock::time_point until) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(own, error)) {
    if (!entry.is_directory(error)) continue;
    empty_group(entry.path(), fs::exists(entry.path() / "cgroup.kill", error), until);
    rmdir(entry.path().c_str());
  }
  rmdir(own.c_str());
}

// grade.N.P: the groups of the grade whose pid is P in the PID namespace N. A pid means nothing in
// another PID namespace, where a grade of the same pid may be at work, so the name says whose it is.
std::string pid_namespace_id() {
  struct stat namespace_file{};
  return stat("/proc/self/ns/pid", &namespace_file) == 0 ? std::to_string(namespace_file.st_ino) : "0";
}

std::string own_group_name() { return "grade." + pid_namespace_id() + "." + std::to_string(getpid()); }

// The groups of a grade that was killed: a pid of this PID namespace that is gone. Those of other
// namespaces, and of older grades that named them by pid alone, are never touched.
void remove_stale_groups(const fs::path& below) {
  const std::string ours = "grade." + pid_namespace_id() + ".";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(below, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(ours)) continue;
    const std::string pid = name.substr(ours.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (kill(std::stoi(pid), 0) == 0 || errno != ESRCH) continue;
    remove_groups_below(entry.path(), Clock::now() + emptying_deadline);
  }
}

}  // namespace

struct ControlGroups::State {
  std::map<Controller, Hierarchy> used;
  std::vector<fs::path> own_groups;
  std::string why_not_v2;
};

ControlGroups::ControlGroups(std::unique_ptr<State> state) : state_(std::move(state)) {}
ControlGroups::ControlGroups(ControlGroups&&) noexcept = default;

ControlGroups::~ControlGroups() {
  if (!state_) return;
  std::lock_guard guard(own_groups_lock);
  for (const fs::path& group : state_->own_groups) {
    rmdir(group.c_str());
    std::erase(own_groups, group);
  }
}

void ControlGroups::remove_every_group() {
  std::lock_guard guard(own_groups_lock);
  const auto until = Clock::now() + emptying_deadline;
  for (const fs::path& own : own_groups) remove_groups_below(own, until);
}

ControlGroups ControlGroups::find() {
  auto state = std::make_unique<State>();
  const auto points = mount_points();
  const std::string own_name = own_group_name();
  std::map<fs::path, fs::path> made;  // a hierarchy's folder below grade's group: grade's own
  const auto make_own = [&](const fs::path& below) -> std::optional<fs::path> {
    if (const auto found = made.find(below); found != made.end()) return found->second;
    if (!writable_folder(below)) return std::nullopt;
    remove_stale_groups(below);
    const fs::path own = below / own_name;
    if (mkdir(own.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
    made.emplace(below, own);
    state->own_groups.push_back(own);
    std::lock_guard guard(own_groups_lock);
    own_groups.push_back(own);
    return own;
  };
  const auto member_of = memberships();
  // cgroup v2 first: a group that lists the controllers for its children, or one delegated to grade.
  std::optional<fs::path> divided;
  if (points.contains("") && member_of.contains("")) {
    const fs::path group = points.at("") / member_of.at("");
    if (lists_for_children(group) && writable_folder(group)) {
      divided = group;
    } else if (!delegated(group, member_of.at(""))) {
      state->why_not_v2 = "its group " + group.string() + " is not delegated to it";
    } else if (divide(group, state->why_not_v2)) {
      divided = group;
    }
  }
  for (const auto& [controller, name] : {std::pair{Controller::memory, "memory"}, std::pair{Controller::pids, "pids"},
                                         std::pair{Controller::cpu, "cpu"}}) {
    if (divided && contains(words(read_text(*divided / "cgroup.subtree_control")), name)) {
      if (const auto own = make_own(*divided)) {
        if (enable_for_children(*own, name)) {
          state->used[controller] = {*own, true};
          continue;
        }
      }
    }
    if (points.contains(name) && member_of.contains(name)) {
      if (const auto own = make_own(points.at(name) / member_of.at(name))) state->used[controller] = {*own, false};
    }
  }
  return ControlGroups(std::move(state));
}

ControlGroups ControlGroups::none() { return ControlGroups(std::make_unique<State>()); }

bool ControlGroups::holds(Controller controller) const { return state_->used.contains(controller); }

std::string ControlGroups::where_held() const {
  std::vector<fs::path> version1;
  std::optional<fs::path> version2;
  for (const auto& [controller, hierarchy] : state_->used) {
    if (hierarchy.version2) {
      version2 = hierarchy.own;
    } else if (std::ranges::find(version1, hierarchy.own) == version1.end()) {
      version1.push_back(hierarchy.own);
    }
  }
  std::string text;
  if (version2) text = "cgroup v2 at " + version2->string();
  if (!version1.empty()) {
    text += std::string(text.empty() ? "" : " and ") + "cgroup v1 at ";
    for (std::size_t i = 0; i < version1.size(); ++i) text += (i ? ", " : "") + version1[i].string();
  }
  return text;
}

std::string ControlGroups::why_not_v2() const { return state_->why_not_v2; }

std::expected<SubmissionGroup, std::string> ControlGroups::make(std::size_t memory_bytes, std::size_t processes) const {
  SubmissionGroup group;
  const std::string name = std::to_string(groups_made++);
  std::map<fs::path, std::size_t> made;  // own group: its index in group.places_
  for (const auto& [controller, hierarchy] : state_->used) {
    if (!made.contains(hierarchy.own)) {
      const fs::path folder = hierarchy.own / name;
      if (mkdir(folder.c_str(), 0755) != 0) {
        return std::unexpected("could not make the control group " + folder.string() + ": " + sys::os_error_text(errno));
      }
      made.emplace(hierarchy.own, group.places_.size());
      group.places_.push_back({folder, hierarchy.version2});
      group.joiners_.emplace_back(open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      if (!group.joiners_.back()) {
        return std::unexpected("could not open " + (folder / "cgroup.procs").string() + ": " + sys::os_error_text(errno));
      }
    }
    const SubmissionGroup::Place& place = group.places_[made.at(hierarchy.own)];
    std::vector<std::pair<std::string, std::string>> limits;
    if (controller == Controller::pids) {
      limits.emplace_back("pids.max", std::to_string(processes));
    } else if (controller == Controller::cpu) {
      // The default weight: what counts is that each submission has a share of its own.
      limits.emplace_back(place.version2 ? "cpu.weight" : "cpu.shares", place.version2 ? "100" : "1024");
    } else if (memory_bytes > 0 && place.version2) {
      limits.emplace_back("memory.max", std::to_string(memory_bytes));
      limits.emplace_back("memory.swap.max", "0");
    } else if (memory_bytes > 0) {
      limits.emplace_back("memory.limit_in_bytes", std::to_string(memory_bytes));
      limits.emplace_back("memory.memsw.limit_in_bytes", std::to_string(memory_bytes));
    }
    for (const auto& [file, value] : limits) {
      const fs::path path = place.folder / file;
      // Swap is accounted only where the kernel was built and booted for it.
      if (file.find("sw") != std::string::npos && !fs::exists(path)) continue;
      if (!write_text(path, value)) {
        return std::unexpected("could not write " + value + " to " + path.string() + ": " + sys::os_error_text(errno));
      }
    }
  }
  return group;
}

bool SubmissionGroup::end_all() {
  const auto until = Clock::now() + emptying_deadline;
  bool empty = true;
  for (const Place& place : places_) empty = empty_group(place.folder, place.version2, until) && empty;
  return empty;
}

long SubmissionGroup::memory_kills() const {
  long kills = 0;
  for (const Place& place : places_) {
    std::istringstream counters(read_text(place.folder / (place.version2 ? "memory.events" : "memory.oom_control")));
    for (std::string key; counters >> key;) {
      long value = 0;
      if (counters >> value && key == "oom_kill") kills += value;
    }
  }
  return kills;
}

SubmissionGroup::~SubmissionGroup() {
  if (places_.empty()) return;
  joiners_.clear();
  end_all();
  for (const Place& place : places_) rmdir(place.folder.c_str());
}

std::optional<std::string> name_before_own_scope() {
  const char* name = std::getenv(scope_marker);
  return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

std::expected<void, std::string> run_in_own_scope(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  if (geteuid() != 0 || std::getenv(scope_marker) != nullptr) return {};
  const fs::path mounted = unified_mount();
  const auto member_of = memberships();
  if (mounted.empty() || !member_of.contains("")) return {};
  const fs::path group = mounted / member_of.at("");
  if (lists_for_children(group) || delegated(group, member_of.at(""))) return {};
  // A hybrid machine's v2 hierarchy has no controllers to hand on: v1's serve there.
  const auto available = words(read_text(group / "cgroup.controllers"));
  if (!contains(available, "memory") || !contains(available, "pids")) return {};
  std::error_code error;
  // systemd's own socket, which root's systemd-run reaches without a D-Bus daemon; only from
  // systemd's own user and PID namespaces (a container's root is no root of systemd's).
  if (!fs::exists("/run/systemd/private", error) || words(read_text("/proc/self/uid_map")) != words("0 0 4294967295") ||
      read_text("/proc/1/comm") != "systemd\n") {
    return {};
  }
  std::string systemd_run;
  for (const char* candidate : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
    if (access(candidate, X_OK) == 0) {
      systemd_run = candidate;
      break;
    }
  }
  const fs::path own_binary = fs::read_symlink("/proc/self/exe", error);
  if (systemd_run.empty() || error) return {};
  std::vector<std::string> command = {systemd_run, "--scope", "--quiet", "--collect", "-p", "Delegate=yes",
                                      "--unit=hecheck-grade-" + std::to_string(getpid()), "--", own_binary.string()};
  command.insert(command.end(), argv.begin() + 1, argv.end());
  std::vector<char*> words_of_command;
  for (std::string& word : command) words_of_command.push_back(word.data());
  words_of_command.push_back(nullptr);
  setenv(scope_marker, argv.front().c_str(), 1);
  // Whatever grade blocked for its own signal thread is the new grade's to block again.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  execv(words_of_command[0], words_of_command.data());
  return std::unexpected("could not run " + systemd_run + ": " + sys::os_error_text(errno));
}

}  // namespace grade::sandbox
