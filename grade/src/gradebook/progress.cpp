/*
 * Keeps a count of finished submissions and a map of the running ones, and prints them to one
 * stream. started and finished change both under lock_ and redraw at once; in live mode a ticker
 * thread redraws each second as well, so the seconds shown move on between events. done clears the
 * live line and ends the thread.
 */
#include "gradebook/progress.hpp"
#include "text/text.hpp"

#include "gradebook/gradebook.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace grade {
namespace {

// Falls back to 80 columns when out is no terminal or the terminal reports a width of 0.
std::size_t terminal_width(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Cuts text to width characters of UTF-8, so that the live line never wraps.
std::string fitted(const std::string& text, std::size_t width) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The character that reaches width gives its place to the "…", so at width 80 the result is 79
    // characters and the "…". A text of exactly 80 is cut too.
    if (++characters == width) return text.substr(0, i) + "\u2026";
  }
  return text;
}

}  // namespace

Progress::Progress(std::FILE* out, std::size_t total, bool live, std::chrono::seconds limit)
    : out_(out), total_(total), live_(live), limit_(limit) {
  std::lock_guard guard(lock_);
  show_status();
  if (!live_) return;
  ticker_ = std::thread([this] {
    // wait_for gives the lock up while it waits, so started and finished can get in between
    // redraws.
    std::unique_lock held(lock_);
    while (!ticked_.wait_for(held, std::chrono::seconds(1), [this] { return stopping_; })) show_status();
  });
}

Progress::~Progress() { done(); }

void Progress::started(std::size_t index, const std::string& name) {
  std::lock_guard guard(lock_);
  running_[index] = {visible_text(name), Clock::now()};
  show_status();
}

void Progress::finished(std::size_t index, const SubmissionResult& result) {
  const Summary summary = summarize(result);
  std::string line = visible_text(result.submission.name) + ": ";
  // A row without a score says what it is instead: not submitted, not graded.
  if (!summary.scored) {
    line += visible_text(summary.note);
  } else {
    line += std::to_string(summary.score) + "/100";
    if (!summary.reason.empty()) {
      line += ": " + visible_text(summary.reason);
    } else if (!summary.note.empty()) {
      line += " (" + visible_text(summary.note) + ")";
    }
  }
  std::lock_guard guard(lock_);
  // Leaving running_ and raising done_ under one lock keeps the waiting count right, which is
  // total less both.
  running_.erase(index);
  ++done_;
  if (live_) std::fputs("\r\x1b[K", out_);
  std::fprintf(out_, "%s\n", line.c_str());
  show_status();
}

void Progress::done() {
  {
    std::lock_guard guard(lock_);
    // The destructor calls done again after an explicit call, and that second call ends here.
    if (stopping_) return;
    stopping_ = true;
    if (live_) std::fputs("\r\x1b[K", out_);
    std::fflush(out_);
  }
  // The lock is released before the join, because the ticker needs it to wake and see stopping_.
  ticked_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Progress::show_status() {
  if (live_ && !stopping_) {
    std::string line = std::to_string(done_) + " done, " + std::to_string(total_ - done_ - running_.size()) +
                       " waiting, " + std::to_string(running_.size()) + " running";
    const auto now = Clock::now();
    for (std::size_t shown = 0; const auto& [index, running] : running_) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - running.second).count();
      line += (shown++ == 0 ? ": " : ", ") + running.first + " " + std::to_string(seconds) + " s of " +
              std::to_string(limit_.count());
    }
    std::fprintf(out_, "\r\x1b[K%s", fitted(line, terminal_width(out_)).c_str());
  }
  std::fflush(out_);
}

}  // namespace grade
