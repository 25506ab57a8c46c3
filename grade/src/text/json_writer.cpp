/*
 * Builds indented JSON in one growing string. Members, elements and brackets that open all pass
 * through start, which uses the stack of flags in firsts_ to place commas, line breaks and
 * indentation. Each close pops the flag its open pushed, so the two must pair up.
 */
#include "text/json_writer.hpp"

#include "protocol/json_writer.hpp"
#include "text/text.hpp"

#include <cstdio>

namespace grade {

std::string json_string(std::string_view text) {
  std::string out;
  protocol::json::append_string(out, valid_utf8(text));
  return with_hidden_characters_escaped(out);
}

std::string json_optional(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

std::string json_flag(bool flag) { return flag ? "true" : "false"; }

std::string json_decimal(double number) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", number);
  std::string out = text;
  while (out.ends_with('0')) out.pop_back();
  // 12.000 has lost its zeros by now and drops its point here, while 0.500 ends as 0.5.
  if (out.ends_with('.')) out.pop_back();
  // A small negative such as -0.0001 prints as -0.000, which trims to -0.
  return out == "-0" ? "0" : out;
}

void JsonWriter::open(std::string_view key, char bracket) {
  start(key);
  out_ += bracket;
  firsts_.push_back(true);
}

void JsonWriter::close(char bracket) {
  firsts_.pop_back();
  out_ += '\n' + std::string(2 * firsts_.size(), ' ') + bracket;
}

void JsonWriter::value(std::string_view key, std::string_view rendered) {
  start(key);
  out_ += rendered;
}

void JsonWriter::texts(std::string_view key, const std::vector<std::string>& texts) {
  open(key, '[');
  for (const std::string& text : texts) value("", json_string(text));
  close(']');
}

void JsonWriter::start(std::string_view key) {
  if (!firsts_.empty()) {
    if (!firsts_.back()) out_ += ',';
    firsts_.back() = false;
    out_ += '\n' + std::string(2 * firsts_.size(), ' ');
  }
  if (!key.empty()) out_ += json_string(key) + ": ";
}

}  // namespace grade
