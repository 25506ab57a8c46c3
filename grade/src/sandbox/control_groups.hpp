#pragma once
// The control groups that hold a submission's memory and processes as a whole: cgroup v2 where
// the machine has the controllers there, else cgroup v1's memory and pids hierarchies, wherever
// grade may write below its own group.

#include "system/spawn.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grade::sandbox {

enum class Controller { memory, pids };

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
  // make: a submission's groups with its limits written. memory_bytes 0: no memory limit.
  std::expected<SubmissionGroup, std::string> make(std::size_t memory_bytes, std::size_t processes) const;

  // remove_every_group ends the processes of every group grade made and removes the groups: for
  // an interrupted grade, which ends without destroying anything.
  static void remove_every_group();

  struct State;

 private:
  explicit ControlGroups(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace grade::sandbox
