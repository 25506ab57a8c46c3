/*
 * Assembles the expected server output from small pieces: report_lines combines the score line
 * with the five rubric lines, and report joins those, so both forms always agree.
 */
#include "expected_lines.hpp"

namespace testing_support {

std::string score_line(const std::string& address, int score) {
  return "[" + address + "] disconnected. Score: " + std::to_string(score) + "/100\n";
}

// item must be 1 to 5, as it indexes the names from item - 1. The fifth name ends in an open
// parenthesis, which detail and ")" complete; for the other items detail is ignored. Both score
// columns are nine characters wide.
std::string rubric_line(int item, bool passed, const std::string& detail) {
  static const std::string names[] = {"Valid Hello Message", "Valid Encrypted Message",
                                      "Symmetric key encrypted with the server's public key",
                                      "Message correctly encrypted with the symmetric key and nonce",
                                      last_rubric_item};
  return (passed ? "  20/20  " : "   0/20  ") + names[item - 1] + (item == 5 ? detail + ")" : "") +
         "\n";
}

// score is printed as given, not computed from passed.
std::vector<std::string> report_lines(const std::string& address, int score, std::array<bool, 5> passed,
                                      const std::string& detail) {
  std::vector<std::string> lines{score_line(address, score)};
  for (int item = 1; item <= 5; ++item) lines.push_back(rubric_line(item, passed[item - 1], detail));
  return lines;
}

std::string report(const std::string& address, int score, std::array<bool, 5> passed, const std::string& detail) {
  std::string text;
  for (const std::string& line : report_lines(address, score, passed, detail)) text += line;
  return text;
}

std::string error_line(const std::string& address, const std::string& error) {
  return "[" + address + "] " + error + closing;
}

// The search resumes after the inserted text, so a to that contains from is not replaced again.
// from must not be empty, since it would match at every position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace testing_support
