#pragma once
// Running one submission's client against a server and collecting what happened.

#include "console.hpp"
#include "options.hpp"
#include "processes.hpp"
#include "sandbox.hpp"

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
  std::optional<std::string> problem;  // why it cannot be run
};

// The first output_kept_bytes of a stream, and how much there was.
struct Capture {
  std::string head;
  std::size_t total = 0;
  void add(std::string_view bytes);
};

struct ClientRun {
  bool started = false;
  ExitStatus exit;
  bool timed_out = false;
  double wall_seconds = 0;
  Capture out;
  Capture err;
};

struct SubmissionResult {
  Submission submission;
  std::optional<std::string> not_run;  // why the submission could not be run
  ClientRun client;
  std::vector<Connection> connections;
  std::vector<std::string> server_lines;  // the server's lines tied to no connection
  int score = 0;
  std::optional<std::size_t> scored_connection;  // index into connections
  bool sandboxed = true;
};

// plan_submissions: the submissions of the command line and the manifest, each with the way it is
// started, or the problem that keeps it from being run. Fails (a wrong command line) when the
// manifest cannot be read or has a malformed line.
std::expected<std::vector<Submission>, std::string> plan_submissions(const GradeOptions& options);

// find_server: the server binary: --server, else the one built beside grade (../server/server),
// else the one installed beside it. Fails with a text saying what was looked for.
std::expected<std::filesystem::path, std::string> find_server(const GradeOptions& options);

struct RunSettings {
  std::filesystem::path server;
  std::chrono::seconds timeout;
  std::size_t memory_mib;
  ScoreRule score;
  const sandbox::Sandboxes* sandboxes = nullptr;  // none: clients run as grade's own children
};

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
