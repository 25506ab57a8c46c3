#pragma once
// JSON as grade writes it: one member per line, so that a reader (and a diff) sees one fact per
// line. Values are given rendered, by the functions below.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

// json_string: text as a JSON string, valid UTF-8, every control character escaped, and every
// character visible_text shows by its code too.
std::string json_string(std::string_view text);
// json_optional: json_string of the text, or null.
std::string json_optional(const std::optional<std::string>& text);
// json_flag: true or false.
std::string json_flag(bool flag);
// json_decimal: a number with up to three decimals, as 0.5 or 12.345.
std::string json_decimal(double number);
// json_number: the number, or null.
template <class Number>
std::string json_number(const std::optional<Number>& number) { return number ? std::to_string(*number) : "null"; }

class JsonWriter {
 public:
  // open starts an object or array ('{' or '['), under key inside an object, or with an empty key
  // inside an array or at the top; close ends it with its closing bracket.
  void open(std::string_view key, char bracket);
  void close(char bracket);
  // value: a member or element, rendered.
  void value(std::string_view key, std::string_view rendered);
  // texts: an array of strings.
  void texts(std::string_view key, const std::vector<std::string>& texts);
  // text: the whole document, ending with a line feed.
  std::string text() const { return out_ + "\n"; }

 private:
  void start(std::string_view key);
  std::string out_;
  std::vector<bool> firsts_;
};

}  // namespace grade
