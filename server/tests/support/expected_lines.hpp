#pragma once
// The lines the server prints, as the tests expect them, built from literal texts (never from the
// server's own): the start-up lines, score reports and error lines. An address may be the
// placeholder {A}, which replaced puts in place of a client's real one.

#include <array>
#include <string>
#include <vector>

namespace testing_support {

inline const std::string usage_text =
    "Usage: server [--grade]\n\n  --grade   print each client's progress against the grading rubric";
inline const std::string listening_line = "Server listening on 127.0.0.1:2222\n";
inline const std::string grading_banner = "Grading mode: printing each client's progress against the rubric\n";
inline const std::string closing = "; closing the connection\n";
// What the fifth rubric item shows in parentheses when it cannot be checked, or when it failed.
inline const std::string unchecked_detail = "send at least two messages to check";
inline const std::string reused_detail = "a key or nonce was reused";
// The fifth rubric item, the last line of every report, up to its detail.
inline const std::string last_rubric_item = "New key and nonce for every message (";
inline const std::string aes_key_refused =
    "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error";

// score_line: "[{address}] disconnected. Score: {score}/100\n".
std::string score_line(const std::string& address, int score);

// rubric_line: the line of the rubric item numbered item (1 to 5), passed or failed; detail is
// what the fifth item shows in parentheses.
std::string rubric_line(int item, bool passed, const std::string& detail = "");

// report_lines: the score line and the five rubric lines of a client's report; passed says which
// items passed.
std::vector<std::string> report_lines(const std::string& address, int score, std::array<bool, 5> passed,
                                      const std::string& detail);
// report: the same lines as one text.
std::string report(const std::string& address, int score, std::array<bool, 5> passed, const std::string& detail);

// error_line: "[{address}] {error}; closing the connection\n".
std::string error_line(const std::string& address, const std::string& error);

// replaced: text with every occurrence of from replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to);

}  // namespace testing_support
