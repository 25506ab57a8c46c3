/*
 * Puts into words why a submission lost points, from the lines, message count and error of a
 * connection and from the way the client ended. submission_reason picks one line for the whole
 * submission, item_reasons gives a text for each failed rubric item, and hang_hint and
 * likely_cause add advice on a timeout or a known error. They share why_it_stopped and
 * cut_by_timeout, which settle whether the client, the error or the time limit ended the
 * conversation. A connection passed in must be an element of result.connections itself, since it
 * is recognised by its address.
 */
#include "gradebook/reasons.hpp"
#include "system/signal_name.hpp"
#include "text/text.hpp"

#include "gradebook/hints.hpp"

#include <algorithm>

namespace grade {
namespace {

// Counted from 0, so the fifth item. item_reasons explains it by the REUSED line where there is
// one, and not by where the conversation stopped.
constexpr std::size_t reuse_item = 4;

// A connection's line without its "[address] ".
std::string_view event_of(std::string_view line) {
  // A line without "] " is taken whole.
  const std::size_t end = line.find("] ");
  return end == std::string_view::npos ? line : line.substr(end + 2);
}

bool has_event(const Connection& connection, std::string_view event) {
  return std::ranges::any_of(connection.lines, [&](const std::string& line) { return event_of(line) == event; });
}

std::string first_reuse(const Connection& connection) {
  for (const std::string& line : connection.lines) {
    const std::string_view event = event_of(line);
    if (event.find(": REUSED a ") != std::string_view::npos) return std::string(event);
  }
  return {};
}

// Where the conversation stood when it stopped.
std::string where_it_stood(const Connection& connection) {
  // The furthest point reached is tested first, since a connection with messages normally has its
  // hello line as well.
  if (connection.messages > 0) return "after message " + std::to_string(connection.messages);
  if (has_event(connection, "valid Hello Message")) return "after the hello answer";
  return "before any hello";
}

std::string with_last_error_line(std::string text, const SubmissionResult& result) {
  // Only the last line of the kept error output is added, and nothing when that is empty, so no
  // text ends in a bare colon.
  const std::string line = last_line(result.client.err.head);
  return line.empty() ? text : text + ": " + line;
}

// The connection that was still open when the client's time ran out: the last one, when the
// client timed out and the server saw no error of the client's own before it (the reset is the
// kill's, not the client's).
bool cut_by_timeout(const SubmissionResult& result, const Connection& connection) {
  // Addresses are compared, so a copy of the last connection would not count as the last. back()
  // needs at least one connection.
  if (!result.client.timed_out || &connection != &result.connections.back()) return false;
  return !connection.error || connection.error->find("Connection reset by peer") != std::string::npos;
}

// How the client ended, when its end may have closed the connection (the last one, with no error
// of its own): "killed by SIGSEGV", "exited with status 1"; empty for a clean exit.
std::string ended_badly(const SubmissionResult& result, const Connection& connection) {
  // Tested in this order because a signal says more than a status; a missing exit code counts as
  // 0, a clean exit.
  if (connection.error || result.client.timed_out || &connection != &result.connections.back()) return {};
  if (result.client.exit.signal) return "killed by " + sys::signal_name(*result.client.exit.signal);
  if (result.client.exit.code.value_or(0) != 0) return "exited with status " + std::to_string(*result.client.exit.code);
  return {};
}

// Why the conversation of connection stopped where it did.
std::string why_it_stopped(const SubmissionResult& result, const Connection& connection) {
  // The timeout comes before the error: a reset caused by ending the client would otherwise be
  // reported as the client's own mistake.
  if (cut_by_timeout(result, connection)) return "timed out " + where_it_stood(connection);
  if (connection.error) return *connection.error;
  if (const std::string ended = ended_badly(result, connection); !ended.empty()) {
    return with_last_error_line(ended + " " + where_it_stood(connection), result);
  }
  return "closed the connection " + where_it_stood(connection);
}

// What the client did, for a submission that never connected.
std::string client_story(const SubmissionResult& result) {
  const ClientRun& client = result.client;
  if (client.timed_out) return "timed out without connecting";
  if (client.exit.signal) return with_last_error_line("never connected; killed by " + sys::signal_name(*client.exit.signal), result);
  if (client.exit.code.value_or(0) != 0) {
    return with_last_error_line("never connected; exited with status " + std::to_string(*client.exit.code), result);
  }
  return with_last_error_line("never connected", result);
}

}  // namespace


// An item that passed keeps an empty text. If items 2 and 3 fail because the client left after the
// hello, item 2 reads "closed the connection after the hello answer" and item 3 the same behind
// "not reached: ".
std::array<std::string, rubric_size> item_reasons(const SubmissionResult& result, const Connection& connection) {
  std::array<std::string, rubric_size> reasons;
  const std::string stopped = why_it_stopped(result, connection);
  std::optional<std::size_t> first_failed;
  for (std::size_t i = 0; i < connection.items.size() && i < rubric_size; ++i) {
    if (connection.items[i].passed) continue;
    if (i == reuse_item) {
      const std::string reuse = first_reuse(connection);
      if (!reuse.empty()) {
        // A reuse that was seen is reported even when an earlier item failed, since it was reached
        // and went wrong by itself.
        reasons[i] = reuse;
      } else if (connection.messages == 1 && !connection.error && !cut_by_timeout(result, connection) &&
                 ended_badly(result, connection).empty()) {
        // Said only when the conversation ended cleanly; after an error, a timeout or a bad exit,
        // that is the better explanation of why no second message came.
        reasons[i] = "sent only one message";
      } else {
        reasons[i] = first_failed ? "not reached: " + stopped : stopped;
      }
    } else {
      reasons[i] = first_failed ? "not reached: " + stopped : stopped;
    }
    // Set after the text is chosen, so the first failed item gets the plain reason and only those
    // after it "not reached: ".
    if (!first_failed) first_failed = i;
  }
  return reasons;
}

std::string hang_hint(const SubmissionResult& result, const Connection& connection) {
  if (!cut_by_timeout(result, connection)) return {};
  // A limit of 0 or less is left out of the sentence, so that no "0 s" is shown.
  const std::string limit = result.client.time_limit_seconds > 0
                                ? "its time limit of " + std::to_string(result.client.time_limit_seconds) + " s"
                                : std::string("its time limit");
  return "your client was still waiting " + where_it_stood(connection) + " when " + limit +
         " ran out (a reset connection is grade ending it). A client that waits forever usually reads until the "
         "connection closes or until a line feed, but the server sends each answer as one JSON message with no line "
         "feed and leaves the connection open; or it waits for the answer to a message it never finished sending (cut "
         "in pieces, or left in a buffer it never flushed). Fix: take each answer from one read, as " +
         plain_text("[section 5](#5-how-messages-travel-one-read-is-one-message)") +
         " says, and send each message whole, in one write, flushed.";
}

std::string likely_cause(const SubmissionResult& result, const Connection& connection) {
  if (!connection.error) return {};
  // A view into the connection's own error, without its message number, so the comparisons below
  // hold for whichever message failed.
  const std::string_view error = core_error_text(*connection.error);
  const bool hello_right = has_event(connection, "valid Hello Message");
  // A reset after a timeout is left to hang_hint, as the signal then comes from ending the client
  // and not from a crash.
  if (error.starts_with("Connection reset by peer") && result.client.exit.signal && !cut_by_timeout(result, connection)) {
    return "your client was killed by " + sys::signal_name(*result.client.exit.signal) +
           " with the connection open and an answer unread";
  }
  // The closing "…" stands for the server's detail, such as "decryption error". Without a valid
  // hello, nothing shows that the public key arrived, so no cause is named.
  if (matches_pattern(std::string(error), "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): …") &&
      hello_right) {
    return "the OAEP hash or its MGF1 hash is SHA-1 (the default of many libraries) rather than SHA-256, or the padding "
           "is PKCS #1 v1.5: your hello was right, so the public key reached you";
  }
  if (error == "could not decrypt the message with the AES key and nonce") {
    // The same error means two things: after a message that decrypted, the method is right and the
    // key or nonce is off; on the first message, the tag is the likelier cause.
    if (connection.messages > 0) {
      return "this message was encrypted with another key or nonce than the ones it carries: your earlier messages "
             "decrypted, so the way you encrypt is right";
    }
    return "the 16-byte tag is missing or not at the end of the ciphertext: the key was unwrapped, so the RSA part is "
           "right";
  }
  return {};
}

// Goes from the widest reason to the narrowest: not graded at all, not run, full score (empty
// text), no connection, then what happened on the connection.
std::string submission_reason(const SubmissionResult& result) {
  if (result.ungraded == Ungraded::not_submitted) return "not submitted";
  if (result.ungraded == Ungraded::interrupted) return "not graded (interrupted)";
  if (result.not_run) return "not run: " + *result.not_run;
  if (result.score == 100) return {};
  if (result.connections.empty()) return result.client.started ? client_story(result) : "never started";
  // Without a scored connection the last one is used. The empty list has returned above, so size()
  // - 1 does not wrap round.
  const Connection& connection = result.connections[result.scored_connection.value_or(result.connections.size() - 1)];
  if (!connection.reported() && !result.client.timed_out) return "the server gave no score report for its connection";
  for (const std::string& reason : item_reasons(result, connection)) {
    if (!reason.empty()) return reason;
  }
  // Reached when no item of this connection failed although the score is below 100.
  return why_it_stopped(result, connection);
}

}  // namespace grade
