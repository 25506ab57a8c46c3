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
std::expected<StartedServer, std::string> launch_server(const fs::path& server, sys::NamespaceUse namespaces) {
  auto console = sys::child_pipe();
  if (!console) return std::unexpected(console.error());
  sys::ChildSpec spec;
  spec.argv = {server.string(), "--grade"};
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
    const auto status = running.finish();
    run.wall_seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
    drain(console, outputs);
    if (!status) {
      run.started = false;
      return std::unexpected(status.error());
    }
    run.exit = *status;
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

fs::path manifest_folder(const std::string& manifest) {
  const fs::path parent = fs::path(manifest).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

Submission describe(std::string name, const fs::path& folder, const std::string& own_command,
                    const GradeOptions& options) {
  std::error_code error;
  Submission submission;
  submission.name = std::move(name);
  submission.folder = fs::absolute(folder, error);
  const auto shell = [&](const std::string& command) {
    submission.argv = {"/bin/sh", "-c", command};
    submission.start_text = command;
  };
  // A run that lost its execute bit (as unzipping does) was meant to start the client: that is
  // said, never passed over in silence.
  const bool run_without_bit = fs::is_regular_file(folder / "run", error) && !is_executable_file(folder / "run");
  // A link in a class's folder may lead anywhere, an instructor's own files included: it is named
  // and never followed. Trailing slashes would make the kernel follow it.
  fs::path as_given = folder;
  while (as_given.has_relative_path() && !as_given.has_filename()) as_given = as_given.parent_path();
  if (fs::is_symlink(fs::symlink_status(as_given, error))) {
    submission.problem = as_given.string() + " is a symbolic link (to " + fs::read_symlink(as_given, error).string() +
                         "): grade follows no link; give the folder itself";
  } else if (!fs::exists(folder, error)) {
    submission.missing = true;
  } else if (!fs::is_directory(folder, error)) {
    submission.problem = folder.string() + " is not a folder";
    submission.problem_for_student = "your submission is a file, not a folder";
  } else if (!own_command.empty()) {
    shell(own_command);
  } else if (is_executable_file(folder / "run")) {
    submission.argv = {"./run"};
    submission.start_text = "./run";
  } else if (options.command) {
    shell(*options.command);
    if (run_without_bit) submission.start_note = "its file run has no execute bit, so --command started it";
  } else if (run_without_bit) {
    submission.problem = "the folder holds a file named run without its execute bit: chmod +x run, or give --command";
    submission.problem_for_student = "your folder has a file named run without its execute bit: chmod +x run";
  } else {
    submission.problem = "no way to start it: the folder holds no executable file named run, and no --command was given";
    submission.problem_for_student = "your folder has no executable file named run to start your client";
  }
  return submission;
}

// The SUBMISSION arguments that are not folders, each with what it is, for one message; empty
// when every one is a folder.
std::string not_folders(const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) {
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (fs::is_directory(status)) continue;
    std::string what = "not a folder";
    if (error && error != std::errc::no_such_file_or_directory) {
      what = "cannot be looked at: " + error.message();
    } else if (!fs::exists(status)) {
      what = folder.find_first_of("*?[") == std::string::npos
                 ? "does not exist"
                 : "does not exist: a pattern that matched nothing stays as typed";
    }
    text += (text.empty() ? "" : ", ") + folder + " (" + what + ")";
  }
  return text;
}

// The manifest's path as given, and as tried when it is relative.
std::string manifest_tried(const std::string& manifest) {
  if (fs::path(manifest).is_absolute()) return manifest;
  std::error_code error;
  return manifest + " (" + fs::absolute(manifest, error).lexically_normal().string() + ")";
}

std::string folder_name(const std::string& folder) {
  const fs::path path = fs::path(folder).lexically_normal();
  const fs::path name = path.has_filename() ? path.filename() : path.parent_path().filename();
  if (!name.empty() && name != "." && name != "..") return name.string();
  std::error_code error;
  return fs::absolute(path, error).lexically_normal().parent_path().filename().string();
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

std::expected<std::vector<Submission>, std::string> plan_submissions(const GradeOptions& options) {
  if (const std::string refused = not_folders(options.submissions); !refused.empty()) {
    return std::unexpected("not folders, so nothing was graded: " + refused);
  }
  std::vector<Submission> submissions;
  if (options.manifest) {
    const std::string tried = manifest_tried(*options.manifest);
    std::error_code error;
    if (fs::is_directory(*options.manifest, error)) return std::unexpected("the manifest " + tried + " is a folder");
    std::ifstream manifest(*options.manifest);
    if (!manifest) return std::unexpected("cannot read the manifest " + tried + ": " + sys::os_error_text(errno));
    std::string line;
    for (std::size_t number = 1; std::getline(manifest, line); ++number) {
      if (line.ends_with('\r')) line.pop_back();
      if (line.empty() || line.starts_with('#')) continue;
      const std::size_t first = line.find('\t');
      const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
      if (second == std::string::npos || first == 0 || second == first + 1) {
        return std::unexpected("the manifest " + tried + ", line " + std::to_string(number) +
                               ": expected name<TAB>folder<TAB>command");
      }
      const fs::path folder = manifest_folder(*options.manifest) / line.substr(first + 1, second - first - 1);
      submissions.push_back(describe(line.substr(0, first), folder, line.substr(second + 1), options));
    }
  }
  for (const std::string& folder : options.submissions) {
    submissions.push_back(describe(folder_name(folder), folder, {}, options));
  }
  return submissions;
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
  score_submission(result, settings.score);
  return ended(std::move(result), settings);
}

SubmissionResult grade_alone(const Submission& submission, const RunSettings& settings) {
  if (auto result = without_a_run(submission, settings)) return ended(std::move(*result), settings);
  SubmissionResult result;
  result.submission = submission;
  auto server = launch_server(settings.server, sys::NamespaceUse::create);
  if (!server) {
    result.not_run = server.error();
    return ended(std::move(result), settings);
  }
  // The client's sandbox is made while the server makes its key.
  auto prepared = prepare_client(submission, settings, server->pid);
  if (const auto listening = await_listening(*server, settings.interruption); !listening) {
    result.not_run = listening.error();
    return ended(std::move(result), settings);
  }
  const auto ran = prepared ? run_client(*prepared, submission, settings, server->reader, server->pid, result.client)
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
  // A container's sandbox shares the container's network: the server listens on its port.
  const bool own_network = settings.sandboxes && !settings.sandboxes->in_container();
  auto server = start_server(settings.server, own_network ? sys::NamespaceUse::create : sys::NamespaceUse::none,
                             settings.interruption);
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
  const bool own_network = state_->settings.sandboxes && !state_->settings.sandboxes->in_container();
  const pid_t namespace_owner = own_network ? state_->server.pid : -1;
  auto prepared = prepare_client(submission, state_->settings, namespace_owner);
  const auto ran = prepared ? run_client(*prepared, submission, state_->settings, reader, namespace_owner, result.client)
                            : std::expected<void, std::string>(std::unexpected(prepared.error()));
  if (!ran) result.not_run = ran.error();
  settle(reader, state_->server.pid);
  return scored_from_console(std::move(result), reader.console, first_connection, first_other_line, settings);
}

}  // namespace grade
