#pragma once
// Running one submission's client against a server and collecting what happened.

#include "run/server_console.hpp"
#include "options/options.hpp"
#include "system/spawn.hpp"
#include "sandbox/sandbox.hpp"
#include "run/student.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace grade {

inline constexpr std::size_t output_kept_bytes = 64 * 1024;

struct Submission {
  std::string name;
  std::filesystem::path folder;
  std::vector<std::string> argv;  // how the client is started, in its folder
  std::string start_text;         // the same for people: "./run" or the command line
  std::optional<std::string> start_note;  // why it was not started as its folder meant it to be
  std::optional<std::string> problem;     // why it cannot be run
  bool missing = false;                   // a manifest's folder that is not there: not submitted
  std::optional<std::string> problem_for_student;  // the same, said to its student, who has no grade to run
};

// The first output_kept_bytes of a stream, and how much there was.
struct Capture {
  std::string head;
  std::size_t total = 0;
  void add(std::string_view bytes);
};

struct ClientRun {
  bool started = false;
  sys::ExitStatus exit;
  bool timed_out = false;
  // What ended it when neither the client nor grade did: "the kernel ended it: over its memory
  // limit of 128 MiB", "ended from outside by SIGKILL after 16.8 s".
  std::optional<std::string> ended_by;
  std::int64_t time_limit_seconds = 0;  // the limit it ran under
  double wall_seconds = 0;
  Capture out;
  Capture err;
};

// Why a row holds no result of the submission's own.
enum class Ungraded { not_submitted, interrupted };

struct SubmissionResult {
  Submission submission;
  std::optional<Ungraded> ungraded;
  // false leaves the row's score empty, so that nobody imports a grade that was not earned.
  bool scored = true;
  std::string graded_at;               // when its grading ended, ISO 8601 UTC; empty when not graded
  std::optional<std::string> not_run;  // why the submission could not be run
  // the same, said to its student, when it was the submission's own doing; otherwise the student
  // is told it was none of theirs
  std::optional<std::string> not_run_for_student;
  ClientRun client;
  std::vector<Connection> connections;
  std::size_t connections_left_out = 0;  // beyond those kept, only counted
  std::vector<std::string> server_lines;  // the server's lines tied to no connection
  int score = 0;
  std::optional<std::size_t> scored_connection;  // index into connections
  bool sandboxed = true;
  std::optional<Student> student;  // with --roster
};

// is_executable_file: a regular file this process may run.
bool is_executable_file(const std::filesystem::path& path);

// find_server: the server binary: --server, else the one built beside grade (../server/server),
// else the one installed beside it. Fails with a text saying what was looked for.
std::expected<std::filesystem::path, std::string> find_server(const GradeOptions& options);

// Interruption: raised once by grade's signal thread, read by every grading thread.
class Interruption {
 public:
  void raise(int signal) { signal_.store(signal); }
  bool raised() const { return signal_.load() != 0; }
  int signal() const { return signal_.load(); }

 private:
  std::atomic<int> signal_ = 0;
};

struct RunSettings {
  std::filesystem::path server;
  std::chrono::seconds timeout;
  std::size_t memory_mib;
  ScoreRule score;
  const sandbox::Sandboxes* sandboxes = nullptr;  // none: clients run as grade's own children
  bool missing_as_zero = false;                   // a submission not submitted scores 0, not nothing
  // Once raised, what runs is ended and every submission comes back not graded (interrupted).
  const Interruption* interruption = nullptr;
};

// not_graded: the row of a submission grading did not reach, or did not finish.
SubmissionResult not_graded(const Submission& submission);

// grade_alone: the submission in a namespace of its own with a server of its own.
SubmissionResult grade_alone(const Submission& submission, const RunSettings& settings);

// SharedServer: one server on the shared port, for grading one submission after another.
class SharedServer {
 public:
  // start: the server, once it listens; fails with the reason (for example its "Error:" line).
  // Sandboxed, the server has a network namespace of its own that each client joins; otherwise
  // it listens on the machine's shared 127.0.0.1:2222.
  static std::expected<SharedServer, std::string> start(const RunSettings& settings);
  SharedServer(SharedServer&&) noexcept;
  ~SharedServer();

  // grade: the submission's client against this server; connections made while it runs are its.
  SubmissionResult grade(const Submission& submission);

 private:
  struct State;
  explicit SharedServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// score_submission: sets the score and the scored connection from the connections, by rule.
void score_submission(SubmissionResult& result, ScoreRule rule);

}  // namespace grade
