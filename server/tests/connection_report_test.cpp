/*
 * Runs a table of progress records through report_lines and compares each result with lines built
 * by a test helper of the same name. The unqualified call is the code under test; the one
 * qualified with testing_support is the expected side. In each row the score is 20 points for
 * every item that passes, so the score and the pass marks must be changed together.
 */
#include "connection/report.hpp"

#include <gtest/gtest.h>

#include "expected_lines.hpp"

namespace connection {
namespace {

using testing_support::reused_detail;
using testing_support::unchecked_detail;

struct ReportCase {
  const char* what;
  bool hello_valid, message_valid, key_unwrapped, message_decrypted;
  std::uint64_t message_count;
  bool reuse_seen;
  // The report expected: the score, which of the five items pass, and the fifth item's detail.
  int score;
  // The first four marks follow the four flags above in order. The fifth passes only with at least
  // two messages and no reuse: a count of 3 with reuse_seen set still gives 4 x 20 = 80.
  std::array<bool, 5> passed;
  // The message count when the fifth item passes, the reuse text when reuse was seen, and the
  // unchecked text otherwise.
  std::string detail;
};

const ReportCase report_cases[] = {
    {"nothing achieved", false, false, false, false, 0, false, 0, {false, false, false, false, false}, unchecked_detail},
    {"hello only", true, false, false, false, 0, false, 20, {true, false, false, false, false}, unchecked_detail},
    {"key of the wrong size", true, true, false, false, 0, false, 40, {true, true, false, false, false}, unchecked_detail},
    {"bad tag", true, true, true, false, 0, false, 60, {true, true, true, false, false}, unchecked_detail},
    {"one message", true, true, true, true, 1, false, 80, {true, true, true, true, false}, unchecked_detail},
    {"two fresh messages", true, true, true, true, 2, false, 100, {true, true, true, true, true}, "2 messages"},
    {"many messages", true, true, true, true, 18446744073709551615u, false, 100, {true, true, true, true, true}, "18446744073709551615 messages"},
    {"reuse among three", true, true, true, true, 3, true, 80, {true, true, true, true, false}, reused_detail},
    // Reuse is named even below two messages; the record cannot reach this, the report must not care.
    {"reuse flag with one message", true, true, true, true, 1, true, 80, {true, true, true, true, false}, reused_detail},
    // Items 1 to 4 count on their own, whatever the others show.
    {"decrypted without the earlier flags", false, false, false, true, 0, false, 20, {false, false, false, true, false}, unchecked_detail},
};

TEST(ReportLines, TurnTheProgressIntoTheScoreAndTheRubric) {
  for (const ReportCase& report : report_cases) {
    SCOPED_TRACE(report.what);
    // A new record for each row, so that no flag carries over from the row before.
    ClientProgress progress;
    progress.hello_valid = report.hello_valid;
    progress.message_valid = report.message_valid;
    progress.key_unwrapped = report.key_unwrapped;
    progress.message_decrypted = report.message_decrypted;
    progress.message_count = report.message_count;
    progress.reuse_seen = report.reuse_seen;
    EXPECT_EQ(report_lines("127.0.0.1:50312", progress),
              testing_support::report_lines("127.0.0.1:50312", report.score, report.passed, report.detail));
  }
}

}  // namespace
}  // namespace connection
