#include "run/runner.hpp"
#include "text/text.hpp"

#include "system/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace grade {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned server_port = 2222;
constexpr auto listening_deadline = 60s;  // key generation on a busy machine
constexpr auto output_drain_deadline = 2s;
constexpr auto report_deadline = 10s;

// The server's console: its bytes cut into lines for a ServerConsole.
struct ConsoleReader {
  sys::UniqueFd fd;
  std::string partial;
  ServerConsole console;

  void add(std::string_view bytes) {
    partial += bytes;
    std::size_t start = 0;
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      console.add_line(std::string_view(partial).substr(start, end - start));
    }
    partial.erase(0, start);
  }
  void finish() {
    if (!partial.empty()) console.add_line(partial);
    partial.clear();
  }
};

struct Output {
  sys::UniqueFd fd;
  Capture* capture;
};

bool is_readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, 0) == 1;
}

// pump reads whatever the console and the outputs hold, until done() or the deadline (false).
// It also wakes when wake_fd (if not -1) becomes readable, without reading it.
template <class Done>
bool pump(ConsoleReader& console, std::span<Output> outputs, Clock::time_point deadline, Done done,
          std::chrono::milliseconds tick = 1000ms, int wake_fd = -1) {
  char buffer[65536];
  for (;;) {
    if (done()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::vector<pollfd> watched;
    if (console.fd) watched.push_back({console.fd.get(), POLLIN, 0});
    for (const Output& output : outputs) {
      if (output.fd) watched.push_back({output.fd.get(), POLLIN, 0});
    }
    if (wake_fd >= 0) watched.push_back({wake_fd, POLLIN, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const int timeout = static_cast<int>(std::min(left, tick).count());
    if (poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) return false;
    for (const pollfd& ready : watched) {
      if (ready.revents == 0 || ready.fd == wake_fd) continue;
      const ssize_t got = read(ready.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      const std::string_view bytes(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
      if (ready.fd == console.fd.get()) {
        if (got > 0) {
          console.add(bytes);
        } else {
          console.finish();
          console.fd.reset();
        }
        continue;
      }
      for (Output& output : outputs) {
        if (output.fd.get() != ready.fd) continue;
        if (got > 0) {
          output.capture->add(bytes);
        } else {
          output.fd.reset();
        }
      }
    }
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : " / ") + line;
  return text;
}

struct StartedServer {
  pid_t pid;
  ConsoleReader reader;
};

void stop_process(pid_t pid) {
  kill(pid, SIGKILL);
  sys::wait_for_child(pid);
}

bool raised(const Interruption* interruption) { return interruption && interruption->raised(); }

// launch_server starts the server without waiting for it to listen.
// Whether grade may have its servers' namespaces made by another identity: only root can take
// one, and only with CAP_SYS_ADMIN (which a container's root lacks) may it then write the maps of
// a namespace it does not own.
bool may_give_namespaces_away() {
  static const bool may = [] {
    if (geteuid() != 0) return false;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("CapEff:")) continue;
      constexpr int cap_sys_admin = 21;
      return (std::stoull(line.substr(7), nullptr, 16) >> cap_sys_admin & 1) != 0;
    }
    return false;
  }();
  return may;
}

std::expected<StartedServer, std::string> launch_server(const fs::path& server, sys::NamespaceUse namespaces) {
  auto console = sys::child_pipe();
  if (!console) return std::unexpected(console.error());
  sys::ChildSpec spec;
  spec.argv = {server.string(), "--grade"};
  if (namespaces == sys::NamespaceUse::create) {
    spec.namespace_settings = sandbox::Sandboxes::server_namespace_limits();
    if (may_give_namespaces_away()) spec.namespace_owner = sandbox::namespace_owner_identity;
  }
  spec.stdout_fd = spec.stderr_fd = console->write.get();
  spec.namespaces = namespaces;
  spec.die_with_parent = true;
  const auto pid = sys::spawn(spec);
  if (!pid) return std::unexpected("the server could not be started: " + pid.error());
  console->write.reset();
  StartedServer started{*pid, {}};
  started.reader.fd = std::move(console->read);
  return started;
}

// await_listening waits until the server listens; otherwise it stops the server and says why.
std::expected<void, std::string> await_listening(StartedServer& started, const Interruption* interruption) {
  ConsoleReader& reader = started.reader;
  const bool ready = pump(reader, {}, Clock::now() + listening_deadline,
                          [&] { return reader.console.listening() || !reader.fd || raised(interruption); });
  if (ready && reader.console.listening()) return {};
  stop_process(started.pid);
  reader.finish();
  const std::string said = joined(reader.console.startup_lines());
  if (!ready) return std::unexpected("the server did not listen within " + std::to_string(listening_deadline.count()) + " s");
  if (raised(interruption)) return std::unexpected(std::string("grade was interrupted"));
  return std::unexpected("the server did not start" + (said.empty() ? std::string() : ": " + said));
}

std::expected<StartedServer, std::string> start_server(const fs::path& server, sys::NamespaceUse namespaces,
                                                       const Interruption* interruption) {
  auto started = launch_server(server, namespaces);
  if (!started) return started;
  if (auto listening = await_listening(*started, interruption); !listening) return std::unexpected(listening.error());
  return started;
}

// watch_client pumps the console and the client's outputs until the client ends (exit_fd becomes
// readable), grade is interrupted or the client's time is up; it calls end in the last two cases,
// and says whether the time was up. A client started just after the interruption's kill is seen
// within a tick.
template <class End>
bool watch_client(ConsoleReader& console, std::span<Output> outputs, Clock::time_point deadline, int exit_fd,
                  const Interruption* interruption, End end) {
  const bool ended = pump(console, outputs, deadline, [&] { return is_readable(exit_fd) || raised(interruption); },
                          1000ms, exit_fd);
  if (ended && !raised(interruption)) return false;
  end();
  return !ended;
}

void drain(ConsoleReader& console, std::span<Output> outputs) {
  pump(console, outputs, Clock::now() + output_drain_deadline, [&] { return !outputs[0].fd && !outputs[1].fd; });
}

// A client made ready to start: its output pipes and, sandboxed, its sandbox held before its start.
struct PreparedClient {
  sys::Pipe out;
  sys::Pipe err;
  std::optional<sandbox::Running> sandbox;
};

// prepare_client makes what the client needs before its server listens, in the namespaces of
// namespace_owner when that is not -1.
std::expected<PreparedClient, std::string> prepare_client(const Submission& submission, const RunSettings& settings,
                                                          pid_t namespace_owner) {
  auto out = sys::child_pipe();
  auto err = sys::child_pipe();
  if (!out || !err) return std::unexpected(out ? err.error() : out.error());
  PreparedClient prepared{std::move(*out), std::move(*err), std::nullopt};
  if (settings.sandboxes) {
    const sandbox::Client client{submission.folder, submission.argv, namespace_owner, prepared.out.write.get(),
                                 prepared.err.write.get()};
    auto held = settings.sandboxes->start(client);
    if (!held) return std::unexpected(held.error());
    prepared.sandbox.emplace(std::move(*held));
  }
  return prepared;
}

// run_client runs the prepared client to its end or its time limit, in the namespaces of
// namespace_owner when that is not -1 (in its sandbox when it has one), and reads the server's
// console meanwhile.
std::expected<void, std::string> run_client(PreparedClient& prepared, const Submission& submission,
                                            const RunSettings& settings, ConsoleReader& console, pid_t namespace_owner,
                                            ClientRun& run) {
  const auto started_at = Clock::now();
  const auto deadline = started_at + settings.timeout;
  run.time_limit_seconds = settings.timeout.count();
  if (prepared.sandbox) {
    sandbox::Running& running = *prepared.sandbox;
    if (auto released = running.release(); !released) return std::unexpected(released.error());
    run.started = true;
    prepared.out.write.reset();
    prepared.err.write.reset();
    Output outputs[] = {{std::move(prepared.out.read), &run.out}, {std::move(prepared.err.read), &run.err}};
    run.timed_out = watch_client(console, outputs, deadline, running.exit_fd(), settings.interruption,
                                 [&] { running.end(); });
    const auto ending = running.finish();
    run.wall_seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
    drain(console, outputs);
    if (!ending) {
      run.started = false;
      return std::unexpected(ending.error());
    }
    run.exit = ending->exit;
    if (ending->by == sandbox::Ending::By::kernel) run.ended_by = ending->cause;
    if (ending->by == sandbox::Ending::By::outside) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", run.wall_seconds);
      run.ended_by = ending->cause + " after " + seconds + " s";
    }
    return {};
  }
  sys::Pipe& out = prepared.out;
  sys::Pipe& err = prepared.err;
  sys::ChildSpec spec;
  spec.argv = submission.argv;
  spec.directory = submission.folder.string();
  spec.stdout_fd = out.write.get();
  spec.stderr_fd = err.write.get();
  spec.namespaces = namespace_owner == -1 ? sys::NamespaceUse::none : sys::NamespaceUse::join;
  spec.join_namespaces_of = namespace_owner;
  spec.own_process_group = true;
  if (settings.memory_mib > 0) spec.limits.emplace_back(RLIMIT_AS, settings.memory_mib * 1024 * 1024);
  const auto pid = sys::spawn(spec);
  if (!pid) return std::unexpected("the client could not be started: " + pid.error());
  run.started = true;
  out.write.reset();
  err.write.reset();
  Output outputs[] = {{std::move(out.read), &run.out}, {std::move(err.read), &run.err}};
  auto exited = sys::open_process_fd(*pid);
  if (!exited) {
    kill(-*pid, SIGKILL);
    sys::forget_process_group(*pid);
    sys::wait_for_child(*pid);
    return std::unexpected(exited.error());
  }
  run.timed_out = watch_client(console, outputs, deadline, exited->get(), settings.interruption,
                               [&] { kill(-*pid, SIGKILL); });
  run.exit = sys::wait_for_child(*pid);
  run.wall_seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
  // What the client left running in its group goes with it.
  kill(-*pid, SIGKILL);
  sys::forget_process_group(*pid);
  drain(console, outputs);
  return {};
}

// read_ready reads what the console holds now, without waiting.
void read_ready(ConsoleReader& reader) {
  char buffer[65536];
  while (reader.fd && is_readable(reader.fd.get())) {
    const ssize_t got = read(reader.fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      reader.add(std::string_view(buffer, static_cast<std::size_t>(got)));
    } else {
      reader.finish();
      reader.fd.reset();
    }
  }
}

// server_sockets_open: whether the process still holds (or has queued) a TCP connection accepted
// on port in its network namespace.
bool server_sockets_open(pid_t pid, unsigned port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Established, half-open or closed by the client but not yet by the server.
    if (local.ends_with(local_port) && (state == "01" || state == "03" || state == "08")) return true;
  }
  return false;
}

// settle waits until the server has closed every connection and printed every report.
void settle(ConsoleReader& reader, pid_t server) {
  const auto settled = [&] {
    if (server_sockets_open(server, server_port)) return false;
    // Each "connected" line was written before its socket closed: read what is there now.
    read_ready(reader);
    return reader.console.all_reported();
  };
  pump(reader, {}, Clock::now() + report_deadline, settled, 5ms);
}

// What no server is started for: a submission that was not submitted, or cannot be run.
std::optional<SubmissionResult> without_a_run(const Submission& submission, const RunSettings& settings) {
  if (!submission.missing && !submission.problem) return std::nullopt;
  SubmissionResult result;
  result.submission = submission;
  if (submission.missing) {
    result.ungraded = Ungraded::not_submitted;
    result.scored = settings.missing_as_zero;
  } else {
    result.not_run = submission.problem;
    result.not_run_for_student = submission.problem_for_student;
  }
  return result;
}

// ended: the result once its grading has ended, stamped with the time; not graded when grade was
// interrupted meanwhile, since what the interruption killed says nothing of the submission.
SubmissionResult ended(SubmissionResult result, const RunSettings& settings) {
  if (raised(settings.interruption)) return not_graded(result.submission);
  result.graded_at = utc_text(std::chrono::system_clock::now());
  return result;
}

}  // namespace


bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

SubmissionResult not_graded(const Submission& submission) {
  SubmissionResult result;
  result.submission = submission;
  result.ungraded = Ungraded::interrupted;
  result.scored = false;
  return result;
}

void Capture::add(std::string_view bytes) {
  total += bytes.size();
  if (head.size() < output_kept_bytes) head += bytes.substr(0, output_kept_bytes - head.size());
}

std::expected<fs::path, std::string> find_server(const GradeOptions& options) {
  if (options.server) {
    if (is_executable_file(*options.server)) return fs::absolute(*options.server);
    return std::unexpected("--server " + *options.server + ": not an executable file");
  }
  std::error_code error;
  const fs::path own_folder = fs::read_symlink("/proc/self/exe", error).parent_path();
  const fs::path candidates[] = {own_folder / "../server/server", own_folder / GRADE_INSTALLED_SERVER_NAME};
  for (const fs::path& candidate : candidates) {
    if (is_executable_file(candidate)) return candidate.lexically_normal();
  }
  return std::unexpected("no server binary found at " + candidates[0].lexically_normal().string() + " or " +
                         candidates[1].string() + "; name one with --server PATH");
}

void score_submission(SubmissionResult& result, ScoreRule rule) {
  result.score = 0;
  result.scored_connection.reset();
  const auto& connections = result.connections;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const int score = connections[i].score.value_or(0);
    if (rule == ScoreRule::last || !result.scored_connection || score > result.score) {
      result.score = score;
      result.scored_connection = i;
    }
  }
}

// The submission's connections and the server's other lines from the console, from the first of
// each that is the submission's, and the score they give.
SubmissionResult scored_from_console(SubmissionResult result, const ServerConsole& console, std::size_t first_connection,
                                     std::size_t first_other_line, const RunSettings& settings) {
  const auto& connections = console.connections();
  result.connections.assign(connections.begin() + static_cast<std::ptrdiff_t>(first_connection), connections.end());
  result.connections_left_out = console.connections_left_out();
  const auto& others = console.other_lines();
  result.server_lines.assign(others.begin() + static_cast<std::ptrdiff_t>(first_other_line), others.end());
  result.sandboxed = settings.sandboxes != nullptr;
  // A run that could not be made or ended scores nothing, whatever its connections said.
  if (!result.not_run) score_submission(result, settings.score);
  return ended(std::move(result), settings);
}

SubmissionResult grade_alone(const Submission& submission, const RunSettings& settings) {
  if (auto result = without_a_run(submission, settings)) return ended(std::move(*result), settings);
  SubmissionResult result;
  result.submission = submission;
  // Without a sandbox, where the kernel refuses namespaces (a platform's container), the one
  // submission graded here has the machine's port to itself.
  static const bool namespaces = sys::user_namespaces_available().has_value();
  const bool own_namespace = settings.sandboxes || namespaces;
  auto server = launch_server(settings.server, own_namespace ? sys::NamespaceUse::create : sys::NamespaceUse::none);
  if (!server) {
    result.not_run = server.error();
    return ended(std::move(result), settings);
  }
  // The client's sandbox is made while the server makes its key.
  const pid_t namespace_owner = own_namespace ? server->pid : -1;
  auto prepared = prepare_client(submission, settings, namespace_owner);
  if (const auto listening = await_listening(*server, settings.interruption); !listening) {
    result.not_run = listening.error();
    return ended(std::move(result), settings);
  }
  const auto ran = prepared ? run_client(*prepared, submission, settings, server->reader, namespace_owner, result.client)
                            : std::expected<void, std::string>(std::unexpected(prepared.error()));
  if (!ran) result.not_run = ran.error();
  settle(server->reader, server->pid);
  stop_process(server->pid);
  pump(server->reader, {}, Clock::now() + output_drain_deadline, [&] { return !server->reader.fd; });
  return scored_from_console(std::move(result), server->reader.console, 0, 0, settings);
}

struct SharedServer::State {
  RunSettings settings;
  StartedServer server;
};

SharedServer::SharedServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
SharedServer::SharedServer(SharedServer&&) noexcept = default;

SharedServer::~SharedServer() {
  if (state_) stop_process(state_->server.pid);
}

std::expected<SharedServer, std::string> SharedServer::start(const RunSettings& settings) {
  // A container's sandbox has a network namespace alone where the container allows one, else it
  // shares the container's network: the server listens on its port.
  const auto namespaces = !settings.sandboxes                   ? sys::NamespaceUse::none
                          : !settings.sandboxes->in_container() ? sys::NamespaceUse::create
                          : settings.sandboxes->own_network()   ? sys::NamespaceUse::create_network
                                                                : sys::NamespaceUse::none;
  auto server = start_server(settings.server, namespaces, settings.interruption);
  if (!server) return std::unexpected(server.error());
  return SharedServer(std::make_unique<State>(State{settings, std::move(*server)}));
}

SubmissionResult SharedServer::grade(const Submission& submission) {
  const RunSettings& settings = state_->settings;
  if (auto result = without_a_run(submission, settings)) return ended(std::move(*result), settings);
  SubmissionResult result;
  result.submission = submission;
  ConsoleReader& reader = state_->server.reader;
  read_ready(reader);
  if (!reader.fd) {
    result.not_run = "the server stopped: " + joined(reader.console.other_lines());
    return ended(std::move(result), settings);
  }
  reader.console.begin_submission();
  const std::size_t first_connection = reader.console.connection_count();
  const std::size_t first_other_line = reader.console.other_lines().size();
  const bool own_network = state_->settings.sandboxes && state_->settings.sandboxes->own_network();
  const pid_t namespace_owner = own_network ? state_->server.pid : -1;
  auto prepared = prepare_client(submission, state_->settings, namespace_owner);
  const auto ran = prepared ? run_client(*prepared, submission, state_->settings, reader, namespace_owner, result.client)
                            : std::expected<void, std::string>(std::unexpected(prepared.error()));
  if (!ran) result.not_run = ran.error();
  settle(reader, state_->server.pid);
  return scored_from_console(std::move(result), reader.console, first_connection, first_other_line, settings);
}

}  // namespace grade
