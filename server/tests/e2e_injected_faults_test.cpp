// Faults that nothing outside the server can cause, injected into the built binary with the
// fault_shim library: a standard error that refuses a write, no entropy at all, an operating-system
// random source that fails once the server runs, and a signature that fails.

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_crypto.hpp"
#include "expected_lines.hpp"
#include "server_process.hpp"
#include "test_client.hpp"

namespace {

using testing_support::MessageRecipe;
using testing_support::ServerProcess;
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

}  // namespace
