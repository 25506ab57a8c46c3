#include "system/child_process.hpp"

#include <gtest/gtest.h>

namespace sys {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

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
      {"cannot be run", {"/nonexistent/program", {}, "", {}}, 127, "", ""},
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

TEST(ChildProcess, WaitsEndAtTheirDeadlineAndStopKills) {
  auto child = ChildProcess::start({"/bin/sh", {"-c", "echo ready; exec sleep 600"}, "", {}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE((*child)->wait_for_text(Stream::out, "ready\n", 30s));
  EXPECT_FALSE((*child)->wait_for_text(Stream::out, "never printed", 50ms));
  EXPECT_EQ((*child)->wait_for_exit(50ms), std::nullopt);
  (*child)->stop();
  EXPECT_EQ((*child)->wait_for_exit(0ms), std::optional(128 + SIGKILL));
}

}  // namespace
}  // namespace sys
