/*
 * Turns a client's progress into report lines: five pass-or-fail items worth 20 points each, added
 * up first because the total stands on the first line.
 */
#include "connection/report.hpp"

#include "connection/report_lines.hpp"
#include "connection/rubric.hpp"

#include <array>
#include <string_view>

namespace connection {
namespace {

struct RubricItem {
  bool passed;
  std::string name;
};

// Reuse is tested before the count, so three messages with a repeated key give the reuse text, not
// "3 messages".
std::string key_and_nonce_detail(const ClientProgress& progress) {
  if (progress.reuse_seen) return "a key or nonce was reused";
  if (progress.message_count >= 2) return std::to_string(progress.message_count) + " messages";
  return "send at least two messages to check";
}

}  // namespace

std::vector<std::string> report_lines(const std::string& address, const ClientProgress& progress) {
  // Each flag must stand beside the index of its own name. The last item needs two messages, since
  // one cannot show reuse: a single correct message scores at most 80.
  const std::array<RubricItem, rubric_item_names.size()> items{{
      {progress.hello_valid, std::string(rubric_item_names[0])},
      {progress.message_valid, std::string(rubric_item_names[1])},
      {progress.key_unwrapped, std::string(rubric_item_names[2])},
      {progress.message_decrypted, std::string(rubric_item_names[3])},
      {progress.message_count >= 2 && !progress.reuse_seen,
       std::string(rubric_item_names[4]) + " (" + key_and_nonce_detail(progress) + ")"},
  }};
  int score = 0;
  for (const RubricItem& item : items) score += item.passed ? 20 : 0;

  std::vector<std::string> lines;
  lines.reserve(items.size() + 1);
  lines.push_back("[" + address + "] " + std::string(score_prefix) + std::to_string(score) + "/100\n");
  for (const RubricItem& item : items) {
    // The space in " 0/20" keeps the names aligned.
    lines.push_back(std::string("  ") + (item.passed ? "20/20" : " 0/20") + "  " + item.name + "\n");
  }
  return lines;
}

}  // namespace connection
