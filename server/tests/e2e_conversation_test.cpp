// Whole conversations against the built binary in grading mode: for each scenario, the exact
// lines on standard output and standard error for that client.

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client_crypto.hpp"
#include "expected_lines.hpp"
#include "server_process.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::aes_key_refused;
using testing_support::Bytes;
using testing_support::closing;
using testing_support::error_line;
using testing_support::MessageRecipe;
using testing_support::ServerProcess;
using testing_support::TestClient;

// The score report of a client, its address written as {A}.
std::string report(int score, std::array<bool, 5> passed, const std::string& detail) {
  // Callers may give fewer than five flags; the rest are false. In the scenarios each true flag
  // goes with 20 points: {true, true} belongs to a score of 40.
  return testing_support::report("{A}", score, passed, detail);
}

// The three lines of a message that was accepted. Numbers start at 1, and shown is the text as the
// server prints it, quotes and escapes included, so abc is passed as "\"abc\"".
std::string message_lines(int number, const std::string& shown) {
  const std::string prefix = "[{A}] message " + std::to_string(number) + ": ";
  return prefix + "valid Encrypted Message\n" + prefix +
         "symmetric key decrypted with the server's private key\n" + prefix + "decrypted to " +
         shown + "\n";
}

const std::string hello_line = "[{A}] valid Hello Message\n";

// A scenario drives one client; it fails the test itself when the server answers wrongly.
struct Scenario {
  const char* name;
  std::function<void(TestClient&)> run;
  std::string out;  // after "[{A}] connected\n"
  // An empty string means that nothing may appear on standard error; printed_for then has no error
  // line to wait for.
  std::string err;
};

// Does the hello with a fresh nonce and hands the server's public key to rest. The key belongs to
// the local hello, so rest must not keep the reference. A failed hello ends only this function:
// rest is skipped and the caller goes on.
void hello_then(TestClient& client, const std::function<void(TestClient&, EVP_PKEY&)>& rest) {
  auto hello = client.hello(testing_support::random_nonce());
  ASSERT_TRUE(hello);
  rest(client, *hello->public_key);
}

// Sends the messages of recipes, each answered; then closes.
std::function<void(TestClient&)> messages(std::vector<MessageRecipe> recipes) {
  // The recipes are copied into the returned function because it runs long after the parameter is
  // gone; mutable lets the loop bind them as non-const references. The inner lambda can capture by
  // reference, since hello_then calls it before returning.
  return [recipes](TestClient& client) mutable {
    hello_then(client, [&](TestClient& c, EVP_PKEY& key) {
      for (MessageRecipe& recipe : recipes) {
        const auto reply = c.exchange(key, recipe);
        ASSERT_TRUE(reply);
        const auto opened = client::gcm_open(recipe.key, reply->nonce_bytes, reply->encrypted_message);
        ASSERT_TRUE(opened);
        // The server sends the client's text back, encrypted under the key of the same recipe but
        // with the nonce given in the reply.
        EXPECT_EQ(*opened, recipe.plaintext);
      }
    });
  };
}

// Sends the good messages of recipes and then one more, which the server must refuse.
std::function<void(TestClient&)> refused_after(std::vector<MessageRecipe> good, MessageRecipe bad) {
  return [good, bad](TestClient& client) mutable {
    hello_then(client, [&](TestClient& c, EVP_PKEY& key) {
      for (MessageRecipe& recipe : good) ASSERT_TRUE(c.exchange(key, recipe));
      EXPECT_TRUE(c.send(testing_support::encrypted_message(key, bad)));
      // Waiting for the server to close shows that the refusal ended the connection; returning at
      // once would let the client close first and hide a server that stayed open.
      EXPECT_TRUE(c.wait_closed());
    });
  };
}

// With no good messages before it, bad is message 1, the number the expected error lines carry.
std::function<void(TestClient&)> refused_message(MessageRecipe bad) { return refused_after({}, bad); }

// For text that is not built by encrypted_message; the public key is therefore ignored.
std::function<void(TestClient&)> refused_bytes_after_hello(std::string bytes) {
  return [bytes](TestClient& client) {
    hello_then(client, [&](TestClient& c, EVP_PKEY&) {
      EXPECT_TRUE(c.send(bytes));
      EXPECT_TRUE(c.wait_closed());
    });
  };
}

// Key and nonce stay as a new recipe has them. The scenario with two such messages expects the
// full 100 points, so default recipes must not share a key or nonce.
MessageRecipe with_plaintext(std::string text) {
  MessageRecipe recipe;
  recipe.plaintext = testing_support::as_bytes(text);
  return recipe;
}

// Equal arguments give equal bytes, which is how the reuse scenarios repeat a key or a nonce:
// fixed(32, 1) is the same 32-byte key each time.
Bytes fixed(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// The plaintext keeps its default, which the expected lines show as "hello".
MessageRecipe with(Bytes key, Bytes nonce) {
  MessageRecipe recipe;
  recipe.key = std::move(key);
  recipe.nonce = std::move(nonce);
  return recipe;
}

// Builds the table anew on each call. The stored functions own copies of their recipes, so they
// stay usable after the locals here are gone.
std::vector<Scenario> scenarios() {
  const std::string& no_check = testing_support::unchecked_detail;
  // Reuse costs the last 20 points only: the repeated message is still decrypted and answered, and
  // the score stops at 80.
  const std::string& reused = testing_support::reused_detail;
  const auto wrapped = [](client::KeyWrapping wrapping) {
    MessageRecipe recipe;
    recipe.wrapping = wrapping;
    return recipe;
  };
  MessageRecipe short_key;
  // 16 bytes is a valid AES key size, but the server demands 256 bits. It refuses before it
  // reports the key as decrypted, so the score stays at 40.
  short_key.key = fixed(16, 3);
  MessageRecipe short_nonce;
  // 128 bits in place of 96. The key is good here, so the client gets one step further than with
  // the short key and scores 60.
  short_nonce.nonce = fixed(16, 4);
  MessageRecipe flipped;
  flipped.flip_tag_bit = true;
  MessageRecipe with_associated_data;
  // A GCM tag also covers associated data, so a tag made over "header" does not match when the
  // message is opened without it.
  with_associated_data.associated_data = testing_support::as_bytes("header");
  MessageRecipe short_wrapped_key;
  // One byte below and, in the next recipe, one byte above the 256 bytes of an RSA value under the
  // server's key.
  short_wrapped_key.wrapped_key_size = 255;
  MessageRecipe long_wrapped_key;
  long_wrapped_key.wrapped_key_size = 257;
  // Well-formed JSON of the wrong kind: it is refused for the missing encrypted_key, and since the
  // parser notices this at the closing brace, the expected column is the length of the text.
  const std::string second_hello = protocol::render_hello({{}, "", {}});
  // What the server prints for a client whose first message it refuses: at the key, or at the
  // message itself once the key is unwrapped.
  const std::string key_refused =
      hello_line + "[{A}] message 1: valid Encrypted Message\n" + report(40, {true, true}, no_check);
  const std::string message_refused = hello_line + "[{A}] message 1: valid Encrypted Message\n"
                                      "[{A}] message 1: symmetric key decrypted with the server's private key\n" +
                                      report(60, {true, true, true}, no_check);

  // Several rows fix a choice the server makes. When key and nonce are both reused, only the key
  // is named. Message 3 repeating the key of message 1 shows that all earlier messages count, not
  // just the last. The byte 0xff is not valid UTF-8 and is shown as the replacement character, ef
  // bf bd. A third message that fails is left out of the count, so the report still says 100 and
  // "2 messages".
  return {
      {"score 0: an invalid hello",
       [](TestClient& c) {
         // Both braces are read before the missing field is noticed, hence column 2 in the
         // expected error.
         EXPECT_TRUE(c.send("{}"));
         EXPECT_TRUE(c.wait_closed());
       },
       report(0, {}, no_check),
       error_line("{A}", "invalid hello message: missing field `signed_message` at line 1 column 2")},
      {"score 20: hello, then close", [](TestClient& c) { hello_then(c, [](TestClient&, EVP_PKEY&) {}); },
       hello_line + report(20, {true}, no_check), ""},
      {"score 80: one message", messages({with_plaintext("abc")}),
       hello_line + message_lines(1, "\"abc\"") + report(80, {true, true, true, true}, no_check), ""},
      {"score 100: two fresh messages", messages({with_plaintext("one"), with_plaintext("two")}),
       hello_line + message_lines(1, "\"one\"") + message_lines(2, "\"two\"") +
           report(100, {true, true, true, true, true}, "2 messages"),
       ""},
      {"the key reused", messages({with(fixed(32, 1), fixed(12, 1)), with(fixed(32, 1), fixed(12, 2))}),
       hello_line + message_lines(1, "\"hello\"") + message_lines(2, "\"hello\"") +
           "[{A}] message 2: REUSED a key from an earlier message\n" +
           report(80, {true, true, true, true}, reused),
       ""},
      {"the nonce reused", messages({with(fixed(32, 1), fixed(12, 1)), with(fixed(32, 2), fixed(12, 1))}),
       hello_line + message_lines(1, "\"hello\"") + message_lines(2, "\"hello\"") +
           "[{A}] message 2: REUSED a nonce from an earlier message\n" +
           report(80, {true, true, true, true}, reused),
       ""},
      {"both reused, named as the key",
       messages({with(fixed(32, 1), fixed(12, 1)), with(fixed(32, 1), fixed(12, 1))}),
       hello_line + message_lines(1, "\"hello\"") + message_lines(2, "\"hello\"") +
           "[{A}] message 2: REUSED a key from an earlier message\n" +
           report(80, {true, true, true, true}, reused),
       ""},
      {"message 3 reuses the key of message 1",
       messages({with(fixed(32, 1), fixed(12, 1)), with(fixed(32, 2), fixed(12, 2)),
                 with(fixed(32, 1), fixed(12, 3))}),
       hello_line + message_lines(1, "\"hello\"") + message_lines(2, "\"hello\"") +
           message_lines(3, "\"hello\"") + "[{A}] message 3: REUSED a key from an earlier message\n" +
           report(80, {true, true, true, true}, reused),
       ""},
      {"plaintext renderings",
       messages({with_plaintext("Hello\n\""), with_plaintext("\xff"), with_plaintext("e\xcc\x81 it's"),
                 with_plaintext("tab\there \\ \x7f")}),
       hello_line + message_lines(1, "\"Hello\\n\\\"\"") + message_lines(2, "\"\xef\xbf\xbd\"") +
           message_lines(3, "\"e\\u{301} it's\"") + message_lines(4, "\"tab\\there \\\\ \\u{7f}\"") +
           report(100, {true, true, true, true, true}, "4 messages"),
       ""},
      {"a second hello in place of a message", refused_bytes_after_hello(second_hello),
       hello_line + report(20, {true}, no_check),
       error_line("{A}", "message 1: invalid encrypted message: missing field `encrypted_key` at line 1 column " +
                             std::to_string(second_hello.size()))},
      {"a wrapped key of 255 bytes", refused_message(short_wrapped_key), key_refused,
       error_line("{A}", "message 1: " + aes_key_refused)},
      {"a wrapped key of 257 bytes", refused_message(long_wrapped_key), key_refused,
       error_line("{A}", "message 1: " + aes_key_refused)},
      {"PKCS #1 v1.5 padding", refused_message(wrapped(client::KeyWrapping::pkcs1_v1_5)), key_refused,
       error_line("{A}", "message 1: " + aes_key_refused)},
      {"OAEP with SHA-1", refused_message(wrapped(client::KeyWrapping::oaep_sha1)), key_refused,
       error_line("{A}", "message 1: " + aes_key_refused)},
      {"a 16-byte AES key", refused_message(short_key), key_refused,
       error_line("{A}", "message 1: the AES key must be 256 bits")},
      {"a 16-byte nonce", refused_message(short_nonce), message_refused,
       error_line("{A}", "message 1: the nonce must be 96 bits")},
      {"a flipped tag bit", refused_message(flipped), message_refused,
       error_line("{A}", "message 1: could not decrypt the message with the AES key and nonce")},
      {"a tag made with associated data", refused_message(with_associated_data), message_refused,
       error_line("{A}", "message 1: could not decrypt the message with the AES key and nonce")},
      {"a failing third message keeps the score",
       refused_after({with_plaintext("one"), with_plaintext("two")}, flipped),
       hello_line + message_lines(1, "\"one\"") + message_lines(2, "\"two\"") +
           "[{A}] message 3: valid Encrypted Message\n"
           "[{A}] message 3: symmetric key decrypted with the server's private key\n" +
           report(100, {true, true, true, true, true}, "2 messages"),
       error_line("{A}", "message 3: could not decrypt the message with the AES key and nonce")},
      {"the array form and an unknown key",
       [](TestClient& client) {
         const auto nonce = testing_support::random_nonce();
         // The hello as a JSON array, its fields given by position: signed_message, pub_key,
         // nonce. The first two hold arbitrary values, which the server must accept from a client.
         std::string array_form = "[[1,2],\"free text\",[";
         for (std::size_t i = 0; i < nonce.size(); ++i) {
           if (i > 0) array_form += ',';
           array_form += std::to_string(nonce[i]);
         }
         // The newline after the array is whitespace to JSON and must not count as trailing
         // characters.
         array_form += "]]\n";
         EXPECT_TRUE(client.send(array_form));
         const auto answer = client.receive_json();
         ASSERT_TRUE(answer);
         const auto decoded = protocol::decode_hello(testing_support::as_bytes(*answer));
         ASSERT_TRUE(decoded);
         EXPECT_EQ(decoded->nonce, nonce);
         const auto key = client::load_public_key(decoded->pub_key);
         ASSERT_TRUE(key);
         MessageRecipe recipe;
         std::string message = testing_support::encrypted_message(**key, recipe);
         // Position 1 is just after the opening brace, and the text ends in a comma, so the
         // message's own fields follow as before. The server must skip the unknown field with its
         // nested values.
         message.insert(1, "\"extra\":{\"deep\":[1,{\"x\":null}],\"s\":\"\\u00e9\"},");
         EXPECT_TRUE(client.send(message));
         EXPECT_TRUE(client.receive_json());
       },
       hello_line + message_lines(1, "\"hello\"") + report(80, {true, true, true, true}, testing_support::unchecked_detail),
       ""},
  };
}

// One server in grading mode for the whole file; clients take turns, so that the lines printed
// while one of them runs are all its own.
class Graded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is static because GoogleTest makes a new fixture object for each test, while the
    // server has to outlive them all.
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--grade"});
    ASSERT_TRUE(server->wait_until_listening());
  }
  static void TearDownTestSuite() { server.reset(); }

  struct Printed {
    std::string out;
    std::string err;
  };

  // Runs one client to its end and gives what the server printed for it, its address as {A}.
  // Standard error has a reader of its own, so an expected error line is waited for as well.
  static Printed printed_for(const std::function<void(TestClient&)>& run,
                             const std::string& expected_err = "") {
    // The server's output only grows, so the lengths before the client connects mark where its own
    // lines begin. This holds only while no other client is connected.
    const std::size_t out_before = server->stdout_text().size();
    const std::size_t err_before = server->stderr_text().size();
    std::string address;
    {
      // The block ends the client before the wait for its report: the server prints the score at
      // the end of the connection, and a scenario that does not wait for the close would otherwise
      // never get one.
      TestClient client;
      EXPECT_TRUE(client.connected());
      address = client.address();
      run(client);
    }
    EXPECT_TRUE(server->wait_for_report(address));
    // The result is not checked, as a missing line shows up when the caller compares the text. The
    // expected text may be just the start of a line.
    if (!expected_err.empty()) server->wait_for_stderr(testing_support::replaced(expected_err, "{A}", address), 10s);
    // Ports differ from client to client; putting {A} back lets the expected texts be constants.
    const std::string tag = "[" + address + "]";
    return {testing_support::replaced(server->stdout_text().substr(out_before), tag, "[{A}]"),
            testing_support::replaced(server->stderr_text().substr(err_before), tag, "[{A}]")};
  }

  static inline std::unique_ptr<ServerProcess> server;
};

TEST_F(Graded, EachScenarioPrintsExactlyItsLines) {
  // A new client for each row, and only EXPECT below, so one wrong scenario does not stop the
  // others.
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    const Printed printed = printed_for(scenario.run, scenario.err);
    EXPECT_EQ(printed.out, "[{A}] connected\n" + scenario.out);
    EXPECT_EQ(printed.err, scenario.err);
  }
}

TEST_F(Graded, TwoMessagesInOneReadFailWithTrailingCharacters) {
  std::size_t first_length = 0;
  const Printed printed = printed_for([&](TestClient& client) {
    hello_then(client, [&](TestClient& c, EVP_PKEY& key) {
      MessageRecipe first, second;
      const std::string one = testing_support::encrypted_message(key, first);
      first_length = one.size();
      // Sent in one call so that the server can read both together; it takes what it has read as
      // one message and does not split it.
      EXPECT_TRUE(c.send(one + testing_support::encrypted_message(key, second)));
      EXPECT_TRUE(c.wait_closed());
    });
  }, "[{A}] message 1: invalid encrypted message: trailing characters");
  // The column is known only after the client has run, so printed_for waited for the text without
  // it. A first message of 900 characters puts the first surplus character in column 901.
  EXPECT_EQ(printed.err, "[{A}] message 1: invalid encrypted message: trailing characters at line 1 column " +
                             std::to_string(first_length + 1) + closing);
}

TEST_F(Graded, TheHelloAnswerIsCompactSignedAndCarriesTheKey) {
  const auto nonce = testing_support::random_nonce();
  std::optional<testing_support::ServerHello> answer;
  const Printed printed = printed_for([&](TestClient& client) { answer = client.hello(nonce); });
  ASSERT_TRUE(answer);
  const protocol::HelloMessage& hello = answer->message;
  EXPECT_EQ(hello.nonce, nonce);
  // 256 bytes is the length of a signature made with a 2048-bit RSA key.
  ASSERT_EQ(hello.signed_message.size(), 256u);
  EXPECT_TRUE(client::verify_nonce_signature(*answer->public_key, nonce, hello.signed_message));
  // The PEM text of a 2048-bit key: 27 characters of header line, 392 of base64 with 7 line ends,
  // and 25 of footer line make 451.
  EXPECT_EQ(hello.pub_key.size(), 451u);
  // Byte for byte the compact rendering: no whitespace, fields in order, "}" last.
  EXPECT_EQ(answer->raw, protocol::render_hello(hello));
  EXPECT_TRUE(answer->raw.starts_with("{\"signed_message\":["));
  // The line end inside the PEM text appears in JSON as a backslash and an n, not as a real
  // newline.
  EXPECT_NE(answer->raw.find(",\"pub_key\":\"-----BEGIN PUBLIC KEY-----\\n"), std::string::npos);
  EXPECT_EQ(printed.out, "[{A}] connected\n" + hello_line + report(20, {true}, testing_support::unchecked_detail));
}

TEST_F(Graded, RepliesToTheSameTextDiffer) {
  std::vector<protocol::EncryptedReply> replies;
  printed_for([&](TestClient& client) {
    hello_then(client, [&](TestClient& c, EVP_PKEY& key) {
      for (int i = 0; i < 2; ++i) {
        MessageRecipe recipe = with_plaintext("same");
        auto reply = c.exchange(key, recipe);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->nonce_bytes.size(), 12u);
        // GCM keeps the length of the text: 4 bytes for "same", then the 16-byte tag.
        EXPECT_EQ(reply->encrypted_message.size(), 4u + 16u);
        replies.push_back(std::move(*reply));
      }
    });
  });
  // An ASSERT inside the lambda leaves only the lambda, so the count is checked before indexing.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].nonce_bytes, replies[1].nonce_bytes);
  EXPECT_NE(replies[0].encrypted_message, replies[1].encrypted_message);
}

TEST(Ungraded, PrintsOnlyTheErrorLines) {
  ServerProcess server({});
  ASSERT_TRUE(server.wait_until_listening());
  std::string refused_address;
  {
    // A full conversation that would score in grading mode; here it must leave no trace on either
    // stream.
    TestClient good;
    auto hello = good.hello(testing_support::random_nonce());
    ASSERT_TRUE(hello);
    for (int i = 0; i < 2; ++i) {
      MessageRecipe recipe;
      ASSERT_TRUE(good.exchange(*hello->public_key, recipe));
    }
  }
  {
    TestClient refused;
    refused_address = refused.address();
    // Not JSON at all, so the parser stops at the first character, column 1.
    ASSERT_TRUE(refused.send("hello"));
    EXPECT_TRUE(refused.wait_closed());
  }
  const std::string error_line =
      testing_support::error_line(refused_address, "invalid hello message: expected value at line 1 column 1");
  ASSERT_TRUE(server.wait_for_stderr(error_line));
  EXPECT_EQ(server.stderr_text(), error_line);
  EXPECT_EQ(server.stdout_text(), testing_support::listening_line);
}

TEST(KeyPair, EachStartMakesANewKey) {
  std::vector<std::string> keys;
  for (int start = 0; start < 2; ++start) {
    // Local to the loop body, so the first server is gone before the second starts.
    ServerProcess server({});
    ASSERT_TRUE(server.wait_until_listening());
    TestClient client;
    const auto hello = client.hello(testing_support::random_nonce());
    ASSERT_TRUE(hello);
    keys.push_back(hello->message.pub_key);
  }
  // The whole PEM texts must differ. The prefix compared next is the 27-character header line and
  // 44 base64 characters, which encode 44 / 4 * 3 = 33 bytes.
  EXPECT_NE(keys[0], keys[1]);
  // The first 33 bytes of the key's DER are the same for every key.
  EXPECT_EQ(keys[0].substr(0, 27 + 44), keys[1].substr(0, 27 + 44));
}

}  // namespace
