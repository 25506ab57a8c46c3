// What a client's sandbox adds to its start: from grade's call to its end's being seen and the
// sandbox gone, for a client that does nothing (/bin/true), beside the same client started as
// --no-sandbox starts it. Target: the sandbox's start-up under 20 ms per submission.
//
// Every client joins the namespaces of one stand-in for a server (a sleep in a user and network
// namespace of its own, as grade makes for each server). The sandbox's first process is this
// binary, as it is grade's in grade: main answers --sandbox-init before anything else.

#include <benchmark/benchmark.h>

#include "sandbox/control_groups.hpp"
#include "system/spawn.hpp"
#include "sandbox/sandbox.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sandbox = grade::sandbox;

constexpr int end_deadline_ms = 10000;  // /bin/true on a loaded machine, with room to spare

// What every benchmark shares, made once: the namespaces' owner, the sandboxes, /dev/null.
struct Shared {
  pid_t owner = -1;
  sys::UniqueFd null;
  std::optional<sandbox::Sandboxes> sandboxes;
  // Beside the sandboxes' own, in the same place (grade's group, named by its pid).
  std::optional<sandbox::ControlGroups> groups;
  std::string error;  // why nothing can be measured, when something above could not be made

  Shared() {
    null = sys::UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) {
      error = "cannot open /dev/null";
      return;
    }
    sys::ChildSpec spec;
    spec.argv = {"/bin/sleep", "1000"};
    spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = null.get();
    spec.namespaces = sys::NamespaceUse::create;
    spec.die_with_parent = true;
    const auto pid = sys::spawn(spec);
    if (!pid) {
      error = "the namespaces' owner could not be started: " + pid.error();
      return;
    }
    owner = *pid;
    auto prepared = sandbox::Sandboxes::prepare({});
    if (!prepared) {
      error = "no sandbox here: " + prepared.error();
      return;
    }
    sandboxes.emplace(std::move(*prepared));
    std::fprintf(stderr, "sandbox_bench: limits hold %s\n", sandboxes->limits_text("sandbox_bench").c_str());
    groups.emplace(sandbox::ControlGroups::find());
  }

  ~Shared() {
    if (owner == -1) return;
    kill(owner, SIGKILL);
    sys::wait_for_child(owner);
  }
};

Shared* shared = nullptr;

bool ready(benchmark::State& state) {
  if (!shared->error.empty()) state.SkipWithError(shared->error.c_str());
  return shared->error.empty();
}

// Clients in grade start tens of milliseconds apart, each after its server: a pause between
// iterations, out of the time measured, shows what a start costs after a quiet moment.
void rest(benchmark::State& state, std::int64_t milliseconds) {
  if (milliseconds == 0) return;
  state.PauseTiming();
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  state.ResumeTiming();
}

bool ends_in_time(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, end_deadline_ms) == 1;
}

// A submission's folder holding files files of 1 KiB each; removed with the object.
class Folder {
 public:
  explicit Folder(std::size_t files) {
    char name[] = "/tmp/sandbox_bench.XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    path_ = name;
    const std::string content(1024, 'x');
    for (std::size_t i = 0; i < files; ++i) std::ofstream(path_ / ("file" + std::to_string(i))) << content;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The client as grade starts it in a sandbox: start, release, its end seen on exit_fd, finish, the
// sandbox and its control groups removed. With held, start and what the sandbox makes after it
// for server_key_time are left out of the time: grade does them while the server makes its key,
// and the client's start waits only for release.
constexpr auto server_key_time = std::chrono::milliseconds(50);
void BM_sandboxed_true(benchmark::State& state, bool held) {
  if (!ready(state)) return;
  const Folder folder(static_cast<std::size_t>(state.range(0)));
  if (folder.path().empty()) {
    state.SkipWithError("cannot make the submission's folder");
    return;
  }
  const int null = shared->null.get();
  for (auto _ : state) {
    rest(state, state.range(1));
    if (held) state.PauseTiming();
    auto running = shared->sandboxes->start(sandbox::Client{folder.path(), {"/bin/true"}, shared->owner, null, null});
    // The server's key generation, which the sandbox's making overlaps in grade.
    if (held) std::this_thread::sleep_for(server_key_time);
    if (held) state.ResumeTiming();
    if (!running) {
      state.SkipWithError(running.error().c_str());
      break;
    }
    if (const auto released = running->release(); !released) {
      state.SkipWithError(released.error().c_str());
      break;
    }
    if (!ends_in_time(running->exit_fd())) {
      running->end();
      (void)running->finish();
      state.SkipWithError("the sandboxed client did not end in time");
      break;
    }
    const auto status = running->finish();
    if (!status) {
      state.SkipWithError(status.error().c_str());
      break;
    }
    if (status->exit.code != 0) {
      state.SkipWithError("the sandboxed client did not exit with 0");
      break;
    }
  }
}

// The client as grade --no-sandbox starts it: a child in the server's namespaces and a process
// group of its own, its end seen on a process descriptor, reaped, its group killed. With
// control_groups, in a submission's control groups as the sandbox makes them, which are emptied
// and removed after it: the part of the sandbox's cost that is not bubblewrap's.
void BM_unsandboxed_true(benchmark::State& state, bool control_groups) {
  if (!ready(state)) return;
  if (control_groups && !shared->groups->holds(sandbox::Controller::memory) &&
      !shared->groups->holds(sandbox::Controller::pids)) {
    state.SkipWithError("no control group may be made here");
    return;
  }
  sys::ChildSpec spec;
  spec.argv = {"/bin/true"};
  spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = shared->null.get();
  spec.namespaces = sys::NamespaceUse::join;
  spec.join_namespaces_of = shared->owner;
  spec.own_process_group = true;
  spec.limits.emplace_back(RLIMIT_AS, std::size_t{1024} * 1024 * 1024);
  for (auto _ : state) {
    rest(state, state.range(0));
    std::optional<sandbox::SubmissionGroup> group;
    if (control_groups) {
      auto made = shared->groups->make(std::size_t{1024} * 1024 * 1024, 256 + 2);
      if (!made) {
        state.SkipWithError(made.error().c_str());
        break;
      }
      group.emplace(std::move(*made));
      spec.control_groups.clear();
      for (const sys::UniqueFd& joiner : group->joiners()) spec.control_groups.push_back(joiner.get());
    }
    const auto pid = sys::spawn(spec);
    if (!pid) {
      state.SkipWithError(pid.error().c_str());
      break;
    }
    const auto exited = sys::open_process_fd(*pid);
    const bool ended = exited && ends_in_time(exited->get());
    if (!ended) kill(-*pid, SIGKILL);
    const sys::ExitStatus status = sys::wait_for_child(*pid);
    kill(-*pid, SIGKILL);
    sys::forget_process_group(*pid);
    if (!ended || status.code != 0) {
      state.SkipWithError("the client did not exit with 0 in time");
      break;
    }
  }
}

// With --benchmark_repetitions, the spread beside the median.
void measured(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::ranges::min_element(v); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::ranges::max_element(v); });
}

// After a pause, a fixed count: timed by the clock, the pauses would take minutes.
void paused(benchmark::internal::Benchmark* benchmark) { measured(benchmark->Iterations(30)); }

}  // namespace

BENCHMARK_CAPTURE(BM_unsandboxed_true, alone, false)->ArgName("pause_ms")->Arg(0)->Apply(measured);
BENCHMARK_CAPTURE(BM_unsandboxed_true, alone, false)->ArgName("pause_ms")->Arg(100)->Apply(paused);
BENCHMARK_CAPTURE(BM_unsandboxed_true, in_control_groups, true)->ArgName("pause_ms")->Arg(0)->Apply(measured);
BENCHMARK_CAPTURE(BM_unsandboxed_true, in_control_groups, true)->ArgName("pause_ms")->Arg(100)->Apply(paused);
BENCHMARK_CAPTURE(BM_sandboxed_true, whole, false)
    ->ArgNames({"files", "pause_ms"})->ArgsProduct({{0, 10, 100, 1000}, {0}})->Apply(measured);
BENCHMARK_CAPTURE(BM_sandboxed_true, whole, false)->ArgNames({"files", "pause_ms"})->Args({0, 100})->Apply(paused);
BENCHMARK_CAPTURE(BM_sandboxed_true, from_release, true)->ArgNames({"files", "pause_ms"})->Args({0, 0})->Apply(measured);
BENCHMARK_CAPTURE(BM_sandboxed_true, from_release, true)->ArgNames({"files", "pause_ms"})->Args({0, 100})->Apply(paused);

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--sandbox-init") sandbox::run_init(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Shared made;
  shared = &made;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
