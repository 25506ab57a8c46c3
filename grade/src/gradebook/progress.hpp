#pragma once
// What grade shows while it runs: on a terminal a status line kept up to date below the finished
// submissions, naming each running one and its time against the limit; otherwise one plain line
// per submission.

#include "run/runner.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace grade {

class Progress {
 public:
  Progress(std::FILE* out, std::size_t total, bool live, std::chrono::seconds limit);
  ~Progress();
  // started: submission number index, named name, has begun.
  void started(std::size_t index, const std::string& name);
  void finished(std::size_t index, const SubmissionResult& result);
  void done();

 private:
  void show_status();

  using Clock = std::chrono::steady_clock;
  std::mutex lock_;
  std::condition_variable ticked_;
  std::FILE* out_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool live_;
  bool stopping_ = false;
  std::chrono::seconds limit_;
  std::map<std::size_t, std::pair<std::string, Clock::time_point>> running_;
  std::thread ticker_;  // redraws the live line each second
};

}  // namespace grade
