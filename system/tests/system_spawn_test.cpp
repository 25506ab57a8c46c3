/*
 * Starts real programs through spawn and compares what they print about themselves with what their
 * spec asked for. run covers a child from start to end: it collects the output through a pipe and
 * then reaps the child. Tests that need a child alive for a while call spawn themselves and keep
 * it waiting on a pipe or a long sleep. Children are reaped in the test that starts them, because
 * one test asks waitpid whether any child is left.
 */
#include "system/spawn.hpp"
#include "system/signal_name.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

namespace sys {
namespace {

// What a child wrote to its standard output until it ended, and its end.
struct Ran {
  std::string out;
  ExitStatus exit;
};

// An interrupted read is tried again; another error ends the loop and gives the text so far.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    else if (errno != EINTR) break;
  }
  return text;
}

std::expected<Ran, std::string> run(ChildSpec spec) {
  auto out = child_pipe();
  if (!out) return std::unexpected(out.error());
  // spec is a copy, so the caller's spec does not keep the number of a pipe that closes when run
  // returns.
  spec.stdout_fd = out->write.get();
  const auto pid = spawn(spec);
  if (!pid) return std::unexpected(pid.error());
  // While this process holds a write end, read_to_end would wait for ever, even after the child
  // has ended.
  out->write.reset();
  // Braces evaluate from left to right, so the output is drained before the wait. The other way
  // round, a child that fills the pipe would block in write while the parent waits for its end.
  Ran ran{read_to_end(out->read.get()), wait_for_child(*pid)};
  if (spec.own_process_group) forget_process_group(*pid);
  return ran;
}

ChildSpec program(std::vector<std::string> argv) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

ChildSpec shell(std::string script) { return program({"/bin/sh", "-c", std::move(script)}); }

// The link reads like "net:[4026531840]", with a number that identifies the namespace, so equal
// texts mean the same namespace.
std::string namespace_of(const std::string& pid, const char* kind) {
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/" + kind).string();
}

TEST(Spawn, WhatTheSpecSaysHoldsInTheChild) {
  auto inherited = child_pipe();
  ASSERT_TRUE(inherited) << inherited.error();
  // The number can be written into a script because a descriptor keeps it across fork and exec.
  const std::string fd = std::to_string(inherited->write.get());
  const struct {
    std::string name;
    ChildSpec spec;
    std::string out;
  } cases[] = {
      {"no stream given: /dev/null", shell("readlink /proc/self/fd/0; cat; echo end"), "/dev/null\nend\n"},
      {"its folder", [] { auto spec = shell("pwd"); spec.directory = "/usr/bin"; return spec; }(), "/usr/bin\n"},
      {"its limits, soft and hard",
       [] { auto spec = shell("ulimit -S -n; ulimit -H -n"); spec.limits = {{RLIMIT_NOFILE, 77}}; return spec; }(),
       "77\n77\n"},
      {"its environment alone",
       [] { auto spec = program({"/usr/bin/env"}); spec.environment = {{"ONLY=this"}}; return spec; }(),
       "ONLY=this\n"},
      {"a descriptor handed on, another closed",
       [&] {
         // The word handed goes into the inherited pipe and is looked at after the loop, so the
         // script's own output is just "open" and "refused".
         auto spec = shell("echo handed >&" + fd + " && echo open; echo closed >&" +
                           std::to_string(inherited->read.get()) + " 2>/dev/null || echo refused");
         spec.inherited_fds = {inherited->write.get()};
         return spec;
       }(),
       "open\nrefused\n"},
      {"a group of its own", [] { auto spec = shell("cut -d' ' -f5 /proc/$$/stat; echo $$"); spec.own_process_group = true; return spec; }(),
       ""},
      {"before exec, last", [] { auto spec = shell("echo $X"); spec.before_exec = [] { ::setenv("X", "set", 1); }; return spec; }(),
       "set\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ran = run(c.spec);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit.code, std::optional(0));
    if (c.spec.own_process_group) {
      // The script prints its group id (field 5 of its stat line) and then its pid. For pid 4711
      // the output is "4711\n4711\n", and the two halves, each with its newline, must be equal.
      // The pid is not known beforehand, so the case's out is left empty and not compared.
      const std::size_t line = ran->out.find('\n');
      ASSERT_NE(line, std::string::npos) << ran->out;
      EXPECT_EQ(ran->out.substr(0, line + 1), ran->out.substr(line + 1)) << "its group is not its own pid";
    } else {
      EXPECT_EQ(ran->out, c.out);
    }
  }
  // The cases are done with the write end; closing it lets the read below end after the one line.
  inherited->write.reset();
  EXPECT_EQ(read_to_end(inherited->read.get()), "handed\n");
}

TEST(Spawn, AStepThatFailsIsATextAndNoChildIsLeft) {
  // The first three cases fail in the child, which reports its step and errno. The last fails in
  // the parent before it forks: process 1073741823 cannot exist, as Linux pids stay below 4194304.
  const struct {
    std::string name;
    ChildSpec spec;
    std::string error;
  } cases[] = {
      {"no such program", program({"/nonexistent/program"}),
       "starting failed for /nonexistent/program: No such file or directory"},
      {"no such folder", [] { ChildSpec spec = program({"/bin/true"}); spec.directory = "/nonexistent"; return spec; }(),
       "changing to the folder failed for /bin/true: No such file or directory"},
      {"a limit past the hard one",
       [] {
         ChildSpec spec = program({"/bin/true"});
         spec.limits = {{RLIMIT_NOFILE, 1u << 30}};  // past fs.nr_open, which binds root too
         return spec;
       }(),
       "setting the resource limits failed for /bin/true: Operation not permitted"},
      {"no such process to join",
       [] { ChildSpec spec = program({"/bin/true"}); spec.namespaces = NamespaceUse::join; spec.join_namespaces_of = 0x3fffffff; return spec; }(),
       "could not open the namespaces to join: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid = spawn(c.spec);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), c.error);
  }
  // With WNOHANG, waitpid gives 0 while a child is running and a pid for one that has ended; -1
  // here means that there is no child at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child that failed was left unreaped";
}

TEST(Spawn, AHeldChildWaitsForItsByte) {
  auto hold = child_pipe();
  auto out = child_pipe();
  ASSERT_TRUE(hold && out);
  ChildSpec spec = shell("echo started");
  spec.stdout_fd = out->write.get();
  spec.hold_fd = hold->read.get();
  // Returns although the shell has not been exec'd yet, because the child reported that it is
  // held.
  const auto pid = spawn(spec);
  ASSERT_TRUE(pid) << pid.error();
  out->write.reset();
  pollfd wrote{out->read.get(), POLLIN, 0};
  // A result of 0 means that 200 ms passed without output. A child that had ended would also wake
  // poll, since its write end would be closed.
  EXPECT_EQ(::poll(&wrote, 1, 200), 0) << "it ran before it was let go";
  ASSERT_EQ(::write(hold->write.get(), "g", 1), 1);
  EXPECT_EQ(read_to_end(out->read.get()), "started\n");
  EXPECT_EQ(wait_for_child(*pid).code, std::optional(0));
}

// A user and network namespace of its own, with its loopback interface up, and a second child
// that joins them.
TEST(Spawn, ANamespaceMadeAndJoined) {
  if (const auto available = user_namespaces_available(); !available) {
    GTEST_SKIP() << "no user namespaces here: " << available.error();
  }
  auto hold = child_pipe();
  ASSERT_TRUE(hold) << hold.error();
  // The shell waits for a line on its standard input, which keeps its /proc entries there for the
  // comparisons and for the joiner until the newline is written below.
  ChildSpec owner_spec = program({"/bin/sh", "-c", "read line"});
  owner_spec.stdin_fd = hold->read.get();
  owner_spec.namespaces = NamespaceUse::create;
  const auto owner = spawn(owner_spec);
  ASSERT_TRUE(owner) << owner.error();
  const std::string owner_pid = std::to_string(*owner);
  EXPECT_NE(namespace_of(owner_pid, "net"), namespace_of("self", "net"));
  EXPECT_NE(namespace_of(owner_pid, "user"), namespace_of("self", "user"));

  ChildSpec joiner = shell("id -u; readlink /proc/self/ns/net /proc/self/ns/user; ip -o link show lo | grep -o '<[^>]*>'");
  joiner.namespaces = NamespaceUse::join;
  joiner.join_namespaces_of = *owner;
  const auto ran = run(joiner);
  ASSERT_TRUE(ran) << ran.error();
  // The owner's map gives each id its own number, so id -u prints what it would outside: 1000
  // stays 1000. The flags in angle brackets show that loopback is up.
  EXPECT_EQ(ran->out, std::to_string(::geteuid()) + "\n" + namespace_of(owner_pid, "net") + "\n" +
                          namespace_of(owner_pid, "user") + "\n<LOOPBACK,UP,LOWER_UP>\n");
  ASSERT_EQ(::write(hold->write.get(), "\n", 1), 1);
  EXPECT_EQ(wait_for_child(*owner).code, std::optional(0));
}

TEST(Spawn, AnIdentityWithNoOtherGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may take another identity";
  ChildSpec spec = shell("id -u; id -g; id -G");
  spec.identity = 65534;
  const auto ran = run(spec);
  ASSERT_TRUE(ran) << ran.error();
  // id -G lists the main group along with the supplementary ones, so a single number shows that
  // none of root's groups were kept.
  EXPECT_EQ(ran->out, "65534\n65534\n65534\n");
}

// Left alone, the child would sleep for ten minutes, so an end by SIGKILL shows that the group was
// registered and reached. The call kills all groups registered in this process, so no other test
// may have one running at the time.
TEST(Spawn, RegisteredGroupsAreKilledWhole) {
  ChildSpec spec = shell("sleep 600");
  spec.own_process_group = true;
  const auto pid = spawn(spec);
  ASSERT_TRUE(pid) << pid.error();
  kill_registered_process_groups();
  EXPECT_EQ(wait_for_child(*pid).signal, std::optional(SIGKILL));
  forget_process_group(*pid);
}

TEST(Spawn, SignalNames) {
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  // No signal has this number, so the fallback text is used.
  EXPECT_EQ(signal_name(1000), "signal 1000");
}

}  // namespace
}  // namespace sys
