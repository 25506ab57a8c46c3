/*
 * Runs small real programs through ChildProcess and checks their captured output, their exit
 * status and how waits and stop behave. The 30 s waits only bound a hang, while the 50 ms ones are
 * meant to run out.
 */
#include "system/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace sys {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

// A death by signal is expected as 128 plus its number, so SIGTERM (15) gives 143. In the last row
// "set" comes first because before_exec writes straight to the already redirected stream, before
// the shell starts.
TEST(ChildProcess, CollectsBothStreamsAndTheExitStatus) {
  const struct {
    std::string name;
    ChildProcess::Launch launch;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"both streams", {"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, "", {}}, 3, "out\n", "err\n"},
      {"input, then end of file", {"/bin/cat", {}, "given\n", {}}, 0, "given\n", ""},
      {"no input: /dev/null", {"/bin/cat", {}, "", {}}, 0, "", ""},
      {"ended by a signal", {"/bin/sh", {"-c", "kill -TERM $$"}, "", {}}, 128 + SIGTERM, "", ""},
      {"before exec, in the child", {"/bin/sh", {"-c", "echo $0"}, "", [] { (void)!::write(STDOUT_FILENO, "set\n", 4); }},
       0, "set\n/bin/sh\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::start(c.launch);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ((*child)->wait_for_exit(30s), std::optional(c.status));
    EXPECT_EQ((*child)->text(Stream::out), c.out);
    EXPECT_EQ((*child)->text(Stream::err), c.err);
  }
}

TEST(ChildProcess, AProgramThatCannotBeRunIsAFailureThatSaysWhy) {
  const auto child = ChildProcess::start({"/nonexistent/program", {}, "", {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "starting failed for /nonexistent/program: No such file or directory");
}

// Its own group: stop ends what the child started too, which would otherwise outlive it.
TEST(ChildProcess, StopEndsTheWholeGroupOfAChildWithOne) {
  // The shell prints the pid of its background sleep and then waits, so both are alive when stop
  // is called.
  ChildProcess::Launch launch{"/bin/sh", {"-c", "sleep 600 & echo $!; wait"}, "", {}};
  launch.own_process_group = true;
  auto child = ChildProcess::start(std::move(launch));
  ASSERT_TRUE(child) << child.error();
  // Waits for the whole line, so that stoi does not read a partial pid.
  ASSERT_TRUE((*child)->wait_until(Stream::out, [](const std::string& out) { return out.ends_with('\n'); }, 30s));
  const pid_t grandchild = std::stoi((*child)->text(Stream::out));
  (*child)->stop();
  // Ended, it is gone or a zombie until whoever inherits it reaps it.
  const auto ended = [grandchild] {
    // The third field of stat is the process state; a file that cannot be read means that the
    // process is gone.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, command, state;
    return !(stat >> pid >> command >> state) || state == "Z" || state == "X";
  };
  bool gone = false;
  // At most 3000 tries of 10 ms, about 30 s.
  for (int tries = 0; tries < 3000 && !(gone = ended()); ++tries) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "the child's own child outlived it";
}

TEST(ChildProcess, WaitsEndAtTheirDeadlineAndStopKills) {
  // exec puts sleep in the shell's place, so killing the child leaves no sleep behind.
  auto child = ChildProcess::start({"/bin/sh", {"-c", "echo ready; exec sleep 600"}, "", {}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE((*child)->wait_for_text(Stream::out, "ready\n", 30s));
  EXPECT_FALSE((*child)->wait_for_text(Stream::out, "never printed", 50ms));
  EXPECT_EQ((*child)->wait_for_exit(50ms), std::nullopt);
  (*child)->stop();
  // No time is needed after stop: the status, 128 + 9 = 137, must already be known.
  EXPECT_EQ((*child)->wait_for_exit(0ms), std::optional(128 + SIGKILL));
}

}  // namespace
}  // namespace sys
