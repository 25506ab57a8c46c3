/*
 * Puts load on the targets it is given and prints how the first one, the server, compares with the
 * RSA rate and the floor. measure_throughput starts each target's connection threads once and
 * keeps them for the whole run. It steers them through the phase in their Run, which they share
 * with the measuring thread along with the counters of operations. Targets are measured in turn,
 * each left paused and drained before the next, so that they do not compete for the same CPUs. The
 * threads are stopped and joined before their latencies are read, and the printing functions then
 * work from the collected Slice sums.
 */
#include "throughput.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <sys/resource.h>
#include <thread>

#include "load_connections.hpp"
#include "load_figures.hpp"
#include "system/address.hpp"

namespace loadgen {
namespace {

// RUSAGE_SELF covers all threads of the process, so the connection threads' work is included. The
// value is a running total; measure_slice uses the difference of two readings.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// One target of the load: the server, or the floor responder on the server's CPUs. Each has its
// own connections, paused while the other is measured.
struct Target {
  std::string name;
  // Shared between the measuring thread and this target's connection threads, which hold a
  // reference to it until they are joined.
  Run run;
  // Without a pid the target's CPU figures stay 0 and print_totals leaves out its CPU line.
  std::optional<pid_t> pid;
  // One list per connection, written by that connection's thread alone, so no lock is needed; read
  // only after the join.
  std::vector<std::vector<std::uint64_t>> latencies;
  // These must be joined before the Target is destroyed, because destroying a joinable std::thread
  // terminates the program.
  std::vector<std::thread> connections;
};

// The list of latencies gets its full size before the first thread starts, since each thread keeps
// a reference to its own element and a later resize could move them. The threads also refer to
// target itself, which therefore has to stay where it is until they are joined.
void start_connections(Target& target) {
  target.latencies.resize(target.run.options.connections);
  for (std::size_t i = 0; i < target.run.options.connections; ++i) {
    // Counted here and not in the thread: otherwise over could see 0 before the first thread had
    // run and take the load for ended.
    ++target.run.running;
    target.connections.emplace_back([&target, i] {
      run_connection(target.run, i, target.latencies[i]);
      --target.run.running;
    });
  }
}

// True also when every connection has returned by itself, so that the waiting loops do not sit out
// their time with no load left.
bool over(const Run& run) { return run.phase == Phase::stopped || run.running == 0; }

// The cast drops whatever part of the fractional seconds is finer than a tick of the clock.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// pause_and_drain pauses the load, unless it has stopped, and waits until no operation is in
// flight; false when they do not end (the target stalls).
bool pause_and_drain(Run& run) {
  // Exchanging against the value just read, instead of storing, keeps a stop that arrives between
  // these two lines from being overwritten by paused.
  Phase expected = run.phase.load();
  if (expected != Phase::stopped) run.phase.compare_exchange_strong(expected, Phase::paused);
  // measure_slice names this limit of 60 s in its failure text; change both together.
  const auto until = after(60);
  while (run.in_flight > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Looks at the counter again rather than at the clock, so operations that end just at the
  // deadline still count as drained.
  return run.in_flight == 0;
}

// warm_up runs target's load unmeasured for seconds, then pauses it.
bool warm_up(Target& target, double seconds) {
  // Leaving the phase at paused afterwards matters: measure_slice starts a turn only from paused.
  target.run.set_phase(Phase::warmup);
  const auto until = after(seconds);
  while (Clock::now() < until && !over(target.run)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pause_and_drain(target.run);
}

// Holds the raw sums of one turn, or of many after add. Rates and shares are worked out from the
// sums when asked for, so a longer turn weighs more than a short one and nothing has to be
// averaged. measure_slice fills the fields by position, so their order matters.
struct Slice {
  double seconds = 0;
  std::uint64_t operations = 0;
  double target_cpu = 0;  // the target process's CPU time
  double target_user = 0;  // its user part: the RSA work and the rest of its own code
  double own_cpu = 0;
  // In the order total, idle, steal. Only ratios of these are used. Stolen time is not idle, so
  // busy includes it.
  load::CpuTimes cpus{0, 0, 0};  // of the server's CPUs
  // An empty slice gives 0 instead of a division by zero, as in the shares below.
  double per_second() const { return seconds > 0 ? static_cast<double>(operations) / seconds : 0; }
  // busy: the share of the server's CPUs that was not idle; target_share: the target's own.
  double busy() const { return cpus.total > 0 ? 1 - cpus.idle / cpus.total : 0; }
  // 6 s of CPU time in 4 s on 2 CPUs is 6 / (4 * 2) = 0.75. Callers ask only when the server's
  // CPUs are known, so cpu_count is not 0.
  double target_share(std::size_t cpu_count) const {
    return seconds > 0 ? target_cpu / (seconds * static_cast<double>(cpu_count)) : 0;
  }
  double steal() const { return cpus.total > 0 ? cpus.steal / cpus.total : 0; }
  // A new field must be summed here too, or it is lost when turns are joined into slices and
  // slices into totals.
  void add(const Slice& other) {
    seconds += other.seconds;
    operations += other.operations;
    target_cpu += other.target_cpu;
    target_user += other.target_user;
    own_cpu += other.own_cpu;
    cpus = {cpus.total + other.cpus.total, cpus.idle + other.cpus.idle, cpus.steal + other.cpus.steal};
  }
};

// measure_slice measures target's load for seconds, or until its count is reached, then pauses it
// and waits until nothing is in flight; nullopt when the operations in flight do not end.
std::optional<Slice> measure_slice(Target& target, const load::CpuList& cpus, double seconds) {
  Run& run = target.run;
  // A load that has already ended gives an empty slice, not nullopt: adding it changes nothing,
  // and the caller does not take it for a stall.
  if (over(run)) return Slice{};
  const load::CpuTimes no_times{0, 0, 0};
  // The starting figures are read while the load is still paused, so that the work of this turn
  // falls after them.
  const double own_cpu_start = own_cpu_seconds();
  const double target_cpu_start = target.pid ? load::process_cpu_seconds(*target.pid).value_or(0) : 0;
  const double target_user_start = target.pid ? load::process_user_seconds(*target.pid).value_or(0) : 0;
  const load::CpuTimes cpus_start = cpus.empty() ? no_times : load::cpu_times(cpus).value_or(no_times);
  // The counter runs on over all turns, so a turn's operations are the difference.
  const std::uint64_t operations_before = run.measured;
  const Clock::time_point start = Clock::now();
  // Succeeds only from paused, so a load that has stopped meanwhile is not started again. The
  // notification wakes threads blocked on the phase, which would otherwise sleep on through the
  // turn.
  Phase expected = Phase::paused;
  run.phase.compare_exchange_strong(expected, Phase::measuring);
  run.phase.notify_all();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
  while (Clock::now() < until && !over(run)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The clock and the CPUs' times are read before the drain, so that waiting for it does not lower
  // the rate or the busy share. The operations and the processes' CPU times are read after it,
  // when nothing is in flight any more.
  const Clock::time_point now = Clock::now();
  const load::CpuTimes cpus_end = cpus.empty() ? no_times : load::cpu_times(cpus).value_or(no_times);
  const bool drained = pause_and_drain(run);
  // count_reached_at holds clock ticks, 0 meaning not reached. The loop above looks only about
  // every 2 ms, so the recorded moment is the more exact end: a count reached at 3.1000 s but
  // noticed at 3.1015 s is divided by 3.1 s.
  const Clock::time_point end =
      run.count_reached_at != 0 ? Clock::time_point(Clock::duration(run.count_reached_at.load())) : now;
  if (!drained) {
    // Recorded on the run so that print_answers can report it at the end; the nullopt is what
    // stops the measuring.
    run.fail("the operations in flight did not end within 60 s");
    return std::nullopt;
  }
  return Slice{Seconds(end - start).count(), run.measured - operations_before,
               target.pid ? load::process_cpu_seconds(*target.pid).value_or(0) - target_cpu_start : 0,
               target.pid ? load::process_user_seconds(*target.pid).value_or(0) - target_user_start : 0,
               own_cpu_seconds() - own_cpu_start,
               {cpus_end.total - cpus_start.total, cpus_end.idle - cpus_start.idle,
                cpus_end.steal - cpus_start.steal}};
}


// Sorts the caller's list in place. The percentiles are in seconds, hence the factor 1e3 for
// milliseconds.
void print_latency(std::vector<std::uint64_t>& latencies, std::optional<load::RsaRate> rsa, bool rate_limited) {
  std::ranges::sort(latencies);
  const double p50 = percentile(latencies, 0.50);
  const double p99 = percentile(latencies, 0.99);
  std::cout << "latency: p50 " << fixed(p50 * 1e3, 3) << " ms, p99 " << fixed(p99 * 1e3, 3) << " ms, max "
            << fixed(percentile(latencies, 1.0) * 1e3, 3) << " ms";
  if (rsa) {
    // A p99 of 3 ms against 1.5 ms for one RSA operation is 2.00 times. The verdict follows only
    // when a rate was set, as an unpaced load is not held below what the server can do.
    const double times = p99 / rsa->seconds_per_operation;
    std::cout << "; p99 = " << fixed(times, 2) << " times one RSA operation";
    if (rate_limited) std::cout << " (target under 4 at half load: " << (times < 4 ? "met" : "MISSED") << ")";
  }
  std::cout << '\n';
}

// Per slice: each target's measurement, and the RSA rate measured after it.
struct Measured {
  // Indexed like the targets: the server in front, the floor, if there is one, at the back. The
  // two RSA fields stay 0 when the run does not calibrate.
  std::vector<Slice> of_target;
  double rsa_rate_after;
  double rsa_cpu_after;
};

void print_plan(const Options& options, std::optional<double> rate, std::size_t slices, const load::CpuList& server_cpus,
                const load::CpuList& load_cpus, const std::vector<std::unique_ptr<Target>>& targets) {
  const char* const noun = options.mode == Mode::messages ? "messages" : "hellos";
  std::cout << "load: " << noun << " over " << options.connections << " connections";
  if (rate) std::cout << " at " << fixed(*rate, 1) << "/s with Poisson arrivals";
  std::cout << ", " << fixed(options.duration, 1) << " s";
  if (slices > 1) std::cout << " in " << slices << " slices";
  if (options.count) std::cout << " or " << *options.count << " " << noun;
  std::cout << " after " << fixed(options.warmup, 1) << " s of warm-up";
  if (!server_cpus.empty()) std::cout << "; server on CPUs " << load::render_cpu_list(server_cpus);
  if (!load_cpus.empty()) std::cout << ", load on CPUs " << load::render_cpu_list(load_cpus);
  std::cout << '\n';
  if (targets.size() > 1) {
    // The four turns in this text are turns_per_target in measure_slices; keep them equal.
    std::cout << "floor responder on the same CPUs at " << sys::render_address(targets.back()->run.server)
              << ", under the same load, "
              << "in turn with the server: four turns each in every slice, the order alternating\n";
  }
  // Flushed so that the plan shows while the run is going on, even when the output is a pipe or a
  // file.
  std::cout << std::flush;
}

// measure_slices measures the targets' load in slices, the RSA rate after each when calibrating;
// the slices measured, and whether every one of them ended (drained).
std::vector<Measured> measure_slices(const Options& options, std::vector<std::unique_ptr<Target>>& targets,
                                     const load::CpuList& server_cpus, bool calibrating, std::size_t slices,
                                     bool& drained) {
  std::vector<Measured> measured_slices;
  // One ended target ends the run for all, since a further slice would have nothing to compare the
  // other with.
  const auto any_over = [&] {
    return std::ranges::any_of(targets, [](const auto& target) { return over(target->run); });
  };
  // The duration is shared by all targets: 10 s in 4 slices for 2 targets is 1.25 s per target and
  // slice, taken as four turns of 0.3125 s.
  const double slice_seconds = options.duration / static_cast<double>(slices) / static_cast<double>(targets.size());
  constexpr std::size_t turns_per_target = 4;
  for (std::size_t index = 0; index < slices && drained && !any_over(); ++index) {
    Measured slice{std::vector<Slice>(targets.size()), 0, 0};
    // The targets take short turns, the server first in even slices and the floor first in odd
    // ones, so that a drift in the machine's speed within a slice touches both alike.
    const std::size_t turns = targets.size() > 1 ? turns_per_target : 1;
    for (std::size_t turn = 0; turn < turns * targets.size() && drained; ++turn) {
      // With two targets, slice 0 goes 0, 1, 0, 1 and slice 1 goes 1, 0, 1, 0.
      const std::size_t which = (turn + index) % targets.size();
      const auto measured = measure_slice(*targets[which], server_cpus, slice_seconds / static_cast<double>(turns));
      drained = measured.has_value();
      if (measured) slice.of_target[which].add(*measured);
    }
    // A slice cut short by a stall is dropped whole, since its targets had unequal turns.
    if (!drained) break;
    if (calibrating) {
      // Runs while every target is paused and drained, so the RSA work has the server's CPUs
      // without the load.
      const auto rsa_rate = load::measure_rsa_rate(server_cpus, Seconds(options.calibration));
      if (!rsa_rate) {
        // The slice is dropped, as it lacks its second RSA rate. The failure kept on the first
        // target makes print_answers return false, though drained stays true.
        targets.front()->run.fail(rsa_rate.error());
        break;
      }
      slice.rsa_rate_after = rsa_rate->operations_per_second;
      slice.rsa_cpu_after = rsa_rate->cpu_seconds_per_operation;
    }
    measured_slices.push_back(std::move(slice));
  }
  return measured_slices;
}

// What the run adds up to: each target's slices together, the RSA rate averaged over all its
// measurements, and each slice's ratios, whose medians are the run's figures.
struct Figures {
  std::vector<Slice> totals;
  std::optional<load::RsaRate> rsa;
  std::vector<double> rsa_ratios;
  std::vector<double> floor_ratios;
  std::vector<double> busy_shares;
};

// add_up_slices prints each slice's figures, when there is more than one, and adds them up; rsa is
// the RSA rate measured before the first slice, when the run measures it.
Figures add_up_slices(const std::vector<Measured>& measured_slices, std::size_t slices, std::size_t target_count,
                      bool server_pid_known, std::optional<load::RsaRate> rsa, std::size_t cpu_count,
                      const char* noun) {
  // rsa goes in as the rate before the first slice and is replaced by the average below; the
  // parameter itself keeps the starting value.
  Figures figures{std::vector<Slice>(target_count), rsa, {}, {}, {}};
  std::vector<Slice>& totals = figures.totals;
  std::vector<double>& rsa_ratios = figures.rsa_ratios;
  std::vector<double>& floor_ratios = figures.floor_ratios;
  std::vector<double>& busy_shares = figures.busy_shares;
  const double rsa_rate_at_start = rsa ? rsa->operations_per_second : 0;
  double rsa_rate_sum = rsa_rate_at_start;
  double rsa_cpu_sum = rsa ? rsa->cpu_seconds_per_operation : 0;
  for (std::size_t index = 0; index < measured_slices.size(); ++index) {
    const Measured& slice = measured_slices[index];
    // Comes before the test for a single slice, so that the totals are complete in that case too.
    for (std::size_t which = 0; which < target_count; ++which) totals[which].add(slice.of_target[which]);
    rsa_rate_sum += slice.rsa_rate_after;
    rsa_cpu_sum += slice.rsa_cpu_after;
    // slices is the planned number, not the number measured. With one slice the ratio lists stay
    // empty, and print_totals leaves out the RSA and busy medians.
    if (slices == 1) continue;
    const Slice& server_slice = slice.of_target.front();
    std::cout << "slice " << index + 1 << ": " << fixed(server_slice.per_second(), 1) << " " << noun << "/s";
    if (rsa) {
      // The mean of the rates on both sides of the slice evens out a steady drift: 1000/s before
      // and 900/s after give 950/s, so 855 messages/s is a ratio of 0.900.
      const double rate_before = index == 0 ? rsa_rate_at_start : measured_slices[index - 1].rsa_rate_after;
      const double rsa_around = (rate_before + slice.rsa_rate_after) / 2;
      rsa_ratios.push_back(server_slice.per_second() / rsa_around);
      std::cout << " against " << fixed(rsa_around, 1) << " RSA operations/s (" << fixed(rate_before, 1)
                << " before, " << fixed(slice.rsa_rate_after, 1) << " after) = " << fixed(rsa_ratios.back(), 3);
    }
    if (server_slice.operations > 0 && server_pid_known) {
      std::cout << "; " << fixed(server_slice.target_cpu / static_cast<double>(server_slice.operations) * 1e3, 3)
                << " ms of server CPU each";
    }
    if (target_count > 1) {
      const Slice& floor_slice = slice.of_target.back();
      // A floor that measured nothing gives a ratio of 0, which still takes part in the median.
      floor_ratios.push_back(floor_slice.per_second() > 0 ? server_slice.per_second() / floor_slice.per_second() : 0);
      std::cout << "; floor " << fixed(floor_slice.per_second(), 1) << "/s, server ÷ floor = "
                << fixed(floor_ratios.back(), 3);
    }
    if (cpu_count > 0) {
      busy_shares.push_back(server_slice.busy());
      std::cout << "; server's CPUs " << percent(server_slice.busy()) << " busy (the server "
                << percent(server_slice.target_share(cpu_count)) << ", steal " << percent(server_slice.steal()) << ")";
      if (target_count > 1) {
        const Slice& floor_slice = slice.of_target.back();
        std::cout << ", with the floor " << percent(floor_slice.busy()) << " (the floor "
                  << percent(floor_slice.target_share(cpu_count)) << ")";
      }
    }
    std::cout << '\n';
  }
  // A reference, so the assignments change figures.rsa. The measurement before the first slice
  // counts as one more, hence the + 1. The time per operation is derived from the averaged rate: 2
  // CPUs at 1000/s make 2 ms each.
  if (auto& average = figures.rsa) {
    const double measurements = static_cast<double>(measured_slices.size() + 1);
    average->operations_per_second = rsa_rate_sum / measurements;
    average->seconds_per_operation = static_cast<double>(cpu_count) / average->operations_per_second;
    average->cpu_seconds_per_operation = rsa_cpu_sum / measurements;
    std::cout << "RSA-2048 private-key operations on average: " << fixed(average->operations_per_second, 1) << "/s, "
              << fixed(average->seconds_per_operation * 1e3, 3) << " ms each ("
              << fixed(average->cpu_seconds_per_operation * 1e3, 3) << " ms of CPU)\n";
  }
  return figures;

}

// print_totals prints the figures of the whole run against their targets; resident is the
// server's memory before and after the measured run (0 when unknown).
void print_totals(const Options& options, const std::vector<std::unique_ptr<Target>>& targets, const Figures& figures,
                  std::optional<double> rate, std::size_t cpu_count, std::pair<std::uint64_t, std::uint64_t> resident) {
  const char* const noun = options.mode == Mode::messages ? "messages" : "hellos";
  const auto [resident_at_start, resident_at_end] = resident;
  const std::vector<Slice>& totals = figures.totals;
  const std::optional<load::RsaRate>& rsa = figures.rsa;
  const Slice& total = totals.front();
  std::cout << noun << ": " << total.operations << " in " << fixed(total.seconds, 2) << " s = "
            << fixed(total.per_second(), 1) << "/s";
  // The list is filled only when rsa is set, which is what allows rsa to be dereferenced below.
  if (!figures.rsa_ratios.empty()) {
    // The verdict rests on the median, which a single disturbed slice moves less than it moves the
    // overall ratio.
    const double ratio = median(figures.rsa_ratios);
    const double target = options.mode == Mode::messages ? 0.90 : 0.85;
    std::cout << " = " << fixed(total.per_second() / rsa->operations_per_second, 3)
              << " of the average RSA rate; median of the slices " << fixed(ratio, 3);
    // No verdict at a set rate, because the throughput is then bounded by that rate and not by the
    // server.
    if (!rate) std::cout << " (target " << fixed(target, 2) << ": " << verdict(ratio >= target) << ")";
  }
  std::cout << '\n';
  if (targets.size() > 1) {
    const Slice& floor_total = totals.back();
    const double ratio = median(figures.floor_ratios);
    std::cout << "floor: " << floor_total.operations << " in " << fixed(floor_total.seconds, 2) << " s = "
              << fixed(floor_total.per_second(), 1) << "/s; server ÷ floor = "
              << fixed(floor_total.per_second() > 0 ? total.per_second() / floor_total.per_second() : 0, 3)
              << " in all, median of the slices " << fixed(ratio, 3);
    if (!rate) std::cout << " (target 0.97: " << verdict(ratio >= 0.97) << ")";
    std::cout << '\n';
  }
  if (!figures.busy_shares.empty()) {
    const double busy = median(figures.busy_shares);
    std::cout << "server's CPUs busy while the server was measured: " << percent(total.busy())
              << " in all, median of the slices " << percent(busy);
    if (!rate) std::cout << " (target 95 %: " << verdict(busy >= 0.95) << ")";
    std::cout << "; the server's own share " << percent(total.target_share(cpu_count)) << ", steal "
              << percent(total.steal()) << '\n';
    // Stolen time is part of busy, so it is taken off as well: 0.97 busy, 0.85 the server's own
    // and 0.02 steal leave 0.10, which is over the 0.05 allowed and prints the warning.
    const double others = total.busy() - total.target_share(cpu_count) - total.steal();
    if (others > 0.05) {
      std::cout << "WARNING: other processes took " << percent(others)
                << " of the server's CPUs; these figures are not the server's alone\n";
    }
  }
  for (std::size_t which = 0; which < targets.size(); ++which) {
    // Pools the connections' lists before taking percentiles, since percentiles of single
    // connections cannot be combined afterwards.
    std::vector<std::uint64_t> all;
    for (const auto& some : targets[which]->latencies) all.insert(all.end(), some.begin(), some.end());
    if (targets.size() > 1) std::cout << targets[which]->name << " ";
    print_latency(all, rsa, rate.has_value());
  }
  for (std::size_t which = 0; which < targets.size(); ++which) {
    const Slice& each = totals[which];
    // Also keeps the division by seconds below from meeting 0.
    if (!targets[which]->pid || each.seconds <= 0) continue;
    std::cout << targets[which]->name << " CPU: " << fixed(each.target_cpu / each.seconds, 2) << " CPUs";
    if (cpu_count > 0) std::cout << " of " << cpu_count;
    if (each.operations > 0) {
      const double per_operation = each.target_cpu / static_cast<double>(each.operations);
      std::cout << ", " << fixed(per_operation * 1e3, 3) << " ms per operation";
      if (rsa) {
        std::cout << " = " << fixed(per_operation / rsa->cpu_seconds_per_operation, 3)
                  << " times the CPU time of one RSA operation";
      }
    }
    // What the machine's speed at the time does not change: the share of the target's CPU time
    // spent in user space (the RSA work, nearly all of it) rather than in the kernel's TCP work.
    if (each.target_cpu > 0) std::cout << "; " << percent(each.target_user / each.target_cpu) << " of it in user space";
    std::cout << '\n';
  }
  // 0 stands for an unknown size. Both sizes become double before the subtraction, because memory
  // may shrink and an unsigned difference would wrap. Growth from 10,000,000 to 10,400,000 bytes
  // over 50,000 messages prints 8.0.
  if (resident_at_start > 0 && resident_at_end > 0 && total.operations > 0) {
    std::cout << "server VmRSS: " << mib(resident_at_start) << " before the measured run, " << mib(resident_at_end)
              << " after it: "
              << fixed((static_cast<double>(resident_at_end) - static_cast<double>(resident_at_start)) /
                           static_cast<double>(total.operations),
                       1)
              << " bytes per " << (options.mode == Mode::messages ? "message" : "hello") << "\n";
  }
  if (cpu_count > 0) {
    std::cout << "steal time on the server's CPUs: " << percent(total.steal())
              << " while the server was measured (the hypervisor ran something else there)\n";
  }
  // Covers the server's turns only, as total is the first target's sum.
  if (total.seconds > 0) std::cout << "loadgen CPU: " << fixed(total.own_cpu / total.seconds, 2) << " CPUs\n";

}

// print_answers prints how many answers of each target were checked and every failure; true when
// all were right and operations were measured.
bool print_answers(const std::vector<std::unique_ptr<Target>>& targets, std::uint64_t operations) {
  // A run that measured nothing is not a success, even with no wrong answer. The loop goes on
  // after a bad target so that every failure is printed.
  bool sound = operations > 0;
  for (const auto& target : targets) {
    const Run& run = target->run;
    const std::string who = targets.size() > 1 ? " (" + target->name + ")" : "";
    std::cout << "answers checked" << who << ": " << run.checked << ", wrong: " << run.wrong << '\n';
    sound = sound && run.wrong == 0 && run.failures.empty();
    for (const std::string& failure : run.failures) std::cerr << "loadgen" << who << ": " << failure << '\n';
  }
  if (operations == 0) std::cerr << "loadgen: no operation was measured\n";
  return sound;
}

}  // namespace

// load_targets must not be empty, and its order counts: the server first, the floor last. The
// result tells whether the answers were right and the load drained; a missed performance target is
// printed but does not make it false.
bool measure_throughput(const Options& options, const std::vector<LoadTarget>& load_targets,
                        const load::CpuList& server_cpus, const load::CpuList& load_cpus,
                        std::optional<load::RsaRate> rsa) {
  std::optional<double> rate;
  // A fraction is taken of the RSA rate, so it needs rsa to be set: 0.5 of 1200/s is 600/s.
  if (options.rate) rate = options.rate_is_fraction ? *options.rate * rsa->operations_per_second : *options.rate;
  std::vector<std::unique_ptr<Target>> targets;
  for (const LoadTarget& each : load_targets) {
    // On the heap, so that a Target keeps its address when the vector grows; its threads refer to
    // it.
    auto target = std::make_unique<Target>();
    target->name = each.name;
    target->run.options = options;
    target->run.server = each.address;
    target->run.rate = rate;
    target->pid = each.pid;
    targets.push_back(std::move(target));
  }
  const std::optional<pid_t> pid = targets.front()->pid;

  const bool calibrating = rsa.has_value();
  // Slices serve to compare the server with something measured close in time; with neither an RSA
  // rate nor a second target, one is enough.
  const std::size_t slices = calibrating || targets.size() > 1 ? options.slices : 1;
  const char* const noun = options.mode == Mode::messages ? "messages" : "hellos";
  print_plan(options, rate, slices, server_cpus, load_cpus, targets);

  for (auto& target : targets) start_connections(*target);
  bool drained = true;
  // After a target that does not drain, the remaining ones are not warmed up, and measure_slices,
  // given drained as false, measures nothing.
  for (auto& target : targets) drained = drained && warm_up(*target, options.warmup);

  // Read after the warm-up, so that memory taken for the connections and the first operations is
  // not counted as growth. The second reading comes before the load is stopped, while ending the
  // connections cannot yet change it.
  const std::uint64_t resident_at_start = pid ? load::resident_bytes(*pid).value_or(0) : 0;
  const std::vector<Measured> measured_slices = measure_slices(options, targets, server_cpus, calibrating, slices, drained);
  const std::uint64_t resident_at_end = pid ? load::resident_bytes(*pid).value_or(0) : 0;
  // Every target is told to stop before the first join, which would otherwise wait for threads
  // still in their paused phase.
  for (auto& target : targets) target->run.set_phase(Phase::stopped);
  for (auto& target : targets) {
    for (std::thread& connection : target->connections) connection.join();
  }

  const Figures figures = add_up_slices(measured_slices, slices, targets.size(), pid.has_value(), rsa,
                                        server_cpus.size(), noun);
  print_totals(options, targets, figures, rate, server_cpus.size(), {resident_at_start, resident_at_end});
  // print_answers stands first so that it runs, and prints the failures, even when drained is
  // false.
  return print_answers(targets, figures.totals.front().operations) && drained;
}

}  // namespace loadgen
