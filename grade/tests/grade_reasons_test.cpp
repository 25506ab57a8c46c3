/*
 * Checks the texts that tell a student why points were lost: one reason for the whole submission,
 * one for each rubric item, and the hints that go with them. Each test builds a result by hand,
 * with no server or client running, by putting connections together and then scoring them with the
 * way the client ended. The texts are compared word for word in nearly all cases, so a changed
 * wording has to be changed here too.
 */
#include "gradebook/reasons.hpp"

#include <gtest/gtest.h>

namespace {

// A connection as the server's console gives it: its events (without the address), its error,
// the rubric's passed items and its decrypted messages.
grade::Connection connection(std::vector<std::string> events, std::size_t passed, std::uint64_t messages,
                             std::optional<std::string> error = std::nullopt) {
  // The items passed are a plain count, given apart from the events, so a row can pair the same
  // events with another score; nothing here checks that the two agree.
  grade::Connection made;
  made.address = "127.0.0.1:1";
  // The expected reasons hold the event without this bracketed address, so the code under test has
  // to strip it.
  for (const std::string& event : events) made.lines.push_back("[127.0.0.1:1] " + event);
  made.error = std::move(error);
  made.score = static_cast<int>(passed * 20);
  // Items pass in rubric order: passed = 2 gives two passed items, then failed ones, and a score
  // of 40.
  for (std::size_t i = 0; i < grade::rubric_size; ++i) made.items.push_back({i < passed, "item"});
  made.messages = messages;
  return made;
}

// A graded client's result: how it ended, its standard error, its connections, scored.
grade::SubmissionResult result_of(std::vector<grade::Connection> connections, sys::ExitStatus exit, bool timed_out,
                                  std::string_view err = "") {
  grade::SubmissionResult result;
  // Set for rows without connections too: they stand for a client that ran and did not connect,
  // not for one that was not run.
  result.client.started = true;
  result.client.exit = exit;
  result.client.timed_out = timed_out;
  result.client.err.add(err);
  result.connections = std::move(connections);
  // Scoring comes last, since it needs the connections in place.
  grade::score_submission(result, grade::ScoreRule::best);
  return result;
}

const std::vector<std::string> after_hello = {"connected", "valid Hello Message"};
// The last event is the reuse that costs the fifth item; the full-score test uses the same events
// with five items passed.
const std::vector<std::string> two_messages = {
    "connected", "valid Hello Message", "message 1: valid Encrypted Message", "message 1: decrypted to \"a\"",
    "message 2: valid Encrypted Message", "message 2: decrypted to \"b\"", "message 2: REUSED a nonce from an earlier message"};

struct Case {
  std::string_view what;
  std::vector<grade::Connection> connections;
  // Exit status first, signal second: {1, {}} is an exit with status 1, {{}, 11} an end by signal
  // 11, SIGSEGV.
  sys::ExitStatus exit;
  bool timed_out;
  std::string err;
  std::string reason;
  // Empty for an item that needs no reason. The first failed item carries the reason itself, and
  // those after it carry "not reached: " and the same reason.
  std::array<std::string, grade::rubric_size> items;  // of the last connection
};

// The order of precedence is what the rows pin down. An error from the server wins over the exit
// status, as in the first row, where the client also exited with 1. A time limit wins over a
// connection reset, because the kill causes that reset. With neither, the client's end is told
// together with how far it came: "after message 1" when a message was decrypted, "after the hello
// answer" when none was.
TEST(Reasons, FromWhatTheServerSaidElseFromWhatTheClientDid) {
  const std::string key_error = "message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error";
  // Two rows share one connection with a single message and differ in the exit alone: status 0
  // gives "sent only one message", signal 11 gives the crash. From standard error the last line
  // that is not blank is taken, so the traceback ending in two line feeds still gives its
  // SyntaxError line.
  const Case cases[] = {
      {"the server's error line", {connection(after_hello, 2, 0, key_error)}, {1, {}}, false, "",
       key_error, {"", "", key_error, "not reached: " + key_error, "not reached: " + key_error}},
      {"a reuse, for the fifth item", {connection(two_messages, 4, 2)}, {0, {}}, false, "",
       "message 2: REUSED a nonce from an earlier message", {"", "", "", "", "message 2: REUSED a nonce from an earlier message"}},
      {"one message only", {connection({"connected", "valid Hello Message", "message 1: decrypted to \"a\""}, 4, 1)},
       {0, {}}, false, "", "sent only one message", {"", "", "", "", "sent only one message"}},
      {"a crash after one message", {connection({"connected", "valid Hello Message", "message 1: decrypted to \"a\""}, 4, 1)},
       {{}, 11}, false, "", "killed by SIGSEGV after message 1", {"", "", "", "", "killed by SIGSEGV after message 1"}},
      {"a crash after the hello", {connection(after_hello, 1, 0)}, {{}, 11}, false, "",
       "killed by SIGSEGV after the hello answer",
       {"", "killed by SIGSEGV after the hello answer", "not reached: killed by SIGSEGV after the hello answer",
        "not reached: killed by SIGSEGV after the hello answer", "not reached: killed by SIGSEGV after the hello answer"}},
      {"a failed exit after the hello, its last error line", {connection(after_hello, 1, 0)}, {1, {}}, false,
       "panic: index out of range\n", "exited with status 1 after the hello answer: panic: index out of range",
       {"", "exited with status 1 after the hello answer: panic: index out of range",
        "not reached: exited with status 1 after the hello answer: panic: index out of range",
        "not reached: exited with status 1 after the hello answer: panic: index out of range",
        "not reached: exited with status 1 after the hello answer: panic: index out of range"}},
      {"a hang after the hello, ended by its time limit (the reset is the kill's)",
       {connection(after_hello, 1, 0, "Connection reset by peer (os error 104)")}, {{}, 9}, true, "",
       "timed out after the hello answer",
       {"", "timed out after the hello answer", "not reached: timed out after the hello answer",
        "not reached: timed out after the hello answer", "not reached: timed out after the hello answer"}},
      {"a hang after a message", {connection({"connected", "valid Hello Message", "message 1: decrypted to \"a\""}, 4, 1)},
       {{}, 9}, true, "", "timed out after message 1", {"", "", "", "", "timed out after message 1"}},
      {"a close after the hello", {connection(after_hello, 1, 0)}, {0, {}}, false, "",
       "closed the connection after the hello answer",
       {"", "closed the connection after the hello answer", "not reached: closed the connection after the hello answer",
        "not reached: closed the connection after the hello answer", "not reached: closed the connection after the hello answer"}},
      {"never connected: a traceback's last line", {}, {1, {}}, false,
       "Traceback (most recent call last):\n  File \"client.py\", line 3\nSyntaxError: expected ':'\n\n",
       "never connected; exited with status 1: SyntaxError: expected ':'", {}},
      {"never connected: killed", {}, {{}, 6}, false, "", "never connected; killed by SIGABRT", {}},
      {"never connected: hung", {}, {{}, 9}, true, "", "timed out without connecting", {}},
      {"never connected: exited 0, nothing said", {}, {0, {}}, false, "", "never connected", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    const grade::SubmissionResult result = result_of(row.connections, row.exit, row.timed_out, row.err);
    EXPECT_EQ(grade::submission_reason(result), row.reason);
    // The rows that never connected have no last connection to ask about, and back() on an empty
    // vector is undefined.
    if (!result.connections.empty()) {
      EXPECT_EQ(grade::item_reasons(result, result.connections.back()), row.items);
    }
  }
}

TEST(Reasons, NoneAtFullScoreAndTheCauseWhenNotRun) {
  grade::SubmissionResult full;
  full.client.started = true;
  // Five items passed make 100 points, so the reason is empty even though the events still hold
  // the reused nonce.
  full.connections = {connection(two_messages, 5, 2)};
  grade::score_submission(full, grade::ScoreRule::best);
  EXPECT_EQ(grade::submission_reason(full), "");
  grade::SubmissionResult not_run;
  // This result is neither started nor scored; its reason comes from the stored cause, with "not
  // run: " in front.
  not_run.not_run = "the sandbox could not be made: Can't mount tmpfs";
  EXPECT_EQ(grade::submission_reason(not_run), "not run: the sandbox could not be made: Can't mount tmpfs");
}

}  // namespace

namespace {

TEST(Reasons, TheLikelyCauseWhereTheConnectionTellsCausesApart) {
  const std::string key_error = "message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error";
  const std::string tag_error = "message 2: could not decrypt the message with the AES key and nonce";
  struct Likely {
    std::string_view what;
    grade::Connection connection;
    sys::ExitStatus exit;
    bool timed_out;
    // Just the start of the hint is compared, so the advice after it can be reworded freely.
    std::string_view starts;  // empty: nothing singled out
  };
  // The same error gives different hints depending on what went right before it. A key error is
  // put down to the OAEP hash once the hello has passed, and to nothing without it. A tag error on
  // message 2, after one good message, points to another key or nonce; on message 1 it points to
  // the missing tag.
  const Likely cases[] = {
      {"key, hello right", connection(after_hello, 2, 0, key_error), {1, {}}, false, "the OAEP hash or its MGF1 hash is SHA-1"},
      {"key, no hello", connection({"connected"}, 0, 0, key_error), {1, {}}, false, ""},
      {"tag, earlier messages right", connection(after_hello, 4, 1, tag_error), {1, {}}, false,
       "this message was encrypted with another key or nonce"},
      {"tag, first message", connection(after_hello, 3, 0, "message 1: could not decrypt the message with the AES key and nonce"),
       {1, {}}, false, "the 16-byte tag is missing"},
      {"reset by a crash", connection(after_hello, 1, 0, "Connection reset by peer (os error 104)"), {{}, 11}, false,
       "your client was killed by SIGSEGV"},
      {"a plain error", connection(after_hello, 2, 0, "message 1: the nonce must be 96 bits"), {1, {}}, false, ""},
  };
  for (const Likely& row : cases) {
    SCOPED_TRACE(row.what);
    const grade::SubmissionResult result = result_of({row.connection}, row.exit, row.timed_out);
    const std::string likely = grade::likely_cause(result, result.connections.back());
    // Every string starts with the empty string, so the rows that expect no hint need a comparison
    // of their own to be able to fail.
    if (row.starts.empty()) {
      EXPECT_EQ(likely, "");
    } else {
      EXPECT_TRUE(likely.starts_with(row.starts)) << likely;
    }
  }
}

// A hang's hint names the limit and what a client that waits forever does wrong, never the fix
// for a reset (the reset is grade's kill).
TEST(Reasons, AHangsHintNamesTheTimeLimit) {
  // Both ways a hang can look, with the reset that the kill leaves and without it, have to give
  // the same hint.
  for (const std::optional<std::string>& error : {std::optional<std::string>("Connection reset by peer (os error 104)"),
                                                  std::optional<std::string>()}) {
    grade::SubmissionResult result = result_of({connection(after_hello, 1, 0, error)}, {{}, 9}, true);
    // result_of sets no limit, so it is set here; the hint prints it as "5 s".
    result.client.time_limit_seconds = 5;
    EXPECT_EQ(grade::hang_hint(result, result.connections.back()),
              "your client was still waiting after the hello answer when its time limit of 5 s ran out (a reset "
              "connection is grade ending it). A client that waits forever usually reads until the connection closes or "
              "until a line feed, but the server sends each answer as one JSON message with no line feed and leaves the "
              "connection open; or it waits for the answer to a message it never finished sending (cut in pieces, or "
              "left in a buffer it never flushed). Fix: take each answer from one read, as section 5 (\"How messages "
              "travel: one read is one message\") of the guide says, and send each message whole, in one write, flushed.");
    // A killed client with a reset connection would otherwise match the crash hint, which would
    // blame the signal instead of the wait.
    EXPECT_EQ(grade::likely_cause(result, result.connections.back()), "");
  }
  // The same connection from a client that exited by itself gets no hint about hanging.
  const grade::SubmissionResult ended = result_of({connection(after_hello, 1, 0)}, {0, {}}, false);
  EXPECT_EQ(grade::hang_hint(ended, ended.connections.back()), "");
}

}  // namespace
