// The command line, the start-up lines and the life of a connection that sends nothing, against the
// built binary.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "blocking_connection.hpp"
#include "expected_lines.hpp"
#include "server_process.hpp"
#include "system/unique_fd.hpp"
#include "test_client.hpp"

namespace {

using testing_support::Finished;
using testing_support::ServerProcess;
using testing_support::TestClient;

// Both names are references, and their text is read only inside the test bodies, which run after
// static initialization.
const std::string& usage = testing_support::usage_text;
const std::string& listening = testing_support::listening_line;
using testing_support::grading_banner;

// One run that must end by itself: its arguments, then the exit status and the complete text of
// both streams, compared for equality. The arguments may not be empty, because the test labels
// each case with the first one.
struct CommandLineCase {
  std::vector<std::string> arguments;
  int status;
  std::string out;
  std::string err;
};

TEST(CommandLine, HelpAndUnknownOptionsStopAtOnce) {
  // The first argument alone decides. Help followed by "--grade" or "unknown" still prints the
  // usage with status 0, while "-x" before a valid "--grade" is still refused with status 2.
  // Matching is exact: neither another case, a prefix such as "--gra", nor an attached value
  // passes. An empty argument counts as an unknown option too, so its message has nothing after
  // the colon.
  const CommandLineCase cases[] = {
      {{"-h"}, 0, usage + "\n", ""},
      {{"--help"}, 0, usage + "\n", ""},
      {{"--help", "--grade"}, 0, usage + "\n", ""},
      {{"-h", "unknown"}, 0, usage + "\n", ""},
      {{"--Grade"}, 2, "", "Unknown option: --Grade\n\n" + usage + "\n"},
      {{"--grade=1"}, 2, "", "Unknown option: --grade=1\n\n" + usage + "\n"},
      {{"--gra"}, 2, "", "Unknown option: --gra\n\n" + usage + "\n"},
      {{"-H"}, 2, "", "Unknown option: -H\n\n" + usage + "\n"},
      {{"--HELP"}, 2, "", "Unknown option: --HELP\n\n" + usage + "\n"},
      {{""}, 2, "", "Unknown option: \n\n" + usage + "\n"},
      {{"-x", "--grade"}, 2, "", "Unknown option: -x\n\n" + usage + "\n"},
      {{"grade extra words"}, 2, "", "Unknown option: grade extra words\n\n" + usage + "\n"},
  };
  for (const CommandLineCase& command : cases) {
    SCOPED_TRACE(command.arguments.front());
    const Finished finished = testing_support::run_to_exit(command.arguments);
    EXPECT_EQ(finished.status, command.status);
    EXPECT_EQ(finished.out, command.out);
    EXPECT_EQ(finished.err, command.err);
  }
}

// In the third case "--help" and "x" come after "--grade" and change nothing: the server starts in
// grading mode instead of printing the usage or an error.
TEST(StartUp, PrintsTheListeningLineAndInGradingModeTheBanner) {
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{}, listening},
      {{"--grade"}, listening + grading_banner},
      {{"--grade", "--help", "x"}, listening + grading_banner},
  };
  for (const auto& start : cases) {
    // The argument counts 0, 1 and 3 tell the cases apart.
    SCOPED_TRACE(start.arguments.size());
    ServerProcess server(start.arguments);
    ASSERT_TRUE(server.wait_until_listening());
    // The server is ready: a connection succeeds, and nothing more has been printed.
    TestClient client;
    ASSERT_TRUE(client.connected());
    client.close();
    if (start.arguments.empty()) {
      // Nothing is printed for a connection in normal mode, so show that a later one is served.
      EXPECT_TRUE(TestClient().connected());
    } else {
      // The score line ends the wait only once the server has dealt with the departed client, so
      // the check of standard error below also covers that connection.
      ASSERT_TRUE(server.wait_for_stdout("disconnected. Score: 0/100\n"));
    }
    // Only the beginning is compared, because in grading mode the client's own lines follow the
    // banner by now.
    EXPECT_TRUE(server.stdout_text().starts_with(start.out));
    EXPECT_EQ(server.stderr_text(), "");
  }
}

TEST(StartUp, PortInUseEndsWithTheOperatingSystemError) {
  sys::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(holder);
  // Lets the bind below succeed while connections of an earlier server on this port are still in
  // TIME_WAIT.
  const int enable = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
  const sockaddr_in address = client::loopback_endpoint(2222);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Listening matters: Linux lets two sockets that both set SO_REUSEADDR bind the same port as
  // long as neither listens.
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  const Finished finished = testing_support::run_to_exit({"--grade"});
  // The port has to stay held until the server has exited; released earlier, it could be bound and
  // the server would keep running.
  holder.reset();
  EXPECT_EQ(finished.status, 1);
  // Neither the listening line nor the banner appears, even with "--grade", when the port cannot
  // be had.
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err,
            "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n");
}


// The report expected for a client that leaves without sending anything: score 0 and the unchecked
// detail.
std::string zero_report(const std::string& address) {
  return testing_support::report(address, 0, {}, testing_support::unchecked_detail);
}

TEST(Connection, ClosingAtOnceIsASuccess) {
  ServerProcess graded({"--grade"});
  ASSERT_TRUE(graded.wait_until_listening());
  TestClient client;
  ASSERT_TRUE(client.connected());
  const std::string address = client.address();
  client.close();
  const std::string expected = "[" + address + "] connected\n" + zero_report(address);
  ASSERT_TRUE(graded.wait_for_stdout(expected));
  // The wait shows that the lines arrived; this equality shows that nothing else was printed
  // around them.
  EXPECT_EQ(graded.stdout_text(), listening + grading_banner + expected);
  EXPECT_EQ(graded.stderr_text(), "");
}

TEST(Connection, ResetByThePeerIsReportedWithItsError) {
  for (const bool grading : {true, false}) {
    SCOPED_TRACE(grading);
    ServerProcess server(grading ? std::vector<std::string>{"--grade"} : std::vector<std::string>{});
    ASSERT_TRUE(server.wait_until_listening());
    TestClient client;
    ASSERT_TRUE(client.connected());
    const std::string address = client.address();
    if (grading) {
      // Holds the reset back until the server has taken up the connection. Normal mode prints no
      // such line to wait for.
      ASSERT_TRUE(server.wait_for_stdout("[" + address + "] connected\n"));
    }
    client.reset();

    // The call needs its qualifier: the variable's own name is already in scope in its initializer
    // and hides the function.
    const std::string error_line =
        testing_support::error_line(address, "Connection reset by peer (os error 104)");
    ASSERT_TRUE(server.wait_for_stderr(error_line));
    if (grading) {
      // The report goes to a different stream from the error, so it needs a wait of its own. A
      // reset connection is still graded, with zero.
      ASSERT_TRUE(server.wait_for_stdout(zero_report(address)));
    } else {
      // A later client is still served, and nothing at all reaches standard output.
      ASSERT_TRUE(TestClient().connected());
      EXPECT_EQ(server.stdout_text(), listening);
    }
    // The error appears exactly once and alone, in both modes.
    EXPECT_EQ(server.stderr_text(), error_line);
  }
}

}  // namespace
