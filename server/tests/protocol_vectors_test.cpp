/*
 * Runs the hello and encrypted decoders over tab-separated vector files. Each row is parsed into a
 * Vector, its bytes are decoded, and the outcome is reduced to one string for comparison; for an
 * accepted message only the acceptance is checked, not the decoded fields.
 */
#include "protocol/messages.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "printable.hpp"

// Every row of the decoder vectors: a message as hex and what decoding it gives, "ok" or the
// display form of the failure.

namespace {

struct Vector {
  std::string category;
  std::vector<std::uint8_t> bytes;
  std::string expected;
};

// Reads two digits at a time, so "7b22" gives 0x7B and 0x22, and an empty field gives an empty
// message.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    std::uint8_t byte = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    bytes.push_back(byte);
  }
  return bytes;
}

// Blank lines and lines starting with # are skipped; every other line needs two tabs. In
// "a\t7b\tok" the tabs are at 1 and 4, so the hex is the 2 characters from index 2.
std::vector<Vector> read_vectors(const std::string& file) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/decoder-vectors/" + file);
  std::vector<Vector> vectors;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t first_tab = line.find('\t');
    const std::size_t second_tab = line.find('\t', first_tab + 1);
    vectors.push_back({line.substr(0, first_tab),
                       from_hex(std::string_view(line).substr(
                           first_tab + 1, second_tab - first_tab - 1)),
                       line.substr(second_tab + 1)});
  }
  return vectors;
}

using testing_support::printable;

template <class Decode>
void check_all(const std::string& file, Decode decode) {
  const std::vector<Vector> vectors = read_vectors(file);
  // A file that cannot be opened yields no rows, and without this minimum the test would pass
  // having checked nothing.
  ASSERT_GT(vectors.size(), 100u) << file;
  for (const Vector& vector : vectors) {
    SCOPED_TRACE(vector.category + ": " + printable(vector.bytes));
    const auto decoded = decode(vector.bytes);
    EXPECT_EQ(decoded ? std::string("ok") : decoded.error().display(), vector.expected);
  }
}

TEST(DecoderVectors, Hello) { check_all("hello.tsv", protocol::decode_hello); }

TEST(DecoderVectors, Encrypted) { check_all("encrypted.tsv", protocol::decode_encrypted); }

}  // namespace
