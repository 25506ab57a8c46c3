/*
 * Prints a lasting line for each finished submission and, when live, redraws a status line below
 * it; one mutex guards the counters and the writes together.
 */
#include "progress.hpp"

#include "gradebook.hpp"

namespace grade {

Progress::Progress(std::FILE* out, std::size_t total, bool live) : out_(out), total_(total), live_(live) {
  std::lock_guard guard(lock_);
  show_status();
}

void Progress::started() {
  std::lock_guard guard(lock_);
  ++running_;
  show_status();
}

// Needs an earlier started() for the submission, since the unsigned running_ would wrap below
// zero.
void Progress::finished(const SubmissionResult& result) {
  const Summary summary = summarize(result);
  std::string line = visible_text(result.submission.name) + ": " + std::to_string(summary.score) + "/100";
  if (!summary.reason.empty()) {
    line += ": " + visible_text(summary.reason);
  } else if (!summary.note.empty()) {
    line += " (" + visible_text(summary.note) + ")";
  }
  std::lock_guard guard(lock_);
  --running_;
  ++done_;
  if (live_) std::fputs("\r\x1b[K", out_);
  std::fprintf(out_, "%s\n", line.c_str());
  show_status();
}

void Progress::done() {
  std::lock_guard guard(lock_);
  if (live_) std::fputs("\r\x1b[K", out_);
  std::fflush(out_);
}

// Callers already hold lock_, which is not recursive. With 10 in total, 3 done and 2 running, it
// shows 5 waiting.
void Progress::show_status() {
  if (live_) {
    std::fprintf(out_, "\r\x1b[K%zu done, %zu running, %zu waiting", done_, running_, total_ - done_ - running_);
  }
  std::fflush(out_);
}

}  // namespace grade
