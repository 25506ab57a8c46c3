#pragma once
// What the load generator needs around the load itself: CPU lists on its command line, the server
// as a pinned child process, the server's CPU time, memory and descriptors from /proc, and this
// machine's RSA rate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "main/startup_lines.hpp"
#include "system/child_process.hpp"

namespace load {

using CpuList = std::vector<int>;

// parse_cpu_list reads a list like taskset's: "0,1", "2-5", "0,4-7". Fails with a text.
std::expected<CpuList, std::string> parse_cpu_list(std::string_view text);
std::string render_cpu_list(const CpuList& cpus);

// The server binary, or the floor responder, as a child process pinned to its CPUs, its standard
// output and error read by a background thread. Ended with SIGTERM when destroyed.
class ServerChild {
 public:
  // start runs binary with arguments, restricted to cpus (all when empty), and waits until it
  // prints its listening line: listening_text and the address up to the line's end. Fails with a
  // text, the child's standard error included.
  static std::expected<std::unique_ptr<ServerChild>, std::string> start(
      const std::string& binary, const CpuList& cpus, std::vector<std::string> arguments = {},
      std::string_view listening_text = server::listening_prefix);
  ServerChild() = default;
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return process_->pid(); }
  // address: what the listening line gives after listening_text, e.g. "127.0.0.1:2222".
  const std::string& address() const { return address_; }
  // error_output: what the server has printed on standard error so far (error lines only, since
  // it runs without --grade).
  std::string error_output();

 private:
  std::unique_ptr<sys::ChildProcess> process_;
  std::string address_;
};

// process_cpu_seconds: user plus system CPU time of pid so far, from /proc/<pid>/stat;
// process_user_seconds: the user part alone.
std::optional<double> process_cpu_seconds(pid_t pid);
std::optional<double> process_user_seconds(pid_t pid);
// resident_bytes: VmRSS of pid, from /proc/<pid>/status.
std::optional<std::uint64_t> resident_bytes(pid_t pid);
// The time of some CPUs so far, summed over them, from /proc/stat: in all, idle (waiting for I/O
// included), and stolen (the hypervisor gave it to others while these CPUs wanted to run; 0
// outside a virtual machine). Everything else is busy, with any process.
struct CpuTimes {
  double total;
  double idle;
  double steal;
};
std::optional<CpuTimes> cpu_times(const CpuList& cpus);
// open_descriptors: the number of entries of /proc/<pid>/fd.
std::optional<std::size_t> open_descriptors(pid_t pid);

struct RsaRate {
  double operations_per_second;      // all threads together
  double seconds_per_operation;      // of one operation on one core, in elapsed time
  double cpu_seconds_per_operation;  // the same in the threads' CPU time, which other processes
                                     // sharing the CPUs do not change
};

// measure_rsa_rate runs one thread per CPU of cpus, each pinned to its CPU and doing raw RSA-2048
// private-key operations (RSADP with the CRT, blinding and the check with e, as OpenSSL does them
// for the server) on a key made like the server's, for about duration. Fails with a text.
std::expected<RsaRate, std::string> measure_rsa_rate(const CpuList& cpus,
                                                     std::chrono::duration<double> duration);

}  // namespace load
