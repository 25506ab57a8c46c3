#include "protocol/messages.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The parsing cases of JSONTestSuite, each standing as the value of an unknown key in an
// otherwise valid hello (a value the suite says must be accepted is skipped, one it says must be
// rejected fails the message), and its single strings standing as the pub_key, which is read.

namespace {

namespace fs = std::filesystem;

constexpr std::size_t message_limit = 4096;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string nonce = [] {
  std::string text = "[0";
  for (int i = 1; i < 32; ++i) text += ",0";
  return text + "]";
}();

std::string as_unknown_value(const std::string& value) {
  return R"({"signed_message":[],"pub_key":"","x":)" + value + R"(,"nonce":)" + nonce + "}";
}

std::string as_pub_key(const std::string& value) {
  return R"({"signed_message":[],"pub_key":)" + value + R"(,"nonce":)" + nonce + "}";
}

bool accepted(const std::string& message) {
  return protocol::decode_hello(
             {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()})
      .has_value();
}

// The string of a case that is an array holding one string, or nothing.
std::optional<std::string> single_string(const std::string& value) {
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  const std::size_t last = value.find_last_not_of(" \t\r\n");
  if (first == std::string::npos || value[first] != '[' || value[last] != ']') return {};
  const std::string inner = value.substr(first + 1, last - first - 1);
  if (inner.size() < 2 || inner.front() != '"' || inner.back() != '"') return {};
  return inner;
}

struct Case {
  std::string name;
  std::string value;
};

std::vector<Case> suite_cases(std::string_view prefix) {
  const fs::path directory = fs::path(TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  std::vector<Case> cases;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string value = read_file(entry.path());
    // Cases too long to fit in one read with the rest of the message cannot be a message.
    if (as_unknown_value(value).size() > message_limit) continue;
    cases.push_back({std::move(name), std::move(value)});
  }
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return cases;
}

TEST(JsonTestSuite, ValuesThatMustBeAcceptedAreSkipped) {
  const std::vector<Case> cases = suite_cases("y_");
  EXPECT_GT(cases.size(), 90u);
  for (const Case& c : cases) {
    EXPECT_TRUE(accepted(as_unknown_value(c.value))) << c.name;
  }
}

TEST(JsonTestSuite, ValuesThatMustBeRejectedFailTheMessage) {
  const std::vector<Case> cases = suite_cases("n_");
  EXPECT_GT(cases.size(), 180u);
  for (const Case& c : cases) {
    EXPECT_FALSE(accepted(as_unknown_value(c.value))) << c.name;
  }
}

TEST(JsonTestSuite, StringsAreReadAsThePubKeyAsTheSuiteSays) {
  std::size_t checked = 0;
  for (const std::string_view prefix : {"y_string", "n_string"}) {
    for (const Case& c : suite_cases(prefix)) {
      const std::optional<std::string> text = single_string(c.value);
      if (!text) continue;
      ++checked;
      EXPECT_EQ(accepted(as_pub_key(*text)), prefix.starts_with("y_")) << c.name;
    }
  }
  EXPECT_GT(checked, 50u);
}

// The suite leaves these to the implementation. A string that is read is checked completely, so
// an invalid surrogate or invalid UTF-8 fails it; skipped, the same string passes. The cases
// written in UTF-16 or behind a byte-order mark are not UTF-8 JSON at all.
TEST(JsonTestSuite, ImplementationDefinedCasesFollowTheReadAndSkipRules) {
  const std::set<std::string> not_utf8_json = {
      "i_string_UTF-16LE_with_BOM.json", "i_string_utf16BE_no_BOM.json",
      "i_string_utf16LE_no_BOM.json", "i_structure_UTF-8_BOM_empty_object.json"};
  for (const Case& c : suite_cases("i_")) {
    EXPECT_EQ(accepted(as_unknown_value(c.value)), !not_utf8_json.contains(c.name)) << c.name;
    const std::optional<std::string> text = single_string(c.value);
    if (text && c.name.starts_with("i_string")) {
      EXPECT_FALSE(accepted(as_pub_key(*text))) << c.name;
    }
  }
}

}  // namespace
