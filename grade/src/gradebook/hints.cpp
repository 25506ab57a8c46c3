/*
 * Turns an error text from the server into a likely cause and a fix in plain words. find_hint is
 * the way in: core_error_text strips what varies between errors, the table's rows are tried from
 * the top with matches_pattern, and the first that fits has its Markdown cells rendered by
 * plain_text. A link to a section of the guide goes through guide_place, which adds the section's
 * title and guide_location. That location is the one piece of state that changes, so it has to be
 * set before hints are rendered. The order of the table matters both for matching and for fixes
 * that say "as above".
 */
#include "gradebook/hints.hpp"

#include <cctype>

namespace grade {
namespace {

// Set once, before grading begins: where the class reads the guide, when the instructor said.
std::string guide_location;

// The guide's sections that its error tables link to, by their anchors, each as its heading
// reads; hints_test checks them against docs/protocol.md.
constexpr std::pair<std::string_view, std::string_view> linked_sections[] = {
    {"#2-the-messages", "The messages"},
    {"#4-the-cryptography", "The cryptography"},
    {"#5-how-messages-travel-one-read-is-one-message", "How messages travel: one read is one message"},
};

// "section 4" with the anchor #4-the-cryptography: "section 4 ("The cryptography") of the guide",
// and where the class reads it.
std::string guide_place(std::string_view link_text, std::string_view anchor) {
  // The link's own words stay in front, so the sentence around the link still reads. With the
  // location "the course page", "section 4" becomes: section 4 ("The cryptography") of the guide
  // at the course page.
  std::string place(link_text);
  for (const auto& [linked, title] : linked_sections) {
    // The anchor must equal a listed one exactly, with its #. One that is not listed adds no title
    // and leaves "section 4 of the guide".
    if (linked == anchor) place += " (\"" + std::string(title) + "\")";
  }
  return place + " of the guide" + (guide_location.empty() ? "" : " at " + guide_location);
}

// In UTF-8 this one character takes three bytes, which is why matches_pattern steps over
// ellipsis.size() and not over one char. Three full stops in a pattern would be no wildcard.
constexpr std::string_view ellipsis = "…";

// Generated from the error tables of docs/protocol.md; hints_test checks that the two agree.
const std::vector<Hint> table = {
    {R"~(EOF while parsing a value)~",
     R"~(the read held nothing but whitespace; or the message was cut just after a `:` or a `,` (sent in several writes, or longer than 4096 bytes))~",
     R"~(send each message whole, in one write, under 4096 bytes ([section 5](#5-how-messages-travel-one-read-is-one-message)))~"},
    {R"~(EOF while parsing a list)~",
     R"~(the message ended inside an array: cut in pieces or longer than 4096 bytes (then at column 4096), or a `]` is missing)~",
     R"~(as above; check your brackets)~"},
    {R"~(EOF while parsing an object)~",
     R"~(the message ended inside an object: the final `}` is missing, or the message was cut)~",
     R"~(as above)~"},
    {R"~(EOF while parsing a string)~",
     R"~(the message ended inside a string: a closing `"` is missing, or it was cut inside a string)~",
     R"~(as above)~"},
    {R"~(expected \`:\`)~",
     R"~(a key is not followed by a colon, as in `{"nonce" [1,2]}`)~",
     R"~(write `"key":value`)~"},
    {R"~(expected \`,\` or \`]\`)~",
     R"~(inside an array, an element is followed by something other than `,` or `]`, as in `[1 2]` or `[1;2]`)~",
     R"~(separate values with commas)~"},
    {R"~(expected \`,\` or \`}\`)~",
     R"~(inside an object, a member is followed by something other than `,` or `}`)~",
     R"~(separate members with commas)~"},
    {R"~(expected ident)~",
     R"~(a misspelt `true`, `false` or `null`, as in `nul` or `tru`)~",
     R"~(use a JSON library rather than building text by hand)~"},
    {R"~(expected value)~",
     R"~(a byte that cannot begin a JSON value: Python's `None`, `True`, `b'…'`, a `NaN`, a text that is not JSON at all, a byte-order mark at the very start, or the two bytes of length that Java's `DataOutputStream.writeUTF` puts in front (both at line 1 column 1))~",
     R"~(send real JSON, UTF-8 without a byte-order mark)~"},
    {R"~(invalid escape)~",
     R"~(a backslash followed by a letter JSON does not know, as in `"C:\keys"`, or `\u` with a non-hex digit)~",
     R"~(escape backslashes as `\\` (a JSON library does it for you))~"},
    {R"~(invalid number)~",
     R"~(a malformed number: `07`, `-`, `1.`, `1e`)~",
     R"~(write byte values as plain integers)~"},
    {R"~(number out of range)~",
     R"~(a byte value such as `1e400`, too large even for a floating-point number)~",
     R"~(write byte values as integers 0 to 255)~"},
    {R"~(invalid unicode code point)~",
     R"~(a key, the `pub_key` string, or a string where another value belongs, is not valid UTF-8 (for example Latin-1 text))~",
     R"~(encode your JSON text as UTF-8)~"},
    {R"~(control character (\u0000-\u001F) found while parsing a string)~",
     R"~(a raw control byte inside a string, usually a real line feed or tab, for example PEM text pasted into `pub_key` without escaping its line feeds)~",
     R"~(let a JSON library write your strings, or send `""`)~"},
    {R"~(key must be a string)~",
     R"~(an object member does not start with `"`: single quotes (Python's `str(dict)` gives `{'nonce': …}`), unquoted keys as in JavaScript source)~",
     R"~(send `json.dumps(…)` / `JSON.stringify(…)` output, not a language's own printout)~"},
    {R"~(lone leading surrogate in hex escape)~",
     R"~(a `\uDC00`…`\uDFFF` escape on its own, or a `\uD800`…`\uDBFF` escape followed by an escape that is not a low surrogate)~",
     R"~(write valid UTF-16 escape pairs, or plain UTF-8)~"},
    {R"~(unexpected end of hex escape)~",
     R"~(a `\uD800`…`\uDBFF` escape not followed by a second `\u` escape)~",
     R"~(as above)~"},
    {R"~(trailing comma)~",
     R"~(a comma right before `]` or `}`, as in `[1,2,]`)~",
     R"~(remove it)~"},
    {R"~(trailing characters)~",
     R"~(something after the end of the message: two messages in one read (you did not wait for the answer), a zero byte at the end (a C string sent with its terminator), a 33rd value in `nonce`, or a fourth element in the array form)~",
     R"~(send one message per write and wait for the answer; send exactly the JSON bytes; send exactly 32 nonce values)~"},
    {R"~(missing field \`…\`)~",
     R"~(a field is absent from the object form, often misspelt (`nonceBytes`, `nonce_byte`, `encryptedKey`, `cipher_text`); the first missing one is named. "missing field \`encrypted_key\`" after a valid hello usually means you sent a second hello)~",
     R"~(use the exact field names of [section 2](#2-the-messages))~"},
    {R"~(duplicate field \`…\`)~",
     R"~(the same field appears twice in one object)~",
     R"~(give every field once)~"},
    {R"~(invalid length …, expected an array of length 32)~",
     R"~(the hello's `nonce` has fewer than 32 values; the number found is shown, as in "invalid length 31, expected an array of length 32")~",
     R"~(send exactly 32 bytes; a nonce of 33 or more values gives "trailing characters")~"},
    {R"~(invalid length …, expected struct HelloMessage with 3 elements)~",
     R"~(the array form of the hello has fewer than three elements (`[]` gives 0))~",
     R"~(send `[signed_message, pub_key, nonce]`, or use the object form)~"},
    {R"~(invalid length …, expected struct EncryptedMessage with 3 elements)~",
     R"~(the array form of an encrypted message has fewer than three elements)~",
     R"~(send `[encrypted_key, nonce_bytes, ciphertext]`, or use the object form)~"},
    {R"~(invalid type: string "…", expected a sequence)~",
     R"~(a byte string sent as text, usually base64 or hex, as in `"signed_message":"AAEC"`)~",
     R"~(send a JSON array of integers)~"},
    {R"~(invalid type: string "…", expected an array of length 32)~",
     R"~(the hello's `nonce` sent as text (base64, hex))~",
     R"~(send 32 integers in an array)~"},
    {R"~(invalid type: map, expected a sequence)~",
     R"~(a byte string sent as an object, as JavaScript's `JSON.stringify` does with a `Buffer` (`{"type":"Buffer","data":[…]}`) or a `Uint8Array` (`{"0":…,"1":…}`))~",
     R"~(convert first, e.g. `Array.from(bytes)`)~"},
    {R"~(invalid type: null, expected a sequence)~",
     R"~(a byte string sent as `null` (Python `None`, Java `null`))~",
     R"~(send `[]` if you have nothing to send)~"},
    {R"~(invalid type: sequence, expected a string)~",
     R"~(`pub_key` sent as an array (for example the bytes of a PEM text))~",
     R"~(send a string, e.g. `""`)~"},
    {R"~(invalid type: null, expected a string)~",
     R"~(`pub_key` sent as `null`)~",
     R"~(send `""`)~"},
    {R"~(invalid type: integer \`…\`, expected a sequence)~",
     R"~(a single number where a byte array belongs)~",
     R"~(wrap the bytes in `[` `]`)~"},
    {R"~(invalid type: floating point \`1.0\`, expected u8)~",
     R"~(a byte value written with a fraction or an exponent (`1.0`; `1e2` shows as \`100.0\`; `-0` counts as one too))~",
     R"~(write integers)~",
     {R"~(invalid type: floating point `…`, expected u8)~"}},
    {R"~(invalid type: string "7", expected u8)~",
     R"~(a byte value written in quotes)~",
     R"~(write the bare number)~",
     {R"~(invalid type: string …, expected u8)~"}},
    {R"~(invalid type: boolean \`true\`, expected u8)~",
     R"~(a boolean (or another kind of value) inside a byte array)~",
     R"~(only integers 0 to 255 belong there)~",
     {R"~(invalid type: …, expected u8)~"}},
    {R"~(invalid value: integer \`-56\`, expected u8)~",
     R"~(a negative byte value, typically Java's signed `byte` or C's `char` (signed too on most machines))~",
     R"~(write `b & 0xFF`; in C keep bytes as `unsigned char`)~",
     {R"~(invalid value: integer `-…`, expected u8)~"}},
    {R"~(invalid value: integer \`256\`, expected u8)~",
     R"~(a value above 255)~",
     R"~(one array element per byte, 0 to 255)~",
     {R"~(invalid value: integer `…`, expected u8)~"}},
    {R"~(invalid type: string "…", expected struct HelloMessage)~",
     R"~(the whole message is a JSON string, for example JSON encoded twice)~",
     R"~(encode the message once)~"},
    {R"~(invalid type: null, expected struct HelloMessage)~",
     R"~(the message is `null` instead of an object or an array; a number or a boolean shows as integer \`…\` or boolean \`…\`, and after the hello the text ends "expected struct EncryptedMessage")~",
     R"~(send an object (or the array form))~",
     {R"~(invalid type: …, expected struct HelloMessage)~", R"~(invalid type: …, expected struct EncryptedMessage)~"}},
    {R"~(could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error)~",
     R"~(`encrypted_key` is not exactly 256 bytes; or it was made with PKCS #1 v1.5 padding instead of OAEP; or OAEP with SHA-1 (the default of many libraries, for the OAEP hash or for MGF1 only, as in Java); or with a label; or with the wrong public key (hard-coded, or taken from an earlier run of the server: the key changes at every start))~",
     R"~(RSA-OAEP with SHA-256 **and** MGF1-SHA-256, empty label, with the `pub_key` of this connection's hello answer; see [section 4](#4-the-cryptography))~"},
    {R"~(could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): rng error, or …: internal error)~",
     R"~(a failure inside the server, not caused by your client)~",
     R"~(tell your instructor; try again)~",
     {R"~(could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): rng error)~", R"~(could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): internal error)~"}},
    {R"~(the AES key must be 256 bits)~",
     R"~(the wrapping was right, but what you wrapped is not 32 bytes: an AES-128 (16-byte) or AES-192 (24-byte) key, or the key's hex (64 bytes) or base64 (44 bytes) text)~",
     R"~(generate a 32-byte key and wrap those raw bytes)~"},
    {R"~(the nonce must be 96 bits)~",
     R"~(`nonce_bytes` is not 12 bytes: a 16-byte IV out of CBC habit, or the 32-byte hello nonce reused)~",
     R"~(12 fresh random bytes for every message)~"},
    {R"~(could not decrypt the message with the AES key and nonce)~",
     R"~(the GCM tag did not check out: the tag is missing (your library returned it separately) or put in front instead of at the end; the nonce was put in front of the ciphertext (Go's `gcm.Seal(nonce, nonce, …)`); the tag is shorter than 16 bytes (Java's `GCMParameterSpec(96, …)` makes a 12-byte tag); associated data was used; the ciphertext was made with another key or nonce than the ones you sent, or with another mode (CBC, CTR); the ciphertext has fewer than 16 bytes)~",
     R"~(encrypt with AES-256-GCM, no associated data, the same key and nonce that you send, and append the 16-byte tag)~"},
    {R"~(could not encrypt the response)~",
     R"~(should never happen (the server failed to encrypt its reply); it has no "message N: " prefix)~",
     R"~(tell your instructor)~"},
    {R"~(Connection reset by peer (os error 104))~",
     R"~(your side of the connection was torn down rather than closed: most often you closed the socket while a reply was still unread, or your program crashed or was killed)~",
     R"~(read every answer before closing, then close the socket normally)~"},
    {R"~(Broken pipe (os error 32))~",
     R"~(the server went on writing into a connection that your client had closed and that its first write had already reset; with answers of a few kilobytes on one machine each answer leaves in one write, so you should not see this line)~",
     R"~(wait for each answer before closing)~"},
};

// Takes prefix, at least one digit and after off the front of text, and tells whether it could.
// With "message " and ": ", the text "message 12: the nonce must be 96 bits" becomes "the nonce
// must be 96 bits". On false, text is left as it was, so the caller can go on with it.
bool starts_with_digits_then(std::string_view& text, std::string_view prefix, std::string_view after) {
  if (!text.starts_with(prefix)) return false;
  std::size_t at = prefix.size();
  const std::size_t digits_from = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  if (at == digits_from || text.substr(at, after.size()) != after) return false;
  text.remove_prefix(at + after.size());
  return true;
}

// Drops " at line L column C" from the end of a decoding error.
std::string_view without_position(std::string_view text) {
  // The last occurrence is taken, because the position stands at the end and the words before it
  // may quote what the client sent.
  const std::size_t at = text.rfind(" at line ");
  if (at == std::string_view::npos) return text;
  std::string_view rest = text.substr(at);
  if (!starts_with_digits_then(rest, " at line ", " column ")) return text;
  std::size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  return digits > 0 && digits == rest.size() ? text.substr(0, at) : text;
}

}  // namespace

std::span<const Hint> hint_table() { return table; }

// guide_place takes its titles from this same array, so checking this list against the guide also
// checks the titles that hints print.
std::span<const std::pair<std::string_view, std::string_view>> guide_sections_linked() { return linked_sections; }

// The result is a view into error_text, so the string behind that must outlive it. Prefixes come
// off from the outside in, the message number before the kind of message, and only a text with a
// decoding prefix can lose its position.
std::string_view core_error_text(std::string_view error_text) {
  std::string_view text = error_text;
  if (starts_with_digits_then(text, "message ", ": ")) {
    if (text.starts_with("invalid encrypted message: ")) {
      return without_position(text.substr(std::string_view("invalid encrypted message: ").size()));
    }
    // An error that is not about decoding, such as "the nonce must be 96 bits", loses only its
    // number.
    return text;
  }
  if (text.starts_with("invalid hello message: ")) {
    return without_position(text.substr(std::string_view("invalid hello message: ").size()));
  }
  return text;
}

// Walks the cell once, byte by byte; each kind of markup moves i to the last byte it used up, and
// the loop's ++i steps past that. A code span or link that is never closed is kept as ordinary
// text, so no cell is refused.
std::string plain_text(std::string_view markdown) {
  std::string out;
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    const char c = markdown[i];
    if (c == '\\' && i + 1 < markdown.size() && std::ispunct(static_cast<unsigned char>(markdown[i + 1]))) {
      out += markdown[++i];
    } else if (c == '`') {
      // A code span: its content as it stands, without the backticks.
      const std::size_t close = markdown.find('`', i + 1);
      if (close == std::string_view::npos) {
        out += c;
      } else {
        // Copied without a look inside, so backslashes, brackets and stars in code survive:
        // `"C:\keys"` and `[1,2,]` lose nothing but their backticks.
        out += markdown.substr(i + 1, close - i - 1);
        i = close;
      }
    } else if (c == '*' && i + 1 < markdown.size() && markdown[i + 1] == '*') {
      // Both stars of ** are dropped, one here and one by the loop, whether or not a closing pair
      // follows. A single star is kept.
      ++i;
    } else if (c == '[') {
      // The search runs on to the end of the cell, so a plain "[" standing before a real link
      // would be taken for the start of that link. Brackets meant as text belong in a code span or
      // behind a backslash.
      const std::size_t close = markdown.find("](", i);
      const std::size_t end = close == std::string_view::npos ? close : markdown.find(')', close);
      if (end == std::string_view::npos) {
        out += c;
      } else {
        // The link text is rendered by a call of its own, which resolves code and escapes inside
        // it. close is the index of "]", so the target begins two bytes further on.
        const std::string link_text = plain_text(markdown.substr(i + 1, close - i - 1));
        const std::string_view target = markdown.substr(close + 2, end - close - 2);
        // A target that starts with # is a section of the guide and becomes its place; any other
        // target is dropped, and only the link's words remain.
        out += target.starts_with("#") ? guide_place(link_text, target) : link_text;
        i = end;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Splits the pattern at its first "…" and leaves the rest, which may hold more of them, to a
// recursive call. Without one the two must be equal to the last byte: a pattern is not looked for
// inside a longer text.
bool matches_pattern(std::string_view text, std::string_view pattern) {
  const std::size_t wildcard = pattern.find(ellipsis);
  if (wildcard == std::string_view::npos) return text == pattern;
  const std::string_view head = pattern.substr(0, wildcard);
  const std::string_view tail = pattern.substr(wildcard + ellipsis.size());
  if (!text.starts_with(head)) return false;
  // Tries each end for the wildcard, shortest first. Starting at head.size() + 1 makes it stand
  // for at least one byte, and going up to text.size() lets a "…" at the end of a pattern take all
  // that is left. For "invalid type: …, expected u8" and "invalid type: map, expected u8" the head
  // has 14 bytes, so at runs 15, 16 and 17, where the tail fits.
  for (std::size_t at = head.size() + 1; at <= text.size(); ++at) {
    if (matches_pattern(text.substr(at), tail)) return true;
  }
  return false;
}

// The first row that matches wins, so a narrow row must stand before a wide one. "invalid value:
// integer `-56`, expected u8" fits both `-…` and `…`, and the row for negative values gets it by
// coming first. The floating point and string rows stand before "invalid type: …, expected u8" for
// the same reason.
std::optional<HintText> find_hint(std::string_view error_text) {
  const std::string_view core = core_error_text(error_text);
  for (std::size_t row = 0; row < table.size(); ++row) {
    const Hint& hint = table[row];
    bool matched = false;
    if (hint.patterns.empty()) {
      // The cell is Markdown and the server's text is not, so it is rendered first: \`:\` has to
      // become `:` to be equal. The patterns in the other branch are compared as they stand and
      // must be written without escapes.
      matched = matches_pattern(core, plain_text(hint.text));
    } else {
      for (std::string_view pattern : hint.patterns) matched = matched || matches_pattern(core, pattern);
    }
    if (!matched) continue;
    // "as above" in the guide refers to the row before; alone, a hint spells that fix out.
    std::string fix = plain_text(hint.fix);
    // Each turn swaps the leading "as above" for the fix of the row before and keeps what followed
    // it. For "EOF while parsing an object", row 2, the first turn gives "as above; check your
    // brackets" from row 1, and the second gives row 0's fix followed by "; check your brackets".
    // The test above > 0 stops the index at row 0.
    for (std::size_t above = row; fix.starts_with("as above") && above > 0; --above) {
      // A row inserted between an "as above" and the row it means would change the advice given.
      fix = plain_text(table[above - 1].fix) + fix.substr(std::string_view("as above").size());
    }
    return HintText{plain_text(hint.cause), std::move(fix)};
  }
  return std::nullopt;
}

// guide_place reads the location while rendering, so a text made before this call keeps the bare
// "of the guide". There is no lock, so it must not run while another thread renders hints.
void set_guide_location(std::string location) { guide_location = std::move(location); }

}  // namespace grade
