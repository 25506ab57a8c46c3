/*
 * Decodes JSON texts with decode_hello, decode_encrypted and decode_reply and checks either the
 * decoded fields or the failure's text, line and column. Rows of Failing go through
 * expect_failures, which compares the failure's display form as a whole. Lines count from 1, and
 * columns count bytes since the last newline, so a column is 0 right after one. Texts such as
 * nonce and hello_object are built once at start-up and shared by the tests, and many expected
 * columns depend on their exact length.
 */
#include "protocol/messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "printable.hpp"

namespace {

using protocol::Bytes;
using protocol::EncryptedMessage;
using protocol::HelloMessage;

// The span only points into text, so the string behind it must live until the decoder has
// returned. A temporary in the same full expression lives long enough.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using testing_support::printable;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A list of count zeros, without brackets.
std::string zeros(std::size_t count) {
  // Zero needs its own branch because count - 1 would wrap round to the largest std::size_t.
  // Otherwise the text has 2 * count - 1 bytes: zeros(3) is 0,0,0 and zeros(32) is 63 bytes long.
  return count == 0 ? std::string() : repeat("0,", count - 1) + "0";
}

// 65 bytes long: 63 for the zeros and two brackets. The strings below are built from this one, and
// initialization within a file follows the order of definition, so nonce has to stay above them.
const std::string nonce = "[" + zeros(32) + "]";
const std::string hello_tail = R"(,"pub_key":"","nonce":)" + nonce + "}";
// A valid hello in the object and the array form.
const std::string hello_object = R"({"signed_message":[])" + hello_tail;
// The array form gives the fields by position: signed_message, pub_key, nonce. It is 7 + 65 + 1 =
// 73 bytes long, which is where the columns 73 and 74 in the Fields rows come from.
const std::string hello_array = R"([[],"",)" + nonce + "]";
const std::string encrypted_object = R"({"encrypted_key":[],"nonce_bytes":[],"ciphertext":[]})";

// The column of the first byte after prefix, for a prefix without a newline. For hello_array, 73
// bytes long, it gives 74.
std::string column_after(std::string_view prefix) { return std::to_string(prefix.size() + 1); }

struct Failing {
  // A std::string and not a C string, because one input holds a zero byte.
  std::string input;
  std::string error;  // display form: text, line and column
};

// expect_failures decodes each input with decode and checks the whole failure: its text, line and
// column.
template <typename Decode>
void expect_failures(Decode decode, const std::vector<Failing>& cases) {
  // Decode is a template parameter because the three decoders return different types. The inputs
  // stay alive in cases while the spans made from them are in use.
  for (const Failing& failing : cases) {
    SCOPED_TRACE(printable(failing.input));
    const auto decoded = decode(as_bytes(failing.input));
    // error() may only be read when there is no value, so an input that decodes after all has to
    // stop here. ASSERT returns from this helper alone: the remaining rows are skipped, but the
    // calling test goes on.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), failing.error);
  }
}

void expect_hello_failures(const std::vector<Failing>& cases) {
  expect_failures(protocol::decode_hello, cases);
}

TEST(DecodeHello, FailureCarriesTextLineAndColumnApart) {
  const auto decoded = protocol::decode_hello(as_bytes("{\n\"signed_message\":x"));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), (protocol::JsonError{"expected value", 2, 18}));
}

// Input that ends too early is reported by what was still open, at the length of its last line. [1
// is an unfinished list, since 1 is already a whole number, but [1. and [1, lack a value, because
// a digit or an element has to follow. A comma in an object also gives a value, not an object.
// Blank bytes count: in the second row a tab and a carriage return follow the newline, hence
// column 2.
TEST(DecodeHello, EndOfInput) {
  expect_hello_failures({
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r", "EOF while parsing a value at line 2 column 2"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ [1", "EOF while parsing a list at line 1 column 4"},
      {"[ [1] ,", "EOF while parsing a value at line 1 column 7"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"signed_message")", "EOF while parsing an object at line 1 column 17"},
      {R"({"signed_message" )", "EOF while parsing an object at line 1 column 18"},
      {R"({"signed_message":)", "EOF while parsing a value at line 1 column 18"},
      {R"({"signed_message":[)", "EOF while parsing a list at line 1 column 19"},
      {R"({"signed_message":[1)", "EOF while parsing a list at line 1 column 20"},
      {R"({"signed_message":[1,)", "EOF while parsing a value at line 1 column 21"},
      {R"({"signed_message":[1.)", "EOF while parsing a value at line 1 column 21"},
      {R"({"signed_message":[-)", "EOF while parsing a value at line 1 column 20"},
      {R"({"signed_message":[1e+)", "EOF while parsing a value at line 1 column 22"},
      {R"({"signed_message":[],)", "EOF while parsing a value at line 1 column 21"},
      {R"({"signed_message":[] )", "EOF while parsing an object at line 1 column 21"},
      {R"({"pub_key":"ab)", "EOF while parsing a string at line 1 column 14"},
      {R"({"pub_key":"\)", "EOF while parsing a string at line 1 column 13"},
      {R"({"pub_key":"\u12)", "EOF while parsing a string at line 1 column 16"},
      {R"({"pub_key":"\ud83d)", "EOF while parsing a string at line 1 column 18"},
      {R"({"pub_key":"\ud83d\)", "EOF while parsing a string at line 1 column 19"},
      {R"({"pub_key":"\ud83d\u)", "EOF while parsing a string at line 1 column 20"},
      {R"({"pub_key":tr)", "EOF while parsing a value at line 1 column 13"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      // In skipped values.
      {R"({"x":[[[)", "EOF while parsing a list at line 1 column 8"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":{"a":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"x":{"a":1,)", "EOF while parsing a value at line 1 column 12"},
      {R"({"x":"\u00)", "EOF while parsing a string at line 1 column 10"},
      {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":-)", "EOF while parsing a value at line 1 column 6"},
      {R"({"x":1.)", "EOF while parsing a value at line 1 column 7"},
      {R"({"x":1e)", "EOF while parsing a value at line 1 column 7"},
  });
}

// The column is that of the byte that does not fit. With a space in place of the colon after
// signed_message, the key ends at byte 17, the space is 18, and the bracket that should have been
// a colon is 19. A comma before a closing bracket has an error of its own, placed at the bracket.
// When a newline breaks off a literal, it has already been counted, so the failure is at column 0
// of the next line.
TEST(DecodeHello, Syntax) {
  expect_hello_failures({
      {R"({"signed_message" []})", "expected `:` at line 1 column 19"},
      {R"({"signed_message"x:[]})", "expected `:` at line 1 column 18"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"signed_message":[1 2]})", "expected `,` or `]` at line 1 column 22"},
      {R"({"signed_message":[1_0]})", "expected `,` or `]` at line 1 column 21"},
      {R"({"x":[1}})", "expected `,` or `]` at line 1 column 8"},
      {R"({"signed_message":[]]})", "expected `,` or `}` at line 1 column 21"},
      {R"({"x":{"a":1]})", "expected `,` or `}` at line 1 column 12"},
      {R"({"signed_message":[tru]})", "expected ident at line 1 column 23"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({"x":True})", "expected value at line 1 column 6"},
      {"{\"x\":t\n}", "expected ident at line 2 column 0"},
      {R"({"x":?})", "expected value at line 1 column 6"},
      {R"({"x":'a'})", "expected value at line 1 column 6"},
      {R"({"signed_message":[,]})", "expected value at line 1 column 20"},
      {R"({"x":+1})", "expected value at line 1 column 6"},
      {R"({"x":.5})", "expected value at line 1 column 6"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"signed_message":[],1})", "key must be a string at line 1 column 22"},
      {R"({"x":{"a":1,b}})", "key must be a string at line 1 column 13"},
      {R"({"signed_message":[1,]})", "trailing comma at line 1 column 22"},
      {R"({"signed_message":[], })", "trailing comma at line 1 column 23"},
      {R"({"x":[1,])", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {hello_object + "x", "trailing characters at line 1 column " + column_after(hello_object)},
      {hello_object + " \r\n\t{}", "trailing characters at line 2 column 2"},
      {hello_array + hello_array,
       "trailing characters at line 1 column " + column_after(hello_array)},
  });
}

// A malformed number is reported at the first byte that breaks the grammar, a number too large for
// a double at its last byte. In the list of signed_message the first element starts at byte 20, so
// 1e400 ends at 24, and a 1 with 309 zeros, 310 digits in all, ends at 329. Range comes before
// type: 1e400 in place of the whole list is out of range, not a wrong type.
TEST(DecodeHello, Numbers) {
  expect_hello_failures({
      {R"({"signed_message":[01]})", "invalid number at line 1 column 21"},
      {R"({"signed_message":[00]})", "invalid number at line 1 column 21"},
      {R"({"signed_message":[-01]})", "invalid number at line 1 column 22"},
      {R"({"signed_message":[-x]})", "invalid number at line 1 column 21"},
      {R"({"signed_message":[1.x]})", "invalid number at line 1 column 22"},
      {R"({"signed_message":[1.e5]})", "invalid number at line 1 column 22"},
      {R"({"signed_message":[1e]})", "invalid number at line 1 column 22"},
      {R"({"signed_message":[1e-]})", "invalid number at line 1 column 23"},
      {R"({"x":-01})", "invalid number at line 1 column 8"},
      {R"({"x":[1.]})", "invalid number at line 1 column 9"},
      {R"({"x":1E+x})", "invalid number at line 1 column 9"},
      {R"({"signed_message":[1e400]})", "number out of range at line 1 column 24"},
      {R"({"signed_message":[-1e400]})", "number out of range at line 1 column 25"},
      {R"({"signed_message":[1e99999999999999999999]})",
       "number out of range at line 1 column 41"},
      {R"({"signed_message":[)" + std::string("1") + repeat("0", 309) + "]}",
       "number out of range at line 1 column 329"},
      {R"({"signed_message":1e400})", "number out of range at line 1 column 23"},
      {"-1e400", "number out of range at line 1 column 6"},
  });
}

// A bad escape is reported where it goes wrong: the value of pub_key opens at byte 12, so in \x
// the x is byte 14. A lone surrogate is reported at its last hex digit. Broken UTF-8 is reported
// only at the closing quote, so its column grows with the number of bad bytes: 14 for one byte, 17
// for four. Skipped values still have their escapes and control characters checked, and the names
// of unknown keys in the message itself are checked in full.
TEST(DecodeHello, Strings) {
  expect_hello_failures({
      {R"({"pub_key":"\x"})", "invalid escape at line 1 column 14"},
      {R"({"pub_key":"\'"})", "invalid escape at line 1 column 14"},
      {R"({"pub_key":"\U0041"})", "invalid escape at line 1 column 14"},
      {R"({"pub_key":"\u00g0"})", "invalid escape at line 1 column 17"},
      {R"({"pub_key":"\u12"})", "invalid escape at line 1 column 17"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\uD80x"})", "invalid escape at line 1 column 12"},
      {R"({"pub_key":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"pub_key":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"pub_key":"\ud800\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"pub_key":"\ud800x"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"pub_key":"\ud800"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"pub_key":"\ud800\n"})", "unexpected end of hex escape at line 1 column 20"},
      {R"({"pub_key":"\ud800\uzzzz"})", "invalid escape at line 1 column 21"},
      {R"({"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
      {"{\"pub_key\":\"\xFF\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"pub_key\":\"\xC0\x80\"}", "invalid unicode code point at line 1 column 15"},
      {"{\"pub_key\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 16"},
      {"{\"pub_key\":\"\xF4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 17"},
      {"{\"pub_key\":\"\xE2\x82\"}", "invalid unicode code point at line 1 column 15"},
      {"{\"a\xC0\x80\":1}", "invalid unicode code point at line 1 column 6"},
      {"{\"signed_message\":\"\xFF\"}", "invalid unicode code point at line 1 column 21"},
      // The whole string is read before its UTF-8 is checked.
      {"{\"pub_key\":\"\xFF\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\"pub_key\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\"pub_key\":\"\n\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"x\":\"\x1F\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {std::string("{\"\0\":1}", 7),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  });
}

// A missing field is noticed at the closing brace, and the first one in struct order is named. A
// duplicate is noticed once its key and the blanks after it are read, before the colon is looked
// for, so a missing colon does not change the error. Key names are compared after their escapes
// are decoded. Once the 32 nonce bytes are read, a comma gives a trailing comma if a bracket
// follows and trailing characters otherwise, even when the input ends at that comma.
TEST(DecodeHello, Fields) {
  expect_hello_failures({
      {"{}", "missing field `signed_message` at line 1 column 2"},
      {"{ \n }", "missing field `signed_message` at line 2 column 2"},
      {R"({"signed_message":[]})", "missing field `pub_key` at line 1 column 21"},
      {R"({"pub_key":"","nonce":)" + nonce + "}",
       "missing field `signed_message` at line 1 column 88"},
      {R"({"signed_message":[],"pub_key":""})", "missing field `nonce` at line 1 column 34"},
      {R"({"pub_key":"","pub_key" :""})", "duplicate field `pub_key` at line 1 column 24"},
      {R"({"pub_key":"","pub_key")", "duplicate field `pub_key` at line 1 column 23"},
      {R"({"pub_key":"","pub_key" x)", "duplicate field `pub_key` at line 1 column 24"},
      {R"({"pub_key":"","pub_\u006bey":"")", "duplicate field `pub_key` at line 1 column 28"},
      {R"({"signed_message":[1],"signed_message":[1]})",
       "duplicate field `signed_message` at line 1 column 38"},
      {"[]", "invalid length 0, expected struct HelloMessage with 3 elements at line 1 column 2"},
      {"[ [] , \"\" \n]",
       "invalid length 2, expected struct HelloMessage with 3 elements at line 2 column 1"},
      {R"({"nonce":[1,2,3]})",
       "invalid length 3, expected an array of length 32 at line 1 column 16"},
      {R"({"nonce":[)" + zeros(31) + " ]}",
       "invalid length 31, expected an array of length 32 at line 1 column 73"},
      {R"({"nonce":[)" + zeros(32) + ",0]}",
       "trailing characters at line 1 column " + column_after(R"({"nonce":[)" + zeros(32) + ",")},
      {R"({"nonce":[)" + zeros(32) + ",\n x]}", "trailing characters at line 2 column 2"},
      {R"({"nonce":[)" + zeros(32) + ",",
       "trailing characters at line 1 column " + std::to_string(10 + 63 + 1)},
      {R"({"nonce":[)" + zeros(32) + ", ]}", "trailing comma at line 1 column 76"},
      {R"({"nonce":[)" + zeros(32) + " x]}", "expected `,` or `]` at line 1 column 75"},
      {R"({"nonce":[)" + zeros(32), "EOF while parsing a list at line 1 column 73"},
      {R"([[],"",)" + nonce + ",[]]", "trailing characters at line 1 column 74"},
      {R"([[],"",)" + nonce + ",]", "trailing comma at line 1 column 74"},
      {R"([[],"",)" + nonce + "}", "expected `,` or `]` at line 1 column 73"},
      {R"([[],"",)" + nonce + ",", "trailing characters at line 1 column 73"},
  });
}

// Scalars of the wrong kind are reported at their last byte, lists and objects just before their
// opening bracket: for signed_message an object begins at byte 19 and the column is 18. An integer
// outside 0 to 255 is an invalid value, but one that fits neither 64-bit type is read as floating
// point and becomes an invalid type, as 18446744073709551616 shows beside the number one smaller.
// -0 counts as floating point too, and 1e-400 becomes 0.0 and is not out of range. Floating point
// is printed without an exponent.
TEST(DecodeHello, WrongKinds) {
  expect_hello_failures({
      {"true", "invalid type: boolean `true`, expected struct HelloMessage at line 1 column 4"},
      {" false ", "invalid type: boolean `false`, expected struct HelloMessage at line 1 column 6"},
      {"null", "invalid type: null, expected struct HelloMessage at line 1 column 4"},
      {R"("abc")", "invalid type: string \"abc\", expected struct HelloMessage at line 1 column 5"},
      {"-5", "invalid type: integer `-5`, expected struct HelloMessage at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected struct HelloMessage at line 1 column 3"},
      {"true false", "invalid type: boolean `true`, expected struct HelloMessage at line 1 column 4"},
      {R"({"signed_message":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"signed_message":"00ff"})",
       "invalid type: string \"00ff\", expected a sequence at line 1 column 24"},
      {R"({"signed_message":7})", "invalid type: integer `7`, expected a sequence at line 1 column 19"},
      {R"({"signed_message":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"pub_key":[]})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"pub_key":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"pub_key":{"a":1}})", "invalid type: map, expected a string at line 1 column 11"},
      {R"({"nonce":{}})", "invalid type: map, expected an array of length 32 at line 1 column 9"},
      {R"({"nonce":"x"})",
       "invalid type: string \"x\", expected an array of length 32 at line 1 column 12"},
      {R"({"signed_message":[true]})", "invalid type: boolean `true`, expected u8 at line 1 column 23"},
      {R"({"signed_message":[null]})", "invalid type: null, expected u8 at line 1 column 23"},
      {R"({"signed_message":[[]]})", "invalid type: sequence, expected u8 at line 1 column 19"},
      {R"({"signed_message":[{}]})", "invalid type: map, expected u8 at line 1 column 19"},
      {R"({"signed_message":["7"]})", "invalid type: string \"7\", expected u8 at line 1 column 22"},
      {R"({"signed_message":["a\"b\n\u0301"]})",
       "invalid type: string \"a\\\"b\\n\\u{301}\", expected u8 at line 1 column 33"},
      {R"({"signed_message":[1.0]})", "invalid type: floating point `1.0`, expected u8 at line 1 column 22"},
      {R"({"signed_message":[1.5.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 22"},
      {R"({"signed_message":[1e2]})", "invalid type: floating point `100.0`, expected u8 at line 1 column 22"},
      {R"({"signed_message":[-0]})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 21"},
      {R"({"signed_message":[0.0]})", "invalid type: floating point `0.0`, expected u8 at line 1 column 22"},
      {R"({"signed_message":[1e-400]})", "invalid type: floating point `0.0`, expected u8 at line 1 column 25"},
      {R"({"signed_message":[-1e-400]})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 26"},
      {R"({"signed_message":[2.5e-3]})", "invalid type: floating point `0.0025`, expected u8 at line 1 column 25"},
      {R"({"signed_message":[18446744073709551616]})",
       "invalid type: floating point `18446744073709552000.0`, expected u8 at line 1 column 39"},
      {R"({"signed_message":[-9223372036854775809]})",
       "invalid type: floating point `-9223372036854776000.0`, expected u8 at line 1 column 39"},
      {R"({"signed_message":[1e23]})",
       "invalid type: floating point `100000000000000000000000.0`, expected u8 at line 1 column 23"},
      {R"({"signed_message":[0.1e-6]})",
       "invalid type: floating point `0.0000001`, expected u8 at line 1 column 25"},
      {R"({"signed_message":[123456.789]})",
       "invalid type: floating point `123456.789`, expected u8 at line 1 column 29"},
      {R"({"signed_message":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"signed_message":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {R"({"signed_message":[18446744073709551615]})",
       "invalid value: integer `18446744073709551615`, expected u8 at line 1 column 39"},
      {R"({"signed_message":[-9223372036854775808]})",
       "invalid value: integer `-9223372036854775808`, expected u8 at line 1 column 39"},
      {R"({"signed_message":[0,255,256]})", "invalid value: integer `256`, expected u8 at line 1 column 28"},
  });
}

TEST(DecodeHello, AcceptsBothFormsWithAnyKeyOrderAndUnknownKeys) {
  HelloMessage expected;
  expected.signed_message = {0, 255};
  expected.pub_key = "-----BEGIN\n\"/\xC3\xA9\xF0\x9F\x98\x80";
  for (std::size_t i = 0; i < expected.nonce.size(); ++i) {
    // Gives 0, 8, 16 and so on up to 31 * 8 = 248, which still fits a byte. The values all differ,
    // so a byte stored at the wrong index would show.
    expected.nonce[i] = static_cast<std::uint8_t>(i * 8);
  }
  std::string nonce_text = "[";
  for (std::size_t i = 0; i < expected.nonce.size(); ++i) {
    nonce_text += (i ? "," : "") + std::to_string(i * 8);
  }
  nonce_text += "]";
  const std::string key_text = R"("-----BEGIN\n\"\/\u00e9\ud83d\ude00")";
  // The later texts show how much looser the rules are for unknown keys. Their values may hold
  // lone surrogates, bytes that are not UTF-8 and 1e400, all of which fail in a known field. An
  // unknown key may come twice, as x does, and Nonce is unknown because case counts. The 3000
  // nested lists would fail if skipping had a smaller depth limit. The FF byte stands in an
  // ordinary literal between two raw ones, since raw literals know no escapes.
  const std::vector<std::string> accepted = {
      R"({"signed_message":[0,255],"pub_key":)" + key_text + R"(,"nonce":)" + nonce_text + "}",
      R"({"nonce":)" + nonce_text + R"(,"pub_key":)" + key_text + R"(,"signed_message":[0,255]})",
      "\r\n { \"signed_message\" :\t[ 0 , 255 ] ,\n\"pub_key\":" + key_text +
          ",\"nonce\":" + nonce_text + " } \n\n",
      "[[0,255]," + key_text + "," + nonce_text + "]",
      " [ [0 ,255] ,\n" + key_text + " , " + nonce_text + " ]\t",
      R"({"sig\u006eed_message":[0,255],"pub_key":)" + key_text + R"(,"nonce":)" + nonce_text + "}",
      R"({"x":{"a":[1.5e3,-0,true,false,null,{"b":{}},[[[]]]],"\udc00":"\ud800)" "\xFF"
      R"("},"x":1e400,"signed_message":[0,255],"":[],"pub_key":)" +
          key_text + R"(,"Nonce":"\uD800x","nonce":)" + nonce_text + R"(,"y":-0.25E-3})",
      "{\"\xC3\xA9\":\"\xFF\xFE\",\"signed_message\":[0,255],\"pub_key\":" + key_text +
          ",\"nonce\":" + nonce_text + ",\"deep\":" + repeat("[", 3000) + repeat("]", 3000) +
          "}",
  };
  for (const std::string& input : accepted) {
    SCOPED_TRACE(printable(input));
    const auto decoded = protocol::decode_hello(as_bytes(input));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, expected);
  }
}

TEST(DecodeHello, AcceptsTheSmallestAndLargestByteValuesAndEmptyFields) {
  // 255 and 31 zeros make up the 32 nonce bytes. The input is a temporary that is gone after this
  // statement, so the fields read below must not point into it.
  const auto decoded = protocol::decode_hello(
      as_bytes(R"({"signed_message":[0,255,0],"pub_key":"","nonce":[255,)" + zeros(31) + "]}"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->signed_message, (Bytes{0, 255, 0}));
  EXPECT_EQ(decoded->pub_key, "");
  EXPECT_EQ(decoded->nonce[0], 255);
}

TEST(DecodeHello, EveryCutOfAValidMessageEndsWithAnEndOfInputFailureAtTheCut) {
  // Between them these texts cut through blanks, numbers, literals, escapes, a surrogate pair, a
  // three-byte character and a skipped value. A cut inside that character still counts as end of
  // input, because UTF-8 is checked only once the closing quote has been read.
  const std::vector<std::string> messages = {
      hello_object,
      " [ [1, 22 ,255] ,\n \"PEM\\n\\u00e9\\ud83d\\ude00 \\\"x\\\" \xE4\xB8\xAD\" , " + nonce +
          " ] ",
      R"({"note":{"a":[1.5e3,-0,true,false,null,"\u12ab",{}]},"signed_message":[7],)"
      R"("pub_key":"\\",  "nonce" : )" +
          nonce + "}",
  };
  for (const std::string& message : messages) {
    // A text that is not valid in full could fail for a reason other than the cut, and the loop
    // below would prove nothing.
    ASSERT_TRUE(protocol::decode_hello(as_bytes(message)).has_value()) << printable(message);
    // Blanks after the closing bracket are left out: a cut among them leaves a complete message,
    // which decodes.
    const std::size_t end = message.find_last_not_of(" \n") + 1;
    for (std::size_t length = 0; length < end; ++length) {
      const std::string cut = message.substr(0, length);
      SCOPED_TRACE(printable(cut));
      const auto decoded = protocol::decode_hello(as_bytes(cut));
      ASSERT_FALSE(decoded.has_value());
      EXPECT_TRUE(decoded.error().text.starts_with("EOF while parsing")) << decoded.error().text;
      // The column starts again after a newline, so it is measured from the last one inside the
      // cut. A cut that ends with a newline gives column 0. Only real newline bytes count here,
      // not the escaped \n in the PEM text.
      const std::size_t line_start = cut.rfind('\n') == std::string::npos ? 0 : cut.rfind('\n') + 1;
      EXPECT_EQ(decoded.error().column, length - line_start);
    }
  }
}

// Runs samples of the hello rules against this struct, mainly to check its name, its field count
// and the order of its fields. With nonce_bytes absent it is that field that is named, since it
// comes second, before ciphertext. In the array form with four lists, the fourth begins at byte
// 11, right after the comma that should have been a bracket.
TEST(DecodeEncrypted, Failures) {
  expect_failures(protocol::decode_encrypted, {
      {"{}", "missing field `encrypted_key` at line 1 column 2"},
      {R"({"encrypted_key":[],"ciphertext":[]})", "missing field `nonce_bytes` at line 1 column 36"},
      {R"({"encrypted_key":[],"nonce_bytes":[]})", "missing field `ciphertext` at line 1 column 37"},
      {R"({"ciphertext":[],"ciphertext":[]})", "duplicate field `ciphertext` at line 1 column 29"},
      {"[]", "invalid length 0, expected struct EncryptedMessage with 3 elements at line 1 column 2"},
      {"[[],[]]", "invalid length 2, expected struct EncryptedMessage with 3 elements at line 1 column 7"},
      {"[[],[],[],[]]", "trailing characters at line 1 column 11"},
      {"[[],[],[] 1]", "expected `,` or `]` at line 1 column 11"},
      {"true", "invalid type: boolean `true`, expected struct EncryptedMessage at line 1 column 4"},
      {R"({"nonce_bytes":"AAAA"})", "invalid type: string \"AAAA\", expected a sequence at line 1 column 21"},
      {R"({"ciphertext":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 18"},
      {R"({"encrypted_key":[1,]})", "trailing comma at line 1 column 21"},
      {encrypted_object + "\n" + encrypted_object, "trailing characters at line 2 column 1"},
  });
}

TEST(DecodeEncrypted, AcceptsBothForms) {
  // In field order: encrypted_key, nonce_bytes, ciphertext. The one-byte nonce and the empty
  // ciphertext are accepted, so decoding does not check these lengths; code that uses the fields
  // has to do so itself.
  const EncryptedMessage expected{{1, 2}, {255}, {}};
  // The list holds C strings, and each is copied into input, which keeps the bytes alive for the
  // span through the loop body.
  for (const std::string input :
       {R"({"ciphertext":[],"nonce_bytes":[255],"encrypted_key":[1,2]})",
        "[[1,2],[255],[]]\n", R"({"encrypted_key":[1,2],"x":[{}],"nonce_bytes":[255],"ciphertext":[]})"}) {
    SCOPED_TRACE(input);
    const auto decoded = protocol::decode_encrypted(as_bytes(input));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, expected);
  }
}

TEST(DecodeReply, ReadsItsTwoFieldsByTheSameRules) {
  const auto decoded = protocol::decode_reply(
      as_bytes(R"({"nonce_bytes":[9,8],"encrypted_message":[1,2,3]})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  // The struct has encrypted_message first and nonce_bytes second, the reverse of the text above,
  // so fields matched by position and not by name would come out swapped.
  EXPECT_EQ(*decoded, (protocol::EncryptedReply{{1, 2, 3}, {9, 8}}));

  // Two elements are expected here instead of three: a single list is too short at its closing
  // bracket, byte 4, and a third list is already trailing characters at byte 8.
  expect_failures(protocol::decode_reply, {
      {"{}", "missing field `encrypted_message` at line 1 column 2"},
      {"[[]]", "invalid length 1, expected struct EncryptedReply with 2 elements at line 1 column 4"},
      {"[[],[],[]]", "trailing characters at line 1 column 8"},
      {"5", "invalid type: integer `5`, expected struct EncryptedReply at line 1 column 1"},
  });
}

}  // namespace
