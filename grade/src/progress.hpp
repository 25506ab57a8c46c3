#pragma once
// What grade shows while it runs: on a terminal a status line kept up to date below the finished
// submissions; otherwise one plain line per submission.

#include "runner.hpp"

#include <cstddef>
#include <cstdio>
#include <mutex>

namespace grade {

class Progress {
 public:
  Progress(std::FILE* out, std::size_t total, bool live);
  void started();
  void finished(const SubmissionResult& result);
  void done();

 private:
  void show_status();

  std::mutex lock_;
  std::FILE* out_;
  std::size_t total_;
  std::size_t running_ = 0;
  std::size_t done_ = 0;
  bool live_;
};

}  // namespace grade
