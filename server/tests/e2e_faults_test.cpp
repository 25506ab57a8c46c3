// Faults against the built binary: clients that reset or vanish at any point, a console that
// cannot be written, and a flood of bytes. Each ends at most the connection or the task it touches,
// and the server goes on serving, but for a console line of start-up or of the accept loop that
// cannot be written, which ends the server at once with status 101.

#include <algorithm>
#include <array>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_crypto.hpp"
#include "expected_lines.hpp"
#include "server_process.hpp"
#include "system/pipe.hpp"
#include "system/unique_fd.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::as_bytes;
using testing_support::MessageRecipe;
using testing_support::ServerProcess;
using testing_support::serves_a_full_conversation;
using testing_support::TestClient;

const std::string& listening = testing_support::listening_line;
using testing_support::error_line;
using testing_support::grading_banner;
using testing_support::score_line;
const std::string reset_error = "Connection reset by peer (os error 104)";
const std::string stdout_abort = "failed printing to stdout: Broken pipe (os error 32)\n";

// The lines of the server's standard error about a client whose report has been printed, each
// with its line feed. The error line of a later client, printed after them, shows that they have
// all been collected.
std::vector<std::string> error_lines_of(ServerProcess& server, const std::string& address) {
  TestClient later;
  EXPECT_TRUE(later.connected() && later.send("x"));
  EXPECT_TRUE(server.wait_for_stderr("[" + later.address() + "] "));
  std::vector<std::string> lines = testing_support::lines_starting_with(server.stderr_text(), "[" + address + "] ");
  for (std::string& line : lines) line += "\n";
  return lines;
}

// The client's next request: a hello, or after its hello a correct encrypted message; empty when
// the hello gets no answer.
std::string next_request(TestClient& client, bool after_hello) {
  if (!after_hello) return protocol::render_hello({{}, "", testing_support::random_nonce()});
  const auto hello = client.hello(testing_support::random_nonce());
  if (!hello) return {};
  MessageRecipe recipe;
  return testing_support::encrypted_message(*hello->public_key, recipe);
}

TEST(Faults, AResetInTheMiddleOfAMessageEndsOnlyThatConnection) {
  ServerProcess server({"--grade"});
  ASSERT_TRUE(server.wait_until_listening());
  for (const bool after_hello : {false, true}) {
    SCOPED_TRACE(after_hello ? "encrypted message" : "hello");
    TestClient client;
    ASSERT_TRUE(client.connected());
    const std::string address = client.address();
    const std::string message = next_request(client, after_hello);
    ASSERT_FALSE(message.empty());
    const std::string half = message.substr(0, message.size() / 2);
    ASSERT_TRUE(client.send(half));
    client.reset();

    ASSERT_TRUE(server.wait_for_stdout(score_line(address, after_hello ? 20 : 0)));
    // The server reads the half message, or meets the reset first if it arrives before the read.
    const std::string read_half =
        after_hello ? "message 1: invalid encrypted message: " +
                          protocol::decode_encrypted(as_bytes(half)).error().display()
                    : "invalid hello message: " + protocol::decode_hello(as_bytes(half)).error().display();
    const auto errors = error_lines_of(server, address);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0] == error_line(address, read_half) || errors[0] == error_line(address, reset_error))
        << errors[0];
  }
  EXPECT_TRUE(serves_a_full_conversation(server, true));
}

TEST(Faults, AClientThatLeavesRightAfterItsRequestHasItHandledAndTheServerGoesOn) {
  ServerProcess server({"--grade"});
  ASSERT_TRUE(server.wait_until_listening());
  for (const bool reset : {true, false}) {
    for (const bool after_hello : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "close") + (after_hello ? " after a message" : " after a hello"));
      TestClient client;
      ASSERT_TRUE(client.connected());
      const std::string address = client.address();
      ASSERT_TRUE(server.wait_for_stdout("[" + address + "] connected\n"));
      const std::string request = next_request(client, after_hello);
      ASSERT_FALSE(request.empty());
      ASSERT_TRUE(client.send(request));
      reset ? client.reset() : client.close();

      // The request arrived before the client left, and is read and handled in full. A reset is
      // there by the time the answer is written (the signature or the key unwrapping takes far
      // longer than the reset's way over the loopback), so writing the answer fails; were the
      // answer out first, the next read would fail with the same error. After an orderly close
      // the answer goes out and the client's system answers it with a reset, which the next read
      // meets or not, depending on whether it comes before the end of the stream is read.
      ASSERT_TRUE(server.wait_for_stdout(score_line(address, after_hello ? 80 : 20)));
      const std::string handled = after_hello ? "[" + address + "] message 1: decrypted to \"hello\""
                                              : "[" + address + "] valid Hello Message";
      const auto progress = testing_support::lines_starting_with(server.stdout_text(), "[" + address + "] ");
      EXPECT_NE(std::find(progress.begin(), progress.end(), handled), progress.end());
      const auto errors = error_lines_of(server, address);
      const std::vector<std::string> reset_seen{error_line(address, reset_error)};
      if (reset) {
        EXPECT_EQ(errors, reset_seen);
      } else {
        EXPECT_TRUE(errors.empty() || errors == reset_seen) << errors.front();
      }
    }
  }
  EXPECT_TRUE(serves_a_full_conversation(server, true));
}

// What a started server gets in place of its standard streams (the descriptor at a stream's number,
// where one is open), and the limit on its open descriptors (0: the test's own).
std::array<sys::UniqueFd, 3> replacements;
rlim_t child_descriptor_limit = 0;
void set_up_child() {
  for (int stream = 0; stream < 3; ++stream) {
    if (replacements[stream]) ::dup2(replacements[stream].get(), stream);
  }
  // Whatever the test itself inherited (from CTest, a shell) stays out of the server, whose
  // descriptors are then its own alone, as a limit of a few counts them.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  const rlimit limit{child_descriptor_limit, child_descriptor_limit};
  if (child_descriptor_limit != 0) ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Once the server has started, the test's copies go: a pipe's read end then meets its end when
// the server's copy closes.
void forget_set_up() {
  for (sys::UniqueFd& replacement : replacements) replacement.reset();
  child_descriptor_limit = 0;
}

// A pipe for set_up_child to put in place of stream; gives the read end.
sys::UniqueFd prepare_replacement(int stream) {
  auto pipe = sys::make_pipe();
  if (!pipe) return sys::UniqueFd();
  replacements[stream] = std::move(pipe->write);
  return std::move(pipe->read);
}

// Reads from fd until the text read holds expected; false at the deadline or the end.
bool read_until(int fd, const std::string& expected, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string text;
  while (text.find(expected) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(Faults, AStandardOutputThatCannotBeWrittenAtStartUpEndsWithStatus101) {
  const std::vector<std::vector<std::string>> cases = {{}, {"--grade"}, {"--help"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.empty() ? "no argument" : arguments.front());
    sys::UniqueFd read_end = prepare_replacement(STDOUT_FILENO);
    ASSERT_TRUE(read_end);
    read_end.reset();
    ServerProcess server(arguments, set_up_child);
    forget_set_up();
    EXPECT_EQ(server.wait_for_exit(), 101);
    EXPECT_EQ(server.stderr_text(), "failed printing to stdout: Broken pipe (os error 32)\n");
  }
}

TEST(Faults, AClosedStandardOutputIsReplacedByTheNullDevice) {
  ServerProcess server({"--grade"}, [] { ::close(STDOUT_FILENO); });
  // Nothing shows that the server listens: connecting until it does is the only sign.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    if (TestClient().connected()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(serves_a_full_conversation(server, false));
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(Faults, AStandardOutputBrokenWhileServingAbortsEachPrintingTaskAndTheServerGoesOn) {
  sys::UniqueFd read_end = prepare_replacement(STDOUT_FILENO);
  ASSERT_TRUE(read_end);
  ServerProcess server({"--grade"}, set_up_child);
  forget_set_up();
  ASSERT_TRUE(read_until(read_end.get(), listening + grading_banner, 60s));
  read_end.reset();

  // Each task fails at its first line, "connected", and closes the client's socket; the accept
  // loop goes on to the next client.
  for (int client_number = 1; client_number <= 2; ++client_number) {
    SCOPED_TRACE(client_number);
    TestClient client;
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.wait_closed());
    std::string expected;
    for (int i = 0; i < client_number; ++i) expected += stdout_abort;
    EXPECT_TRUE(server.wait_for_stderr(expected));
    EXPECT_EQ(server.stderr_text(), expected);
  }
}

TEST(Faults, AStandardErrorBrokenWhileServingAbortsTheFailingTaskOnly) {
  sys::UniqueFd read_end = prepare_replacement(STDERR_FILENO);
  ASSERT_TRUE(read_end);
  ServerProcess server({}, set_up_child);
  forget_set_up();
  read_end.reset();
  ASSERT_TRUE(server.wait_until_listening());

  // Its error line cannot be written, nor the message of its abort; its socket is closed.
  TestClient failing;
  ASSERT_TRUE(failing.connected());
  ASSERT_TRUE(failing.send("not a hello"));
  EXPECT_TRUE(failing.wait_closed());
  EXPECT_TRUE(serves_a_full_conversation(server, false));
  EXPECT_EQ(server.stdout_text(), listening);
}

// fill_pipe fills the pipe of read_end through an open description of its own that does not wait,
// so that a write through the server's description waits until the pipe is read.
bool fill_pipe(int read_end) {
  const sys::UniqueFd filler(
      ::open(("/proc/self/fd/" + std::to_string(read_end)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!filler) return false;
  const std::string page(4096, 'x');
  // Whole pages, then single bytes for whatever room is left.
  for (const std::size_t size : {page.size(), std::size_t{1}}) {
    while (::write(filler.get(), page.data(), size) > 0) {
    }
    if (errno != EAGAIN) return false;
  }
  return true;
}

// a_thread_writes_to_stdout: whether a thread of process pid is in a write to its standard output.
bool a_thread_writes_to_stdout(pid_t pid) {
  std::error_code unreadable;
  std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", unreadable);
  for (; !unreadable && task != std::filesystem::directory_iterator(); task.increment(unreadable)) {
    // The call's number and its arguments while the thread waits in it; "running" otherwise.
    std::ifstream call(task->path() / "syscall");
    long number = -1;
    std::string descriptor;
    if (call >> number >> descriptor && number == SYS_write && descriptor == "0x1") return true;
  }
  return false;
}

TEST(Faults, AnAcceptFailureThatCannotBePrintedEndsWithStatus101ThoughAWorkerWaitsOnStandardOutput) {
  struct Case {
    const char* name;
    rlim_t descriptor_limit;
    bool full_device;  // standard error is /dev/full, else a pipe without a reader
  };
  const std::vector<Case> cases = {
      {"16 descriptors, standard error a pipe without a reader", 16, false},
      {"64 descriptors, standard error /dev/full", 64, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    sys::UniqueFd standard_output = prepare_replacement(STDOUT_FILENO);
    ASSERT_TRUE(standard_output);
    if (row.full_device) {
      replacements[STDERR_FILENO] = sys::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    } else {
      prepare_replacement(STDERR_FILENO).reset();
    }
    ASSERT_TRUE(replacements[STDERR_FILENO]);
    child_descriptor_limit = row.descriptor_limit;
    ServerProcess server({"--grade"}, set_up_child);
    forget_set_up();
    ASSERT_TRUE(read_until(standard_output.get(), listening + grading_banner, 60s));
    ASSERT_TRUE(fill_pipe(standard_output.get()));

    // The worker that takes this client waits in writing its "connected" line, for as long as the
    // test reads nothing.
    TestClient waiting;
    ASSERT_TRUE(waiting.connected());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!a_thread_writes_to_stdout(server.pid())) {
      ASSERT_FALSE(server.wait_for_exit(10ms)) << "the server ended before a worker waited";
      ASSERT_LT(std::chrono::steady_clock::now(), until);
    }

    // The workers take no more connections, so each new one keeps a descriptor of the server's
    // until accepting fails for want of one, and the line that says so cannot be written.
    std::deque<TestClient> flood;
    std::optional<int> status;
    while (!(status = server.wait_for_exit(10ms)) && std::chrono::steady_clock::now() < until) flood.emplace_back();
    EXPECT_EQ(status, 101);
  }
}

enum class DropPoint {
  at_once,
  in_the_hello,
  before_the_hello_answer,
  after_the_hello_answer,
  in_a_message,
  before_the_reply,
  after_the_reply,
};
constexpr int drop_point_count = 7;

// One client that leaves at point, with a reset or an orderly close.
void drop_at(DropPoint point, bool reset) {
  TestClient client;
  ASSERT_TRUE(client.connected());
  const std::string hello = protocol::render_hello({{}, "", testing_support::random_nonce()});
  const auto leave = [&] { reset ? client.reset() : client.close(); };
  switch (point) {
    case DropPoint::at_once: return leave();
    case DropPoint::in_the_hello:
      client.send(hello.substr(0, hello.size() / 2));
      return leave();
    case DropPoint::before_the_hello_answer:
      client.send(hello);
      return leave();
    default: break;
  }
  const auto answer = client.hello(testing_support::random_nonce());
  ASSERT_TRUE(answer);
  MessageRecipe recipe;
  const std::string message = testing_support::encrypted_message(*answer->public_key, recipe);
  switch (point) {
    case DropPoint::in_a_message: client.send(message.substr(0, message.size() / 3)); break;
    case DropPoint::before_the_reply: client.send(message); break;
    case DropPoint::after_the_reply: {
      MessageRecipe another;
      ASSERT_TRUE(client.exchange(*answer->public_key, another));
      break;
    }
    default: break;
  }
  leave();
}

TEST(Faults, AThousandConnectionsDroppedAnywhereLeaveNoDescriptorBehind) {
  ServerProcess server({"--grade"});
  ASSERT_TRUE(server.wait_until_listening());
  // The first conversation makes whatever the runtime creates once.
  ASSERT_TRUE(serves_a_full_conversation(server, true));
  const std::size_t descriptors = testing_support::process_entries(server.pid(), "fd");

  constexpr int thread_count = 4;
  constexpr int drops_per_thread = 250;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([t] {
        std::mt19937 random(static_cast<std::mt19937::result_type>(2222 + t));
        for (int i = 0; i < drops_per_thread; ++i) {
          const auto point = static_cast<DropPoint>(random() % drop_point_count);
          drop_at(point, random() % 2 == 0);
        }
      });
    }
  }
  ASSERT_TRUE(server.wait_for_reports(1 + thread_count * drops_per_thread, 120s));
  EXPECT_EQ(testing_support::process_entries(server.pid(), "fd"), descriptors);
  for (const std::string& line : testing_support::lines_starting_with(server.stderr_text(), "")) {
    ASSERT_TRUE(line.starts_with("[") && line.ends_with("; closing the connection")) << line;
  }

  EXPECT_TRUE(serves_a_full_conversation(server, true));
  EXPECT_EQ(testing_support::process_entries(server.pid(), "fd"), descriptors);
}

TEST(Faults, ThreeMegabytesOfRandomBytesEndOnlyThatConnection) {
  ServerProcess server({"--grade"});
  ASSERT_TRUE(server.wait_until_listening());
  std::mt19937 random(3);
  std::string flood(3 << 20, '\0');
  for (char& byte : flood) byte = static_cast<char>(random());
  // A first byte that cannot begin a JSON value fixes the failure, wherever the first read ends.
  flood[0] = '\x01';

  for (const bool after_hello : {false, true}) {
    SCOPED_TRACE(after_hello ? "encrypted message" : "hello");
    TestClient client;
    ASSERT_TRUE(client.connected());
    const std::string address = client.address();
    if (after_hello) {
      ASSERT_TRUE(client.hello(testing_support::random_nonce()));
    }
    // The server may stop reading before all is sent: the send's own result does not matter. Each
    // write is bounded in time, so a server that stops reading without closing fails the test.
    client.send(flood);
    EXPECT_TRUE(client.wait_dropped());

    ASSERT_TRUE(server.wait_for_stdout(score_line(address, after_hello ? 20 : 0)));
    const std::string failure = after_hello ? "message 1: invalid encrypted message: " : "invalid hello message: ";
    EXPECT_EQ(error_lines_of(server, address),
              std::vector{error_line(address, failure + "expected value at line 1 column 1")});
  }
  EXPECT_TRUE(serves_a_full_conversation(server, true));
}

}  // namespace
