/*
 * Reads and sets processor affinity through fixed-size masks, which hold numbers below
 * CPU_SETSIZE.
 */
#include "system/processors.hpp"

#include <sched.h>

namespace sys {

std::vector<int> allowed_processors(pid_t pid) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> processors;
  // An empty list therefore means failure.
  if (::sched_getaffinity(pid, sizeof allowed, &allowed) != 0) return processors;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &allowed)) processors.push_back(processor);
  }
  return processors;
}

bool keep_to_processors(std::span<const int> processors) {
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (const int processor : processors) {
    if (processor < 0 || processor >= CPU_SETSIZE) return false;
    CPU_SET(processor, &kept);
  }
  // The 0 stands for the calling thread. An empty span leaves an empty mask, which the kernel
  // refuses, giving false.
  return ::sched_setaffinity(0, sizeof kept, &kept) == 0;
}

}  // namespace sys
