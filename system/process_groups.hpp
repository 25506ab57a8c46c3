#pragma once
// The process groups of the children running now, so that a program that is interrupted ends
// them too. spawn registers a child made with own_process_group; its caller forgets it once the
// group is ended.

#include <sys/types.h>

namespace sys {

void register_process_group(pid_t group);
void forget_process_group(pid_t group);
// kill_registered_process_groups sends SIGKILL to every registered group; safe from any thread.
void kill_registered_process_groups();

}  // namespace sys
