/*
 * Starts and pins the process to be measured, samples its CPU time, memory and descriptors from
 * /proc, and measures how fast given CPUs do RSA private-key operations. The /proc readers keep no
 * state between calls: CPU times are running totals, so the use over a span is the difference of
 * two calls, and nullopt means that the text could not be read in full. The RSA threads share two
 * flags and write their results into slots of their own, which are read only after all threads
 * have been joined.
 */
#include "load_support.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rsa.h>

#include "crypto/keys.hpp"
#include "crypto/operations.hpp"
#include "system/processors.hpp"

namespace load {
namespace {

// The whole text must be one number: "4x", an empty text and a value too large for int all give
// nullopt. A minus sign is accepted, so callers check the range.
std::optional<int> parse_number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

// Expands each item, then sorts and removes repeats: "4-6,0,5" becomes 4, 5, 6, 0, 5 and ends as
// 0, 4, 5, 6. cpu_times relies on there being no repeats, since it compares the number of CPUs it
// found with the length of the list.
std::expected<CpuList, std::string> parse_cpu_list(std::string_view text) {
  CpuList cpus;
  const auto invalid = [&] {
    return std::unexpected("a CPU list is like 0,1 or 2-5, not \"" + std::string(text) + "\"");
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t dash = item.find('-');
    const auto first = parse_number(item.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : parse_number(item.substr(dash + 1));
    // An item without a dash has last equal to first. The bound is checked before the loop below,
    // so a huge range is refused instead of being expanded, and each number fits a cpu_set_t.
    if (!first || !last || *first < 0 || *last < *first || *last >= CPU_SETSIZE) return invalid();
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
  }
  if (cpus.empty()) return invalid();
  std::ranges::sort(cpus);
  const auto repeated = std::ranges::unique(cpus);
  cpus.erase(repeated.begin(), repeated.end());
  return cpus;
}

std::string render_cpu_list(const CpuList& cpus) {
  std::string text;
  for (const int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

std::expected<std::unique_ptr<ServerChild>, std::string> ServerChild::start(
    const std::string& binary, const CpuList& cpus, std::vector<std::string> arguments,
    std::string_view listening_text) {
  // A child that cannot be pinned exits with 126 rather than running on CPUs it was not meant for,
  // which would spoil the comparison.
  auto started = sys::ChildProcess::start({binary, std::move(arguments), "", [&cpus] {
                                             if (!cpus.empty() && !sys::keep_to_processors(cpus)) ::_exit(126);
                                           }});
  if (!started) return std::unexpected(started.error());
  auto child = std::make_unique<ServerChild>();
  child->process_ = std::move(*started);
  // The line end is required too, because output arrives in pieces and the address could otherwise
  // be cut short.
  const auto listening = [listening_text](const std::string& out) {
    const std::size_t at = out.find(listening_text);
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  };
  // Returning the error destroys child, whose destructor stops the process, so a server that is
  // too slow to start is not left running.
  if (!child->process_->wait_until(sys::ChildProcess::Stream::out, listening, std::chrono::seconds(60))) {
    const std::string err = child->error_output();
    return std::unexpected(binary + " did not start: " + (err.empty() ? std::string("no output") : err));
  }
  const std::string out = child->process_->text(sys::ChildProcess::Stream::out);
  const std::size_t address_at = out.find(listening_text) + listening_text.size();
  child->address_ = out.substr(address_at, out.find('\n', address_at) - address_at);
  return child;
}

ServerChild::~ServerChild() {
  // process_ is null in an object that was default-constructed and never filled by start.
  if (process_) process_->stop(SIGTERM);
}

std::string ServerChild::error_output() { return process_->text(sys::ChildProcess::Stream::err); }

namespace {

// The CPU time of pid from /proc/<pid>/stat: utime (field 14) and, with system, stime (field 15).
std::optional<double> stat_cpu_seconds(pid_t pid, bool with_system) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after its last ')' are fixed:
  // state is field 3, utime field 14 and stime field 15.
  const std::size_t name_end = stat.rfind(')');
  // A process that is gone leaves the text empty, so it ends here.
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  double ticks = 0;
  // At 100 ticks per second, a utime of 250 and an stime of 50 give 3 seconds with system time and
  // 2.5 without.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14 || (number == 15 && with_system)) ticks += std::stod(field);
  }
  // A line that ends before field 15 gives no figure, rather than a sum that is too small.
  if (!fields) return std::nullopt;
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<double> process_cpu_seconds(pid_t pid) { return stat_cpu_seconds(pid, true); }

std::optional<double> process_user_seconds(pid_t pid) { return stat_cpu_seconds(pid, false); }

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream value(line.substr(6));
      std::uint64_t kib = 0;
      // The kernel gives this value in units of 1024 bytes. A process without the line, such as a
      // zombie, gives nullopt.
      if (value >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}

std::optional<CpuTimes> cpu_times(const CpuList& cpus) {
  std::ifstream file("/proc/stat");
  CpuTimes times{0, 0, 0};
  std::size_t found = 0;
  for (std::string line; std::getline(file, line);) {
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice", in ticks; guest
    // time is counted in user time already.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    if (std::ranges::find(cpus, cpu) == cpus.end()) continue;
    double value[8] = {};
    // Reads exactly the first eight fields, up to steal; the two guest fields are left out so that
    // the total does not count them twice.
    for (double& each : value) fields >> each;
    if (!fields) return std::nullopt;
    times.idle += value[3] + value[4];
    times.steal += value[7];
    // The total includes idle and steal, so busy time is total less both.
    for (const double each : value) times.total += each;
    ++found;
  }
  // A CPU that is offline has no line; a sum over fewer CPUs than asked for would look like a
  // valid but smaller figure.
  if (found != cpus.size()) return std::nullopt;
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return CpuTimes{times.total * tick, times.idle * tick, times.steal * tick};
}

std::optional<std::size_t> open_descriptors(pid_t pid) {
  DIR* const directory = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (directory == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    // Skips "." and ".."; descriptors are named by their numbers. For the calling process itself,
    // the count includes the descriptor opened here to read the folder.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count;
}

std::expected<RsaRate, std::string> measure_rsa_rate(const CpuList& cpus,
                                                     std::chrono::duration<double> duration) {
  auto keys = crypto::generate_server_keys();
  if (!keys) return std::unexpected("key generation failed");

  std::atomic<bool> failed = false;
  std::atomic<bool> stop = false;
  // Sized before any thread starts and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::uint64_t> counts(cpus.size());
  std::vector<double> busy(cpus.size());
  std::vector<double> cpu(cpus.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    // i is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // A thread that could not be pinned still runs, but the flag makes the whole measurement
      // fail after the join.
      if (!sys::keep_to_processors(std::span(&cpus[i], 1))) failed = true;
      // A copy of the key for each thread, as each of the server's threads has: threads that share
      // one key wait for each other at its blinding values.
      const crypto::PkeyPtr key(EVP_PKEY_dup(keys->private_key.get()));
      const crypto::PkeyCtxPtr context(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
      if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
          EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) <= 0) {
        failed = true;
        return;
      }
      // A value below the modulus, whose top bit is set: a clear first byte is enough.
      std::vector<std::uint8_t> input(256);
      if (!crypto::fill_from_os_random(input)) failed = true;
      input[0] = 0;
      std::vector<std::uint8_t> output(256);
      // Both clocks start after the key copy and the setup, so only the operations are timed.
      const auto started = std::chrono::steady_clock::now();
      const double cpu_started = thread_cpu_seconds();
      std::uint64_t done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // OpenSSL reads size as the room in output and overwrites it with the length written, so
        // it is set again for each operation.
        std::size_t size = output.size();
        if (EVP_PKEY_decrypt(context.get(), output.data(), &size, input.data(), input.size()) <= 0) {
          failed = true;
          return;
        }
        ++done;
      }
      counts[i] = done;
      busy[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      cpu[i] = thread_cpu_seconds() - cpu_started;
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (std::thread& thread : threads) thread.join();
  if (failed) return std::unexpected("a raw RSA operation failed or a thread could not be pinned");

  // A thread may see stop before its first operation; its zero would pull the summed rate down, or
  // make it zero and the division below meaningless.
  if (std::ranges::find(counts, 0u) != counts.end()) return std::unexpected("the calibration was too short");
  RsaRate rate{0, 0, 0};
  double cpu_seconds = 0;
  std::uint64_t operations = 0;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    // Each thread is divided by its own elapsed time, as they do not start and stop together. Two
    // threads with 1000 operations in 0.5 s each give 4000/s together, so 2 / 4000 = 0.5 ms per
    // operation on one core; with 0.4 s of CPU time each, the CPU figure is 0.8 / 2000 = 0.4 ms.
    rate.operations_per_second += static_cast<double>(counts[i]) / busy[i];
    cpu_seconds += cpu[i];
    operations += counts[i];
  }
  rate.seconds_per_operation = static_cast<double>(cpus.size()) / rate.operations_per_second;
  rate.cpu_seconds_per_operation = cpu_seconds / static_cast<double>(operations);
  return rate;
}

}  // namespace load
