/*
 * Condenses a submission's result into the Summary that a gradebook row is written from: score,
 * points per rubric item, first error with a hint, a note, and the reasons in the grader's and the
 * student's wording. summarize does the work and takes its data from the scored connection, the
 * kept connections and the way the client ended. The reasons are built in a chain, with reason
 * feeding student_reason and that feeding the student's rubric rows.
 */
#include "gradebook/writers.hpp"

#include "gradebook/hints.hpp"
#include "gradebook/reasons.hpp"
#include "system/signal_name.hpp"

#include <algorithm>
#include <array>

namespace grade {
namespace {

// Empty when no hint is known for the error.
std::string hint_for(std::string_view error) {
  const auto hint = find_hint(error);
  return hint ? hint->cause + ". Fix: " + hint->fix + "." : std::string();
}

// A row that holds no result of its own has a reason only when it scores: a missing folder counted
// as 0.
std::string reason_of(const SubmissionResult& result) {
  if (!result.ungraded) return submission_reason(result);
  return result.scored ? std::string(ungraded_text(*result.ungraded)) : std::string();
}

// What cost the points, said to the student: a folder that could not be run in the student's own
// terms, and a failure of the grader's as none of theirs.
std::string student_reason_of(const SubmissionResult& result, const std::string& reason) {
  // Interruption is tested first, then a client that was not run. What remains, including a
  // missing folder counted as 0, uses the reason unchanged.
  if (result.ungraded == Ungraded::interrupted) return "grading was interrupted before it had graded your submission";
  if (result.not_run) {
    return result.not_run_for_student.value_or("grading could not run your client, through no fault of yours: your "
                                               "instructor can grade it again");
  }
  return reason;
}

// The rubric's rows for the student: a connection's reasons where it has them, else the
// submission's reason on the first row and "not reached" on the others.
std::array<FeedbackItem, rubric_size> items_of(const SubmissionResult& result, const std::string& student_reason) {
  std::array<FeedbackItem, rubric_size> items;
  const Connection* connection = scored(result);
  // Without a scored connection the reasons are empty strings, so the first row gets
  // student_reason and the others "not reached".
  const auto reasons = connection ? item_reasons(result, *connection) : std::array<std::string, rubric_size>{};
  for (std::size_t i = 0; i < rubric_size; ++i) {
    // A connection may have reported fewer items than the rubric has; the ones it lacks count as
    // not passed.
    const bool passed = connection && i < connection->items.size() && connection->items[i].passed;
    std::string reason = passed               ? ""
                         : !reasons[i].empty() ? reasons[i]
                         : i == 0              ? student_reason
                                               : "not reached";
    items[i] = {connection::rubric_item_names[i], passed ? 20 : 0, std::move(reason)};
  }
  return items;
}

}  // namespace

// Gives the connection the score came from, or null when there is none. The pointer leads into
// result.connections, so it is valid only while result lives and that vector is unchanged.
const Connection* scored(const SubmissionResult& result) {
  return result.scored_connection ? &result.connections[*result.scored_connection] : nullptr;
}

Summary summarize(const SubmissionResult& result) {
  Summary summary;
  summary.scored = result.scored;
  summary.score = result.score;
  // Connections that were counted but not kept are included, so this can exceed the number a page
  // shows.
  summary.connections = result.connections.size() + result.connections_left_out;
  summary.timed_out = result.client.timed_out;
  if (const Connection* connection = scored(result)) {
    for (std::size_t i = 0; i < connection->items.size() && i < rubric_size; ++i) {
      summary.points[i] = connection->items[i].passed ? 20 : 0;
    }
    summary.messages = connection->messages;
  }
  // Takes the first kept connection with an error, which need not be the scored one, and stops
  // there.
  for (const Connection& connection : result.connections) {
    if (!connection.error) continue;
    summary.first_error = *connection.error;
    summary.hint = hint_for(*connection.error);
    if (const std::string likely = likely_cause(result, connection); !likely.empty()) {
      summary.hint = "Most likely: " + likely + ". In general: " + summary.hint;
    }
    break;
  }
  // A client its time limit ended: the error, if any, is the kill's, and so is not what to fix.
  if (!result.connections.empty() && (summary.first_error.empty() || result.connections.back().error == summary.first_error)) {
    // The hang hint replaces the one above only if no other error came first. When connection 1
    // failed by itself and connection 2 hung with a different error or none, the hint for
    // connection 1 stays.
    if (const std::string hang = hang_hint(result, result.connections.back()); !hang.empty()) summary.hint = hang;
  }
  std::vector<std::string> notes;
  if (result.ungraded) notes.emplace_back(ungraded_text(*result.ungraded));
  if (result.submission.start_note) notes.push_back(*result.submission.start_note);
  if (result.not_run) notes.push_back("not run: " + *result.not_run);
  if (!result.sandboxed) notes.push_back("run without a sandbox");
  if (result.student && !result.student->on_roster) notes.push_back("not on the roster");
  if (result.client.started && result.connections.empty()) notes.push_back("never connected");
  if (std::ranges::any_of(result.connections, [](const Connection& c) { return !c.reported(); })) {
    notes.push_back("a connection has no score report (still open when grading ended, or abandoned by the server)");
  }
  // One ending is noted at most. The timeout is tested first because a client stopped by its time
  // limit may also show a signal, which would only repeat it. Exit status 0 adds no note.
  if (result.client.timed_out) {
    notes.push_back("timed out");
  } else if (result.client.ended_by) {
    notes.push_back(*result.client.ended_by);
  } else if (result.client.exit.signal) {
    notes.push_back("killed by " + sys::signal_name(*result.client.exit.signal));
  } else if (result.client.exit.code.value_or(0) != 0) {
    notes.push_back("exit status " + std::to_string(*result.client.exit.code));
  }
  // note_beside in the report splits the note at this same "; ".
  for (const std::string& note : notes) summary.note += (summary.note.empty() ? "" : "; ") + note;
  // These three must stay in this order, since each uses the one before it.
  summary.reason = reason_of(result);
  summary.student_reason = student_reason_of(result, summary.reason);
  summary.items = items_of(result, summary.student_reason);
  return summary;
}

// One summary per result in the same order, which lets callers pair them by index.
std::vector<Summary> summaries_of(std::span<const SubmissionResult> results) {
  std::vector<Summary> summaries;
  for (const SubmissionResult& result : results) summaries.push_back(summarize(result));
  return summaries;
}

// The views refer to string literals and so stay valid for the whole program. The empty one is
// reached only by a value outside the enumeration.
std::string_view ungraded_text(Ungraded ungraded) {
  switch (ungraded) {
    case Ungraded::not_submitted: return "not submitted";
    case Ungraded::interrupted: return "not graded (interrupted)";
  }
  return {};
}

// Lists, in ascending order, the indices of the roster columns in which at least one student has a
// value, so that a writer can leave out the empty ones. Results without a roster entry are passed
// over.
std::vector<std::size_t> roster_columns_of(std::span<const SubmissionResult> results) {
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < roster_columns.size(); ++c) {
    if (std::ranges::any_of(results, [&](const SubmissionResult& result) { return result.student && result.student->fields[c]; })) {
      columns.push_back(c);
    }
  }
  return columns;
}

}  // namespace grade
