// The reference client against the built server in grading mode: for each of its modes, its exit
// status, what it prints, and the score and error line the server gives its connection.

#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "blocking_connection.hpp"
#include "expected_lines.hpp"
#include "server_process.hpp"
#include "system/address.hpp"
#include "system/child_process.hpp"
#include "system/unique_fd.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::error_line;
using testing_support::replaced;
using testing_support::rubric_line;
using testing_support::score_line;
using testing_support::ServerProcess;

using ClientRun = testing_support::Finished;

// Runs CLIENT_BINARY with arguments and input on its standard input, to its end or the deadline
// (then it is killed and the status is -1).
ClientRun run_client(const std::vector<std::string>& arguments, const std::string& input = "",
                     std::chrono::milliseconds deadline = 60s) {
  // A failed start is recorded with ADD_FAILURE because this function returns a value, which rules
  // out the ASSERT macros. The caller then gets a default result.
  auto started = sys::ChildProcess::start({CLIENT_BINARY, arguments, input, nullptr});
  if (!started) {
    ADD_FAILURE() << started.error();
    return {};
  }
  sys::ChildProcess& process = **started;
  // A run that misses the deadline still returns what the client printed until then, which helps
  // to see where it got stuck.
  const std::optional<int> status = process.wait_for_exit(deadline);
  if (!status) ADD_FAILURE() << "the client did not end before the deadline";
  process.stop();
  return {status.value_or(-1), process.text(sys::ChildProcess::Stream::out),
          process.text(sys::ChildProcess::Stream::err)};
}

// The client's own address, from its line "Connected to {server} from {address}".
std::string client_address(const std::string& out) {
  const std::string marker = " from ";
  const auto line = out.find("Connected to ");
  const auto at = out.find(marker, line);
  if (line == std::string::npos || at == std::string::npos) return "";
  const auto end = out.find('\n', at);
  return out.substr(at + marker.size(), end - at - marker.size());
}

// {A} stands for the client's own address, whose port the system picks anew for each run. The
// tests put {A} in place of the real address before they compare.
const std::string connected = "Connected to 127.0.0.1:2222 from {A}\n";
const std::string verified = "Hello answered: the server's signature over our nonce verifies with its public key\n";
const std::string refused =
    "client: the server closed the connection instead of answering message 1: it refused what it was "
    "sent (the server's console tells why, on the line that begins with [{A}])\n";
const std::string aes_key_refused = error_line("{A}", "message 1: " + testing_support::aes_key_refused);

// The text must be passed with its quotes, as the client prints it.
std::string sent(int number, const std::string& shown) {
  return "Message " + std::to_string(number) + ": sent " + shown + "; the reply decrypts to the same text\n";
}

// One run of the client, with everything expected on both sides of the connection. The client's
// output and error text must match in full, while server_line needs to appear only somewhere in
// the server's output.
struct Mode {
  const char* name;
  std::vector<std::string> arguments;
  std::string input;
  int status;
  int score;
  std::string detail;       // what the report's fifth item shows in parentheses
  std::string server_line;  // a progress line the server must print for the client, if any
  std::string server_err;   // everything the server prints on standard error for the client
  std::string out;
  std::string err;
};

// The rows show how far each mistake gets. A key that cannot be unwrapped or has the wrong length
// stops at 40 points, and a bad nonce or tag stops at 60 because the key was already accepted.
// Reusing a key or nonce still gets every reply, so the client exits with 0, but it costs the
// fifth item and leaves 80. Where the server refuses, it does so at message 1, so no "sent" line
// is expected.
std::vector<Mode> modes() {
  const std::string& unchecked = testing_support::unchecked_detail;
  const std::string& reused = testing_support::reused_detail;
  // The longest text that fits in one message; the command line test below shows that 728 bytes
  // are refused.
  const std::string longest(727, 'x');
  return {
      {"correct, texts from the arguments", {"one", "two"}, "", 0, 100, "2 messages",
       "[{A}] message 2: decrypted to \"two\"", "",
       connected + verified + sent(1, "\"one\"") + sent(2, "\"two\"") + "Done: 2 messages, every reply matched\n", ""},
      {"correct, texts from standard input", {"--stdin"}, "alpha\nbeta\ngamma\n", 0, 100, "3 messages",
       "[{A}] message 3: decrypted to \"gamma\"", "",
       connected + verified + sent(1, "\"alpha\"") + sent(2, "\"beta\"") + sent(3, "\"gamma\"") +
           "Done: 3 messages, every reply matched\n",
       ""},
      {"correct, the default two messages", {}, "", 0, 100, "2 messages",
       "[{A}] message 2: decrypted to \"Hello from the reference client, message 2 of 2\"", "",
       connected + verified + sent(1, "\"Hello from the reference client, message 1 of 2\"") +
           sent(2, "\"Hello from the reference client, message 2 of 2\"") + "Done: 2 messages, every reply matched\n",
       ""},
      {"one message", {"--count", "1"}, "", 0, 80, unchecked, "", "",
       connected + verified + sent(1, "\"Hello from the reference client, message 1 of 1\"") +
           "Done: 1 message, every reply matched\n",
       ""},
      {"the longest text", {longest}, "", 0, 80, unchecked, "[{A}] message 1: decrypted to \"" + longest + "\"", "",
       connected + verified + sent(1, "\"" + longest + "\"") + "Done: 1 message, every reply matched\n", ""},
      {"--reuse-key", {"--reuse-key", "one", "two"}, "", 0, 80, reused,
       "[{A}] message 2: REUSED a key from an earlier message", "",
       "On purpose (--reuse-key): every message reuses the AES key of the first one\n" + connected + verified +
           sent(1, "\"one\"") + sent(2, "\"two\"") + "Done: 2 messages, every reply matched\n",
       ""},
      {"--reuse-nonce", {"--reuse-nonce", "one", "two"}, "", 0, 80, reused,
       "[{A}] message 2: REUSED a nonce from an earlier message", "",
       "On purpose (--reuse-nonce): every message reuses the nonce of the first one\n" + connected + verified +
           sent(1, "\"one\"") + sent(2, "\"two\"") + "Done: 2 messages, every reply matched\n",
       ""},
      {"--pkcs1", {"--pkcs1", "one", "two"}, "", 1, 40, unchecked, "[{A}] message 1: valid Encrypted Message",
       aes_key_refused,
       "On purpose (--pkcs1): the AES key is wrapped with RSA PKCS #1 v1.5 padding instead of OAEP\n" + connected +
           verified,
       refused},
      {"--oaep-sha1", {"--oaep-sha1", "one", "two"}, "", 1, 40, unchecked, "[{A}] message 1: valid Encrypted Message",
       aes_key_refused,
       "On purpose (--oaep-sha1): the AES key is wrapped with RSA-OAEP over SHA-1 instead of SHA-256\n" +
           connected + verified,
       refused},
      {"--short-key", {"--short-key", "one", "two"}, "", 1, 40, unchecked, "[{A}] message 1: valid Encrypted Message",
       error_line("{A}", "message 1: the AES key must be 256 bits"),
       "On purpose (--short-key): a 16-byte AES-128 key instead of a 32-byte one\n" + connected + verified, refused},
      {"--long-nonce", {"--long-nonce", "one", "two"}, "", 1, 60, unchecked,
       "[{A}] message 1: symmetric key decrypted with the server's private key",
       error_line("{A}", "message 1: the nonce must be 96 bits"),
       "On purpose (--long-nonce): a 16-byte nonce instead of a 12-byte one\n" + connected + verified, refused},
      {"--tamper-tag", {"--tamper-tag", "one", "two"}, "", 1, 60, unchecked,
       "[{A}] message 1: symmetric key decrypted with the server's private key",
       error_line("{A}", "message 1: could not decrypt the message with the AES key and nonce"),
       "On purpose (--tamper-tag): one bit of each GCM tag is flipped\n" + connected + verified, refused},
  };
}

// All modes run one after another against the same server process, so the server's output keeps
// growing and each pass has to pick out its own part.
TEST(ReferenceClient, EachModeGetsItsScore) {
  ServerProcess server({"--grade"});
  ASSERT_TRUE(server.wait_until_listening());
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    // The lengths before the run mark where this mode's output begins. They must be taken before
    // the client starts, or lines about it could be cut off.
    const std::size_t out_before = server.stdout_text().size();
    const std::size_t err_before = server.stderr_text().size();
    const ClientRun run = run_client(mode.arguments, mode.input);
    const std::string address = client_address(run.out);
    // Stops the test here because every comparison below depends on the address. What the client
    // printed is shown, as it usually tells why the address is missing.
    ASSERT_FALSE(address.empty()) << run.out << run.err;
    EXPECT_EQ(run.status, mode.status);
    EXPECT_EQ(replaced(run.out, address, "{A}"), mode.out);
    EXPECT_EQ(replaced(run.err, address, "{A}"), mode.err);

    // The client can exit before the server has printed its report, so the output is read only
    // after the report for this address has arrived.
    ASSERT_TRUE(server.wait_for_report(address));
    if (!mode.server_err.empty()) {
      // Standard error is a separate stream, so the report on standard output does not show that
      // the error line has arrived as well.
      EXPECT_TRUE(server.wait_for_stderr(replaced(mode.server_err, "{A}", address), 10s));
    }
    // Here the address is replaced together with its brackets, the form in which the server starts
    // its lines about a client.
    const std::string out = replaced(server.stdout_text().substr(out_before), "[" + address + "]", "[{A}]");
    const std::string err = replaced(server.stderr_text().substr(err_before), "[" + address + "]", "[{A}]");
    EXPECT_NE(out.find(score_line("{A}", mode.score)), std::string::npos) << out;
    // In these modes the fifth item passes exactly when the score is 100: the runs with 80 points
    // lack only that item, and the lower ones fail it too.
    EXPECT_NE(out.find(rubric_line(5, mode.score == 100, mode.detail)), std::string::npos) << out;
    if (!mode.server_line.empty()) {
      EXPECT_NE(out.find(mode.server_line + "\n"), std::string::npos) << out;
    }
    // An exact comparison, so in modes without an expected error any line on the server's standard
    // error fails the test.
    EXPECT_EQ(err, mode.server_err);
  }
}

// An address on which nothing listens: 127.0.0.1 and a port the system just gave out and took back.
sockaddr_in unused_endpoint() {
  // Closed on return, which gives the port back. The socket is bound but never listens, and the
  // caller connects only after it is gone.
  const sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the system choose, and getsockname then writes the chosen port into the same
  // structure.
  sockaddr_in address = client::loopback_endpoint(0);
  socklen_t length = sizeof address;
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

TEST(ReferenceClient, SaysSoWhenNothingListens) {
  const std::string address = sys::render_address(unused_endpoint());
  const ClientRun run = run_client({"--address", address});
  EXPECT_EQ(run.status, 1);
  // The "Connected to" line is printed only once a connection exists, so a refused connection
  // leaves standard output empty.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "client: could not connect to " + address + ": Connection refused. Is the server running?\n");
}

// A listener on a port of its own that answers one hello with the answer the real server gave to
// another nonce, carrying the client's nonce instead: the signature is then over the wrong nonce.
TEST(ReferenceClient, RefusesAServerWhoseSignatureDoesNotVerify) {
  // Needed only to obtain one correctly signed answer; the client under test never connects to
  // this server.
  ServerProcess server({});
  ASSERT_TRUE(server.wait_until_listening());
  testing_support::TestClient genuine;
  const auto genuine_answer = genuine.hello(testing_support::random_nonce());
  ASSERT_TRUE(genuine_answer);

  sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = client::loopback_endpoint(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the client does, so its connection waits in the queue even if the
  // thread has not reached accept yet.
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  // This value stays if the thread gives up before it has sent its answer, so the final comparison
  // with an empty string fails instead of passing by accident.
  std::string after_answer = "not read";
  std::thread impostor([&] {
    // Waits at most 60 seconds for a connection, so the join below cannot hang if the client never
    // connects. The receive timeout set further down does the same for a client that connects and
    // then stays silent.
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) return;
    const sys::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int fd = accepted.get();
    const timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    std::optional<protocol::HelloMessage> hello;
    char buffer[4096];
    // The hello may arrive in several pieces, so all bytes so far are decoded again after each
    // read until they form a complete message. The loop also ends when the client closes or the
    // timeout expires.
    for (ssize_t n; !hello && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
      if (auto decoded = protocol::decode_hello(testing_support::as_bytes(received))) hello = *decoded;
    }
    if (hello) {
      protocol::HelloMessage answer = genuine_answer->message;
      // Only the nonce is exchanged. The key and signature stay genuine, so the answer looks right
      // in everything except what was signed.
      answer.nonce = hello->nonce;
      const std::string rendered = protocol::render_hello(answer);
      ::send(fd, rendered.data(), rendered.size(), MSG_NOSIGNAL);
      // A result of 0 means that the client closed the connection. Bytes that arrive instead are
      // kept, so the check at the end fails and shows them.
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      after_answer = n == 0 ? "" : std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
  });
  const std::string impostor_address = sys::render_address(address);
  const ClientRun run = run_client({"--address", impostor_address});
  // The thread writes after_answer through a reference, so it must be joined before that string is
  // read and before the locals it uses go away.
  impostor.join();
  listener.reset();

  EXPECT_EQ(run.status, 1);
  // The exact match also shows that the line about a verified signature was not printed.
  EXPECT_EQ(replaced(run.out, client_address(run.out), "{A}"), "Connected to " + impostor_address + " from {A}\n");
  EXPECT_EQ(run.err,
            "client: the server's signature over our nonce does not verify with the public key it sent: "
            "it may not be the server it claims to be, so nothing is sent to it\n");
  EXPECT_EQ(after_answer, "") << "the client must close without sending a message";
}

TEST(ReferenceClient, RefusesAWrongCommandLineBeforeConnecting) {
  // Expected only after mistakes in the options themselves. The last two cases have well-formed
  // options with an unusable value, and their messages end without the hint.
  const std::string hint = "\nRun client --help to see the options.\n";
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "client: unknown option --bogus" + hint},
      {{"--count"}, "client: --count needs a value" + hint},
      {{"--count", "two"}, "client: --count takes a number of messages, not \"two\"" + hint},
      {{"--count", "3", "text"}, "client: give texts, --stdin or --count, only one of them" + hint},
      {{"--address", "localhost:2222"},
       "client: the address must be an IPv4 address and a port, like 127.0.0.1:2222, not \"localhost:2222\"\n"},
      {{std::string(728, 'x')}, "client: text 1 is 728 bytes long; at most 727 bytes fit in one message\n"},
  };
  for (const auto& command : cases) {
    SCOPED_TRACE(command.arguments.front());
    const ClientRun run = run_client(command.arguments);
    // Status 2 marks a wrong command line, as opposed to 1 for a run that failed. The empty output
    // shows that no connection was made.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, command.err);
  }
  // Asking for help is not an error, so the usage text goes to standard output with status 0. Only
  // its first line is fixed here, which lets the list of options change freely.
  const ClientRun help = run_client({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: client [options] [text...]\n")) << help.out;
}

}  // namespace
