/*
 * Keeps the ids of running process groups in one set behind one mutex, so that threads may add,
 * remove and kill at the same time; killing leaves the set unchanged.
 */
#include "system/process_groups.hpp"

#include <csignal>
#include <mutex>
#include <set>

namespace sys {
namespace {

std::mutex groups_lock;
std::set<pid_t> running_groups;

}  // namespace

void register_process_group(pid_t group) {
  std::lock_guard guard(groups_lock);
  running_groups.insert(group);
}

void forget_process_group(pid_t group) {
  std::lock_guard guard(groups_lock);
  running_groups.erase(group);
}

void kill_registered_process_groups() {
  std::lock_guard guard(groups_lock);
  // A negative pid makes kill signal the whole group.
  for (const pid_t group : running_groups) kill(-group, SIGKILL);
}

}  // namespace sys
