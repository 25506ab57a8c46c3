#pragma once
// Why a submission lost points: one sentence for the submission and one for each rubric item that
// scored 0, taken from what the server said, else from what the client did.

#include "run/server_console.hpp"
#include "run/runner.hpp"

#include <array>
#include <string>

namespace grade {

// submission_reason: what cost the submission its points; empty at 100.
std::string submission_reason(const SubmissionResult& result);

// item_reasons: for each rubric item of connection (one of result's) that scored 0, why; empty
// for the items that passed.
std::array<std::string, rubric_size> item_reasons(const SubmissionResult& result, const Connection& connection);

// hang_hint: for a connection still open when the client's time limit ended it, the cause and the
// fix, as the hint says them; empty for any other connection.
std::string hang_hint(const SubmissionResult& result, const Connection& connection);

// likely_cause: of the causes the hint for connection's error lists, the one that what is known of
// the connection and of the client singles out, as a sentence; empty when nothing does.
std::string likely_cause(const SubmissionResult& result, const Connection& connection);

}  // namespace grade
