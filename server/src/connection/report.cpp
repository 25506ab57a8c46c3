#include "connection/report.hpp"

#include <array>
#include <string_view>

namespace connection {
namespace {

struct RubricItem {
  bool passed;
  std::string name;
};

std::string key_and_nonce_detail(const ClientProgress& progress) {
  if (progress.reuse_seen) return "a key or nonce was reused";
  if (progress.message_count >= 2) return std::to_string(progress.message_count) + " messages";
  return "send at least two messages to check";
}

}  // namespace

std::vector<std::string> report_lines(const std::string& address, const ClientProgress& progress) {
  const std::array<RubricItem, 5> items{{
      {progress.hello_valid, "Valid Hello Message"},
      {progress.message_valid, "Valid Encrypted Message"},
      {progress.key_unwrapped, "Symmetric key encrypted with the server's public key"},
      {progress.message_decrypted, "Message correctly encrypted with the symmetric key and nonce"},
      {progress.message_count >= 2 && !progress.reuse_seen,
       "New key and nonce for every message (" + key_and_nonce_detail(progress) + ")"},
  }};
  int score = 0;
  for (const RubricItem& item : items) score += item.passed ? 20 : 0;

  std::vector<std::string> lines;
  lines.reserve(items.size() + 1);
  lines.push_back("[" + address + "] disconnected. Score: " + std::to_string(score) + "/100\n");
  for (const RubricItem& item : items) {
    lines.push_back(std::string("  ") + (item.passed ? "20/20" : " 0/20") + "  " + item.name + "\n");
  }
  return lines;
}

}  // namespace connection
