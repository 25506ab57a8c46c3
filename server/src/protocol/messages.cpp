/*
 * Converts the three message types to and from JSON through one constant schema per type, which
 * pairs each JSON name with a pointer to the member that holds it. Decoding picks the object or
 * the array form by the first byte after whitespace, fills a local message field by field, and
 * then requires that only whitespace follows. Rendering walks the same schema and always writes
 * the object form. Overloads on the member's type choose how a value is read or written, so the
 * two directions share their names and order.
 */
#include "protocol/messages.hpp"

#include <algorithm>
#include <variant>

#include "protocol/json_failure.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace protocol {

namespace {

using Nonce = std::array<std::uint8_t, 32>;

// One field of a message: its JSON name and the member that holds it; the member's type decides
// the field's JSON type.
template <class Message>
struct Field {
  std::string_view name;
  // A member of another type needs a new alternative here and an overload of both read_field_value
  // and append_field_value.
  std::variant<Bytes Message::*, std::string Message::*, Nonce Message::*> member;
};

template <class Message, std::size_t count>
struct Schema {
  // These texts become part of the failures reported to the caller, so a change in wording changes
  // what decoding returns.
  std::string_view struct_name;        // expected, where another kind of value stands
  std::string_view array_form_length;  // expected, when the array form has too few elements
  std::array<Field<Message>, count> fields;
};

// The order of the fields matters: it gives the positions in the array form, the order of
// rendering, and which missing field is reported first.
constexpr Schema<HelloMessage, 3> hello_schema{
    "struct HelloMessage",
    "struct HelloMessage with 3 elements",
    {{{"signed_message", &HelloMessage::signed_message},
      {"pub_key", &HelloMessage::pub_key},
      {"nonce", &HelloMessage::nonce}}}};

constexpr Schema<EncryptedMessage, 3> encrypted_schema{
    "struct EncryptedMessage",
    "struct EncryptedMessage with 3 elements",
    {{{"encrypted_key", &EncryptedMessage::encrypted_key},
      {"nonce_bytes", &EncryptedMessage::nonce_bytes},
      {"ciphertext", &EncryptedMessage::ciphertext}}}};

constexpr Schema<EncryptedReply, 2> reply_schema{
    "struct EncryptedReply",
    "struct EncryptedReply with 2 elements",
    {{{"encrypted_message", &EncryptedReply::encrypted_message},
      {"nonce_bytes", &EncryptedReply::nonce_bytes}}}};

json::Result<void> read_field_value(json::Reader& reader, Bytes& out) {
  return reader.read_byte_array(out);
}
json::Result<void> read_field_value(json::Reader& reader, std::string& out) {
  return reader.read_text(out);
}
json::Result<void> read_field_value(json::Reader& reader, Nonce& out) {
  return reader.read_nonce(out);
}

template <class Message>
json::Result<void> read_field(json::Reader& reader, const Field<Message>& field,
                              Message& message) {
  // The visitor gets a typed member pointer, so overload resolution picks the reader: text for
  // pub_key, exactly 32 byte values for nonce.
  return std::visit([&](auto member) { return read_field_value(reader, message.*member); },
                    field.member);
}

// Accepts the members in any order and skips unknown ones after checking their syntax. A repeated
// known field fails, as does an absent one; an unknown name may repeat, since only schema fields
// are tracked in seen.
template <class Message, std::size_t count>
json::Result<void> read_object_form(json::Reader& reader, const Schema<Message, count>& schema,
                                    Message& message) {
  std::array<bool, count> seen{};
  std::string key;
  const json::Result<void> members =
      reader.read_object(key, [&](const std::string& name) -> json::Result<void> {
        const auto field = std::find_if(schema.fields.begin(), schema.fields.end(),
                                        [&](const Field<Message>& f) { return f.name == name; });
        if (field == schema.fields.end()) {
          // read_object leaves the colon to this callback, so it must be consumed even when the
          // value is thrown away.
          if (json::Result<void> colon = reader.read_colon(); !colon) return colon;
          return reader.skip_value();
        }
        const auto index = static_cast<std::size_t>(field - schema.fields.begin());
        // Checked before the colon and the value are read, so a duplicate fails at the offset
        // after its key and whitespace, and the value read first is never overwritten.
        if (seen[index]) {
          return reader.cursor().fail(
              {json::FailureKind::duplicate_field, reader.cursor().offset(), {}, field->name});
        }
        seen[index] = true;
        if (json::Result<void> colon = reader.read_colon(); !colon) return colon;
        return read_field(reader, *field, message);
      });
  if (!members) return members;
  // Runs once the closing brace is read, so the failure's offset lies after it. An object holding
  // only "nonce" reports signed_message, the first gap in schema order, even though pub_key is
  // missing too.
  for (std::size_t index = 0; index < count; ++index) {
    if (!seen[index]) {
      return reader.cursor().fail(
          {json::FailureKind::missing_field, reader.cursor().offset(), {}, schema.fields[index].name});
    }
  }
  return {};
}

template <class Message, std::size_t count>
json::Result<void> read_array_form(json::Reader& reader, const Schema<Message, count>& schema,
                                   Message& message) {
  // The exact length keeps index below count, so the lookup in fields stays in range. Elements are
  // matched by position alone: in a hello, index 1 is read as pub_key.
  return reader.read_sequence(count, schema.array_form_length, [&](std::size_t index) {
    return read_field(reader, schema.fields[index], message);
  });
}

template <class Message, std::size_t count>
std::expected<Message, JsonError> decode_message(std::span<const std::uint8_t> bytes,
                                                 const Schema<Message, count>& schema) {
  json::Reader reader(bytes);
  json::Cursor& cursor = reader.cursor();
  // Filled in place while reading; after a failure it is dropped, so a caller never sees a partly
  // read message.
  Message message;
  cursor.skip_whitespace();
  json::Result<void> decoded;
  if (cursor.peek_is('{')) {
    decoded = read_object_form(reader, schema, message);
  } else if (cursor.peek_is('[')) {
    decoded = read_array_form(reader, schema, message);
  } else {
    decoded = reader.reject_value(schema.struct_name);
  }
  // Looked at only after a complete value, so an earlier failure is not replaced by one about
  // trailing bytes.
  if (decoded) {
    cursor.skip_whitespace();
    if (!cursor.at_end()) {
      decoded = cursor.fail_at_byte(json::FailureKind::trailing_characters,
                                    json::FailureKind::trailing_characters);
    }
  }
  // The failed result only signals that something went wrong; the details are taken from the
  // cursor and converted with the help of the original bytes.
  if (!decoded) return std::unexpected(json::to_json_error(cursor.failure(), bytes));
  return message;
}

void append_field_value(std::string& out, const Bytes& value) {
  json::append_byte_array(out, value);
}
void append_field_value(std::string& out, const std::string& value) {
  json::append_string(out, value);
}
void append_field_value(std::string& out, const Nonce& value) {
  json::append_byte_array(out, value);
}

template <class Message, std::size_t count>
std::string render_message(const Message& message, const Schema<Message, count>& schema) {
  std::string out;
  out.reserve(128);
  // The first field is preceded by the opening brace and later ones by a comma, so a schema must
  // have at least one field for the output to be an object.
  char separator = '{';
  for (const Field<Message>& field : schema.fields) {
    out += separator;
    separator = ',';
    out += '"';
    // Names are written without escaping, so a schema name must not contain a quote, a backslash
    // or a control byte.
    out += field.name;
    out += "\":";
    std::visit([&](auto member) { append_field_value(out, message.*member); }, field.member);
  }
  out += '}';
  return out;
}

}  // namespace

std::expected<HelloMessage, JsonError> decode_hello(std::span<const std::uint8_t> bytes) {
  return decode_message(bytes, hello_schema);
}

std::expected<EncryptedMessage, JsonError> decode_encrypted(std::span<const std::uint8_t> bytes) {
  return decode_message(bytes, encrypted_schema);
}

std::expected<EncryptedReply, JsonError> decode_reply(std::span<const std::uint8_t> bytes) {
  return decode_message(bytes, reply_schema);
}

std::string render_hello(const HelloMessage& message) {
  return render_message(message, hello_schema);
}

std::string render_encrypted(const EncryptedMessage& message) {
  return render_message(message, encrypted_schema);
}

std::string render_reply(const EncryptedReply& reply) { return render_message(reply, reply_schema); }

}  // namespace protocol
