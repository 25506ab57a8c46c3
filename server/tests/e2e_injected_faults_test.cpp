// Faults that nothing outside the server can cause, injected into the built binary with the
// fault_shim library: a standard error that refuses a write, no entropy at all, an operating-system
// random source that fails once the server runs, a signature that fails, and a machine of many
// processors under a low descriptor limit.

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_crypto.hpp"
#include "expected_lines.hpp"
#include "server_process.hpp"
#include "test_client.hpp"

namespace {

using testing_support::MessageRecipe;
using testing_support::ServerProcess;
using testing_support::serves_a_full_conversation;
using testing_support::TestClient;

const std::string& usage = testing_support::usage_text;
const std::string& listening = testing_support::listening_line;
using testing_support::grading_banner;
const std::string no_entropy_abort = "the random generator failed to initialise\n";

// Runs in the child before exec, so only calls that are safe after fork.
void inject(const char* fault) {
  ::setenv("SERVER_FAULT", fault, 1);
  ::setenv("LD_PRELOAD", FAULT_SHIM, 1);
  // The shim only passes calls on; AddressSanitizer would refuse to start behind it otherwise.
  ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
}

void inject_stderr_once() { inject("stderr_once"); }
void inject_no_entropy() { inject("no_entropy"); }
void inject_os_random() { inject("os_random"); }
void inject_signing() { inject("signing"); }

// The descriptor limit, soft and hard, of the next server started with many_processors_under_limit.
rlim_t limit_in_child = 0;
void many_processors_under_limit() {
  inject("many_processors");
  const rlimit limit{limit_in_child, limit_in_child};
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void stderr_to_full_device() {
  const int full = ::open("/dev/full", O_WRONLY);
  ::dup2(full, STDERR_FILENO);
}

TEST(InjectedFaults, StartUpEndsWithTheStatusAndTheMessageOfItsFault) {
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    void (*fault)();
    int status;
    std::string err;
    std::string out;
  } cases[] = {
      // The unknown-option line is checked like every other console line.
      {"unknown option, its line refused once", {"-x"}, inject_stderr_once, 101,
       "failed printing to stderr: No space left on device (os error 28)\n", ""},
      {"unknown option, standard error full", {"-x"}, stderr_to_full_device, 101, "", ""},
      // Without entropy nothing is generated: the command line is read first.
      {"no entropy", {}, inject_no_entropy, 101, no_entropy_abort, ""},
      {"no entropy, grading", {"--grade"}, inject_no_entropy, 101, no_entropy_abort, ""},
      {"no entropy, help", {"--help"}, inject_no_entropy, 0, "", usage + "\n"},
      {"no entropy, unknown option", {"-x"}, inject_no_entropy, 2,
       "Unknown option: -x\n\n" + usage + "\n", ""},
  };
  for (const auto& start : cases) {
    SCOPED_TRACE(start.what);
    ServerProcess server(start.arguments, start.fault);
    EXPECT_EQ(server.wait_for_exit(), start.status);
    EXPECT_EQ(server.stderr_text(), start.err);
    EXPECT_EQ(server.stdout_text(), start.out);
  }
}

TEST(InjectedFaults, AFailedSignatureAbortsEachTaskWithItsCauseAndTheServerGoesOn) {
  ServerProcess server({"--grade"}, inject_signing);
  ASSERT_TRUE(server.wait_until_listening());
  std::string expected_out = listening + grading_banner;
  std::string expected_err;
  for (int client_number = 1; client_number <= 2; ++client_number) {
    SCOPED_TRACE(client_number);
    TestClient client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(protocol::render_hello({{}, "", testing_support::random_nonce()})));
    EXPECT_TRUE(client.wait_closed());
    // The abort is the task's last line: neither an error line nor a report follows it.
    expected_err += "signature operation failed: internal error\n";
    ASSERT_TRUE(server.wait_for_stderr(expected_err));
    const std::string prefix = "[" + client.address() + "] ";
    expected_out += prefix + "connected\n" + prefix + "valid Hello Message\n";
    // Written before the abort, but collected from a stream of its own.
    EXPECT_TRUE(server.wait_for_stdout(expected_out));
    EXPECT_EQ(server.stdout_text(), expected_out);
    EXPECT_EQ(server.stderr_text(), expected_err);
  }
}

TEST(InjectedFaults, AFailingRandomSourceAfterStartUpAbortsOnlyWhenAReplyNonceIsDrawn) {
  ServerProcess server({"--grade"}, inject_os_random);
  ASSERT_TRUE(server.wait_until_listening());
  TestClient client;
  ASSERT_TRUE(client.connected());
  // The connection's record is made without the random source: the task starts and the hello,
  // signed with the generator seeded at start-up, is answered.
  const auto hello = client.hello(testing_support::random_nonce());
  ASSERT_TRUE(hello);
  MessageRecipe recipe;
  EXPECT_FALSE(client.exchange(*hello->public_key, recipe));
  ASSERT_TRUE(server.wait_for_stderr("the operating-system random source failed\n"));
  const std::string prefix = "[" + client.address() + "] ";
  const std::string expected_out =
      listening + grading_banner + prefix + "connected\n" + prefix + "valid Hello Message\n" + prefix +
      "message 1: valid Encrypted Message\n" + prefix +
      "message 1: symmetric key decrypted with the server's private key\n" + prefix +
      "message 1: decrypted to \"hello\"\n";
  EXPECT_TRUE(server.wait_for_stdout(expected_out));
  EXPECT_EQ(server.stdout_text(), expected_out);
  EXPECT_EQ(server.stderr_text(), "the operating-system random source failed\n");
}

// One worker per processor, each with three descriptors of its own, but only as many as leave three
// quarters of the limit to clients once the server's nine others are counted; at least one.
TEST(InjectedFaults, WorkersFitTheDescriptorLimitOnAMachineOfManyProcessors) {
  const struct {
    rlim_t limit;
    std::size_t workers;
  } cases[] = {
      {1024, 64},  // room for all of them
      {256, 18},   // 9 + 18 * 3 = 63 of 64
      {64, 2},
      {48, 1},
      {24, 1},     // less than the server needs for itself: one all the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    limit_in_child = c.limit;
    ServerProcess server({}, many_processors_under_limit);
    ASSERT_TRUE(server.wait_until_listening()) << server.stderr_text();
    // Every worker is a thread of its own beside the initial one.
    EXPECT_EQ(testing_support::process_entries(server.pid(), "task"), c.workers + 1);
    EXPECT_TRUE(serves_a_full_conversation(server, false));
    EXPECT_EQ(server.stderr_text(), "");
  }
}

constexpr rlim_t low_limit = 48;

TEST(InjectedFaults, OnManyProcessorsUnderALowLimitClientsGetTheDescriptorsUntilTheyRunOut) {
  limit_in_child = low_limit;
  ServerProcess server({"--grade"}, many_processors_under_limit);
  ASSERT_TRUE(server.wait_until_listening()) << server.stderr_text();
  // A conversation first: UndefinedBehaviorSanitizer opens a pipe when it first checks a dynamic
  // type, and without a free descriptor it reports every such first check as a bad object.
  ASSERT_TRUE(serves_a_full_conversation(server, true));
  const std::string accept_error = "Could not accept a connection: Too many open files (os error 24)";
  {
    // Half the limit in clients at once, each answered: a dozen descriptors of the server's own
    // leave the rest to them.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (rlim_t i = 0; i < low_limit / 2; ++i) {
      clients.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(clients.back()->connected());
      ASSERT_TRUE(clients.back()->hello(testing_support::random_nonce())) << "client " << i;
    }
    EXPECT_EQ(server.stderr_text(), "");
    // More clients than the server has descriptors: the rest wait in the listen backlog.
    for (rlim_t i = 0; i < low_limit; ++i) {
      clients.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(server.wait_for_stderr(accept_error + "\n"));
  }
  // Closing them frees the descriptors: the waiting connections are accepted and end, and a new
  // client is served in full.
  EXPECT_TRUE(serves_a_full_conversation(server, true));
  for (const std::string& line : testing_support::lines_starting_with(server.stderr_text(), "")) {
    ASSERT_EQ(line, accept_error);
  }
}

}  // namespace
