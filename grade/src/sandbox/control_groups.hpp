#pragma once
// The control groups that hold a submission's memory, processes and share of the CPU as a whole:
// cgroup v2 where grade's own group lists the controllers for its children or is delegated to it,
// else cgroup v1's memory, pids and cpu hierarchies, wherever grade may write below its own group.
//
// On cgroup v2 the kernel lets no group that holds processes enable controllers for its children.
// A delegated group (a systemd scope made with Delegate=yes, or any group the ordinary user running
// grade owns) is divided: every process in it moves into its leaf "supervisor", the controllers are
// enabled, and grade's own group grade.PID goes beside the leaf, each submission's below it. Root
// in a group that is not delegated to it (a system service's, a login session's) runs itself again
// in a systemd scope of its own with Delegate=yes (own_scope_command), before anything else.

#include "system/spawn.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grade::sandbox {

enum class Controller { memory, pids, cpu };

// One submission's groups, one per hierarchy used. Destroyed, it ends what is left in them and
// removes them.
class SubmissionGroup {
 public:
  struct Place {
    std::filesystem::path folder;
    bool version2 = false;
  };
  SubmissionGroup() = default;
  SubmissionGroup(SubmissionGroup&&) noexcept = default;
  SubmissionGroup& operator=(SubmissionGroup&&) noexcept = default;
  ~SubmissionGroup();

  // The cgroup.procs files, open for writing: a process that writes "0" to each joins the groups.
  const std::vector<sys::UniqueFd>& joiners() const { return joiners_; }
  // end_all kills every process in the groups and waits, within a few seconds, until they are
  // empty; false when something is left.
  bool end_all();
  // memory_kills: how many processes the kernel's memory killer ended in the groups, from their
  // own counters (v2 memory.events, v1 memory.oom_control); 0 without a memory group.
  long memory_kills() const;

 private:
  friend class ControlGroups;
  std::vector<Place> places_;
  std::vector<sys::UniqueFd> joiners_;
};

class ControlGroups {
 public:
  // find: where grade may make groups for each controller; a controller it may not use is left
  // out. Makes grade's own group in each place used.
  static ControlGroups find();
  // none: no control group, for a sandbox that uses none.
  static ControlGroups none();
  ControlGroups(ControlGroups&&) noexcept;
  ~ControlGroups();  // removes grade's own groups

  bool holds(Controller controller) const;
  // where_held: "cgroup v2 at FOLDER" (or v1 at each folder) for the controllers used, empty for
  // none; why_not_v2: why the cgroup v2 hierarchy could not be used, empty where it is or there is none.
  std::string where_held() const;
  std::string why_not_v2() const;
  // make: a submission's groups with its limits written, and a CPU share equal to every other
  // submission's. memory_bytes 0: no memory limit. Out of memory, the kernel ends its largest
  // processes until the rest fit, never the whole group at once (memory.oom.group), which would
  // end the sandbox's first process before it could say how its client ended.
  std::expected<SubmissionGroup, std::string> make(std::size_t memory_bytes, std::size_t processes) const;

  // remove_every_group ends the processes of every group grade made and removes the groups: for
  // an interrupted grade, which ends without destroying anything.
  static void remove_every_group();

  struct State;

 private:
  explicit ControlGroups(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// run_in_own_scope: for root in a cgroup v2 group it may not divide, on a machine that systemd
// runs, runs grade again with its argv in its place (exec), in a systemd scope of its own whose
// group is delegated to it. Returns where there is no need (grade's group serves, or this is that
// scope already) or no systemd to ask; fails with the reason when the exec failed.
std::expected<void, std::string> run_in_own_scope(const std::vector<std::string>& argv);
// name_before_own_scope: in that scope, argv[0] as it was given before.
std::optional<std::string> name_before_own_scope();

}  // namespace grade::sandbox
