// Many clients at once against the built binary: all are served, none delays another, and every
// console line stays whole.

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "client_crypto.hpp"
#include "server_process.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::MessageRecipe;
using testing_support::ServerProcess;
using testing_support::TestClient;

// Both counts are also built into the expected output: each rubric line must appear client_count
// times, and the conversation list is written out for two messages, so a change of
// messages_per_client needs new texts there. One message would not do, as the last 20 points are
// for a new key and nonce in every message.
constexpr int client_count = 200;
constexpr int messages_per_client = 2;

// What one client carries from phase to phase. The nonce is drawn when the object is made, so the
// value sent is the one the answer is checked against; server_key is filled in from the hello
// answer, and recipes gains one entry per round.
struct Participant {
  TestClient connection;
  testing_support::Nonce nonce = testing_support::random_nonce();
  crypto::PkeyPtr server_key;
  std::vector<MessageRecipe> recipes;
};

TEST(Concurrency, TwoHundredClientsAtOnceAllScoreFullMarks) {
  ServerProcess server({"--grade"});
  ASSERT_TRUE(server.wait_until_listening());

  // A client that connects and stays silent holds its own task only.
  TestClient silent;
  ASSERT_TRUE(silent.connected());

  // Pointers, so that growing the vector never moves a Participant and its open connection.
  std::vector<std::unique_ptr<Participant>> clients;
  for (int i = 0; i < client_count; ++i) {
    clients.push_back(std::make_unique<Participant>());
    ASSERT_TRUE(clients.back()->connection.connected());
  }
  // Each phase sends for every client before it reads any answer, so the server holds all the
  // conversations at the same time.
  for (auto& client : clients) {
    ASSERT_TRUE(client->connection.send(protocol::render_hello({{}, "", client->nonce})));
  }
  for (auto& client : clients) {
    const auto answer = client->connection.receive_json();
    ASSERT_TRUE(answer);
    const auto hello = protocol::decode_hello(testing_support::as_bytes(*answer));
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->nonce, client->nonce);
    auto key = client::load_public_key(hello->pub_key);
    ASSERT_TRUE(key);
    // The signature must cover this client's own nonce, so an answer meant for another client
    // fails here.
    ASSERT_TRUE(client::verify_nonce_signature(**key, client->nonce, hello->signed_message));
    client->server_key = std::move(*key);
  }
  for (int message = 0; message < messages_per_client; ++message) {
    for (auto& client : clients) {
      MessageRecipe& recipe = client->recipes.emplace_back();
      recipe.plaintext = testing_support::as_bytes("message " + std::to_string(message));
      ASSERT_TRUE(client->connection.send(testing_support::encrypted_message(*client->server_key, recipe)));
    }
    for (auto& client : clients) {
      const auto answer = client->connection.receive_json();
      ASSERT_TRUE(answer);
      const auto reply = protocol::decode_reply(testing_support::as_bytes(*answer));
      ASSERT_TRUE(reply);
      // The send loop has just added one recipe to each client, so back() holds the key this reply
      // is opened with.
      const MessageRecipe& recipe = client->recipes.back();
      const auto opened = client::gcm_open(recipe.key, reply->nonce_bytes, reply->encrypted_message);
      ASSERT_TRUE(opened);
      ASSERT_EQ(*opened, recipe.plaintext);
    }
  }
  std::vector<std::string> addresses;
  for (auto& client : clients) {
    addresses.push_back(client->connection.address());
    client->connection.close();
  }

  // The output is compared in full below, so it may be read only after every closed client has its
  // report.
  for (const std::string& address : addresses) ASSERT_TRUE(server.wait_for_report(address, 120s));
  ASSERT_TRUE(server.wait_for_complete_reports(addresses.size(), 120s));
  // Every line is one of the lines a client of this test can cause, whole; each client's own
  // lines come in the order of its conversation.
  const std::string out = server.stdout_text();
  std::map<std::string, std::vector<std::string>> lines_of;
  std::map<std::string, int> rubric_lines;
  std::istringstream stream(out);
  std::string line;
  std::getline(stream, line);
  EXPECT_EQ(line, "Server listening on 127.0.0.1:2222");
  std::getline(stream, line);
  EXPECT_EQ(line, "Grading mode: printing each client's progress against the rubric");
  while (std::getline(stream, line)) {
    // Rubric lines carry no address, so they can be counted but not matched to a client.
    if (line.starts_with("  ")) {
      ++rubric_lines[line];
      continue;
    }
    ASSERT_TRUE(line.starts_with("[")) << line;
    const auto end = line.find("] ");
    ASSERT_NE(end, std::string::npos) << line;
    // For "[A] connected" end is 2: substr(1, 1) gives "A" and substr(4) gives "connected".
    lines_of[line.substr(1, end - 1)].push_back(line.substr(end + 2));
  }
  const std::vector<std::string> conversation{
      "connected",
      "valid Hello Message",
      "message 1: valid Encrypted Message",
      "message 1: symmetric key decrypted with the server's private key",
      "message 1: decrypted to \"message 0\"",
      "message 2: valid Encrypted Message",
      "message 2: symmetric key decrypted with the server's private key",
      "message 2: decrypted to \"message 1\"",
      "disconnected. Score: 100/100",
  };
  ASSERT_EQ(lines_of.size(), addresses.size() + 1);  // the silent client printed "connected"
  // The size is checked before this loop because operator[] adds an empty entry for an address it
  // does not find, which then fails the comparison.
  for (const std::string& address : addresses) EXPECT_EQ(lines_of[address], conversation) << address;
  // The whole map is compared, so a rubric line with any other text, such as a lower mark, is an
  // extra key and fails.
  EXPECT_EQ(rubric_lines, (std::map<std::string, int>{
                              {"  20/20  Valid Hello Message", client_count},
                              {"  20/20  Valid Encrypted Message", client_count},
                              {"  20/20  Symmetric key encrypted with the server's public key", client_count},
                              {"  20/20  Message correctly encrypted with the symmetric key and nonce", client_count},
                              {"  20/20  New key and nonce for every message (2 messages)", client_count},
                          }));
  EXPECT_EQ(server.stderr_text(), "");
}

}  // namespace
