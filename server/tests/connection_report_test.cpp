#include "connection/report.hpp"

#include <gtest/gtest.h>

namespace connection {
namespace {

struct ReportCase {
  const char* what;
  bool hello_valid, message_valid, key_unwrapped, message_decrypted;
  std::uint64_t message_count;
  bool reuse_seen;
  std::vector<std::string> expected;
};

const std::string pass = "  20/20  ";
const std::string fail = "   0/20  ";
const std::string hello = "Valid Hello Message\n";
const std::string message = "Valid Encrypted Message\n";
const std::string key = "Symmetric key encrypted with the server's public key\n";
const std::string decrypted = "Message correctly encrypted with the symmetric key and nonce\n";
const std::string fresh = "New key and nonce for every message (";

const ReportCase report_cases[] = {
    {"nothing achieved", false, false, false, false, 0, false,
     {"[127.0.0.1:50312] disconnected. Score: 0/100\n", fail + hello, fail + message, fail + key,
      fail + decrypted, fail + fresh + "send at least two messages to check)\n"}},
    {"hello only", true, false, false, false, 0, false,
     {"[127.0.0.1:50312] disconnected. Score: 20/100\n", pass + hello, fail + message, fail + key,
      fail + decrypted, fail + fresh + "send at least two messages to check)\n"}},
    {"key of the wrong size", true, true, false, false, 0, false,
     {"[127.0.0.1:50312] disconnected. Score: 40/100\n", pass + hello, pass + message, fail + key,
      fail + decrypted, fail + fresh + "send at least two messages to check)\n"}},
    {"bad tag", true, true, true, false, 0, false,
     {"[127.0.0.1:50312] disconnected. Score: 60/100\n", pass + hello, pass + message, pass + key,
      fail + decrypted, fail + fresh + "send at least two messages to check)\n"}},
    {"one message", true, true, true, true, 1, false,
     {"[127.0.0.1:50312] disconnected. Score: 80/100\n", pass + hello, pass + message, pass + key,
      pass + decrypted, fail + fresh + "send at least two messages to check)\n"}},
    {"two fresh messages", true, true, true, true, 2, false,
     {"[127.0.0.1:50312] disconnected. Score: 100/100\n", pass + hello, pass + message, pass + key,
      pass + decrypted, pass + fresh + "2 messages)\n"}},
    {"many messages", true, true, true, true, 18446744073709551615u, false,
     {"[127.0.0.1:50312] disconnected. Score: 100/100\n", pass + hello, pass + message, pass + key,
      pass + decrypted, pass + fresh + "18446744073709551615 messages)\n"}},
    {"reuse among three", true, true, true, true, 3, true,
     {"[127.0.0.1:50312] disconnected. Score: 80/100\n", pass + hello, pass + message, pass + key,
      pass + decrypted, fail + fresh + "a key or nonce was reused)\n"}},
    // Reuse is named even below two messages; the record cannot reach this, the report must not care.
    {"reuse flag with one message", true, true, true, true, 1, true,
     {"[127.0.0.1:50312] disconnected. Score: 80/100\n", pass + hello, pass + message, pass + key,
      pass + decrypted, fail + fresh + "a key or nonce was reused)\n"}},
    // Items 1 to 4 count on their own, whatever the others show.
    {"decrypted without the earlier flags", false, false, false, true, 0, false,
     {"[127.0.0.1:50312] disconnected. Score: 20/100\n", fail + hello, fail + message, fail + key,
      pass + decrypted, fail + fresh + "send at least two messages to check)\n"}},
};

TEST(ReportLines, TurnTheProgressIntoTheScoreAndTheRubric) {
  for (const ReportCase& report : report_cases) {
    SCOPED_TRACE(report.what);
    ClientProgress progress;
    progress.hello_valid = report.hello_valid;
    progress.message_valid = report.message_valid;
    progress.key_unwrapped = report.key_unwrapped;
    progress.message_decrypted = report.message_decrypted;
    progress.message_count = report.message_count;
    progress.reuse_seen = report.reuse_seen;
    EXPECT_EQ(report_lines("127.0.0.1:50312", progress), report.expected);
  }
}

}  // namespace
}  // namespace connection
