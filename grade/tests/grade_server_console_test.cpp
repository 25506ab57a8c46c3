/*
 * Feeds console output of the grading server, line by line, to a grade::ServerConsole and checks
 * how it is sorted into connections, startup lines and other lines. Lines that begin with a
 * bracketed address are matched by that address, while rubric lines carry none and are placed by
 * which report awaits them, so the order of add_line calls is part of each test. The later tests
 * cover interleaved reports, a port used twice, stray lines and a flood that must not grow the
 * kept list without bound.
 */
#include "run/server_console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// A complete report: the disconnect line, then the five rubric lines in the order the console
// expects them. The last one carries a message count after the item's name.
const char* const full_report[] = {
    "[127.0.0.1:50312] disconnected. Score: 100/100",
    "  20/20  Valid Hello Message",
    "  20/20  Valid Encrypted Message",
    "  20/20  Symmetric key encrypted with the server's public key",
    "  20/20  Message correctly encrypted with the symmetric key and nonce",
    "  20/20  New key and nonce for every message (2 messages)",
};

// Gives the tests a console past its startup, since connections count only once the listening line
// has been read. Both lines fed here land in startup_lines().
grade::ServerConsole listening_console() {
  grade::ServerConsole console;
  console.add_line("Server listening on 127.0.0.1:2222");
  console.add_line("Grading mode: printing each client's progress against the rubric");
  return console;
}

TEST(ServerConsole, ReadsAWholeSession) {
  grade::ServerConsole console;
  console.add_line("[127.0.0.1:50312] connected");  // before the listening line: not a connection
  EXPECT_FALSE(console.listening());
  // Assignment replaces the whole console, so the early line above does not add to the counts
  // checked below.
  console = listening_console();
  EXPECT_TRUE(console.listening());
  // Message 1 quotes the phrase that ends an error line, yet error must stay empty because the
  // phrase is the client's text. Three lines speak of messages but the count must be 2, as message
  // 2 appears twice.
  for (const char* line : {"[127.0.0.1:50312] connected", "[127.0.0.1:50312] valid Hello Message",
                           "[127.0.0.1:50312] message 1: decrypted to \"x; closing the connection\"",
                           "[127.0.0.1:50312] message 2: decrypted to \"second\"",
                           "[127.0.0.1:50312] message 2: REUSED a key from an earlier message"}) {
    console.add_line(line);
  }
  EXPECT_FALSE(console.all_reported());
  for (const char* line : full_report) console.add_line(line);
  ASSERT_EQ(console.connections().size(), 1u);
  const grade::Connection& connection = console.connections()[0];
  EXPECT_TRUE(connection.reported());
  EXPECT_TRUE(console.all_reported());
  EXPECT_EQ(connection.address, "127.0.0.1:50312");
  EXPECT_EQ(connection.score, 100);
  EXPECT_EQ(connection.messages, 2u);
  // The streamed part is evaluated only when the check fails, so an empty error is not
  // dereferenced.
  EXPECT_FALSE(connection.error) << *connection.error;
  // Five session lines plus the six of full_report.
  EXPECT_EQ(connection.lines.size(), 11u);
  EXPECT_EQ(connection.items[4].name, "New key and nonce for every message (2 messages)");
  EXPECT_TRUE(console.other_lines().empty());
}

TEST(ServerConsole, KeepsTheErrorLineAndTheFailedItems) {
  grade::ServerConsole console = listening_console();
  for (const char* line : {"[127.0.0.1:4000] connected", "[127.0.0.1:4000] valid Hello Message",
                           "[127.0.0.1:4000] message 1: the nonce must be 96 bits; closing the connection",
                           "[127.0.0.1:4000] disconnected. Score: 20/100", "  20/20  Valid Hello Message",
                           "   0/20  Valid Encrypted Message"}) {
    console.add_line(line);
  }
  const grade::Connection& connection = console.connections()[0];
  // The error keeps the message number and reason but loses the "; closing the connection" ending.
  EXPECT_EQ(connection.error, "message 1: the nonce must be 96 bits");
  EXPECT_EQ(connection.score, 20);
  ASSERT_EQ(connection.items.size(), 2u);
  EXPECT_TRUE(connection.items[0].passed);
  EXPECT_FALSE(connection.items[1].passed);
  // Two of the five rubric items have arrived, so the report is still incomplete although the
  // score is known.
  EXPECT_FALSE(connection.reported());
}

// Two reports whose lines interleave: each rubric line goes to the report that expects it next.
TEST(ServerConsole, SortsInterleavedReports) {
  grade::ServerConsole console = listening_console();
  console.add_line("[127.0.0.1:1] connected");
  console.add_line("[127.0.0.1:2] connected");
  console.add_line("[127.0.0.1:1] disconnected. Score: 0/100");
  console.add_line("   0/20  Valid Hello Message");
  console.add_line("[127.0.0.1:2] disconnected. Score: 20/100");
  // Port 1 already has its first item and awaits this one, while port 2 still awaits the Hello
  // item, so this line belongs to port 1.
  console.add_line("   0/20  Valid Encrypted Message");
  console.add_line("  20/20  Valid Hello Message");
  console.add_line("   0/20  Valid Encrypted Message");
  for (const char* line : {"   0/20  Symmetric key encrypted with the server's public key",
                           "   0/20  Message correctly encrypted with the symmetric key and nonce",
                           "   0/20  New key and nonce for every message (send at least two messages to check)"}) {
    // Both reports now await the same item, so feeding the line twice gives one copy to each.
    console.add_line(line);
    console.add_line(line);
  }
  ASSERT_EQ(console.connections().size(), 2u);
  EXPECT_TRUE(console.all_reported());
  EXPECT_FALSE(console.connections()[0].items[0].passed);
  EXPECT_TRUE(console.connections()[1].items[0].passed);
  EXPECT_TRUE(console.other_lines().empty()) << console.other_lines()[0];
}

TEST(ServerConsole, GivesAReusedPortToTheNewConnection) {
  grade::ServerConsole console = listening_console();
  console.add_line("[127.0.0.1:7] connected");
  for (const std::string_view line : full_report) {
    console.add_line(line.starts_with("[") ? "[127.0.0.1:7]" + std::string(line.substr(17)) : std::string(line));
  }
  console.add_line("[127.0.0.1:7] connected");
  console.add_line("[127.0.0.1:7] valid Hello Message");
  ASSERT_EQ(console.connections().size(), 2u);
  // One connect line and six report lines; the lines after the second connect must not be added
  // here.
  EXPECT_EQ(console.connections()[0].lines.size(), 7u);
  EXPECT_EQ(console.connections()[1].lines.size(), 2u);
}

TEST(ServerConsole, SetsAsideLinesOfNoConnection) {
  grade::ServerConsole console = listening_console();
  console.add_line("signature operation failed: no luck");
  console.add_line("[127.0.0.1:9] valid Hello Message");  // never connected
  console.add_line("  20/20  Valid Hello Message");       // no report awaits it
  // Three ways to belong nowhere: no address, an address that never connected, and a rubric line
  // with no report open. After startup such lines no longer join startup_lines().
  EXPECT_EQ(console.other_lines().size(), 3u);
  EXPECT_EQ(console.startup_lines().size(), 2u);
}

}  // namespace

namespace {

// A client that connects thousands of times: what is kept stays bounded, and the connection that
// either score rule picks is among it.
TEST(ServerConsole, KeepsABoundedPartOfManyConnections) {
  grade::ServerConsole console = listening_console();
  // Plays one whole connection of seven lines, finished before the next begins.
  const auto report = [&](std::size_t port, int score) {
    const std::string address = "[127.0.0.1:" + std::to_string(port) + "] ";
    console.add_line(address + "connected");
    console.add_line(address + "disconnected. Score: " + std::to_string(score) + "/100");
    for (std::size_t i = 0; i < grade::rubric_size; ++i) {
      // Each passed item is worth 20, so a score of 60 passes items 0, 1 and 2 and fails the other
      // two.
      const bool passed = static_cast<int>(i) < score / 20;
      console.add_line(std::string(passed ? "  20/20  " : "   0/20  ") + std::string(connection::rubric_item_names[i]) +
                       (i + 1 == grade::rubric_size ? " (1 message)" : ""));
    }
  };
  // One that stays open throughout: never left out, its lines still filed under it.
  console.add_line("[127.0.0.1:9] connected");
  constexpr std::size_t flood = 10'000;
  // Ports run from 10000 to 19999 without repeats. Two connections tie at 60, on ports 15000 and
  // 17000, and the rest score 20.
  for (std::size_t i = 0; i < flood; ++i) report(10'000 + i, i == 5'000 ? 60 : i == 7'000 ? 60 : 20);
  console.add_line("[127.0.0.1:9] valid Hello Message");

  const auto& kept = console.connections();
  EXPECT_LE(kept.size(), grade::connections_kept + 2);
  // Nothing may vanish uncounted: kept and left out together make the 10,000 flood connections
  // plus the open one.
  EXPECT_EQ(kept.size() + console.connections_left_out(), flood + 1);
  EXPECT_EQ(kept.front().address, "127.0.0.1:9");
  EXPECT_EQ(kept.front().lines.size(), 2u);
  // The earliest finished connection also survives, right behind the open one.
  EXPECT_EQ(kept[1].address, "127.0.0.1:10000");
  EXPECT_EQ(kept.back().address, "127.0.0.1:" + std::to_string(10'000 + flood - 1)) << "the latest, for --score last";
  // Takes the first match in kept order, so it would land on port 17000 if the earlier of the tied
  // pair had been left out.
  const auto best = std::ranges::find_if(kept, [](const grade::Connection& c) { return c.score == 60; });
  ASSERT_NE(best, kept.end());
  EXPECT_EQ(best->address, "127.0.0.1:15000") << "the first of the best score, for --score best";
  EXPECT_FALSE(console.all_reported()) << "the open connection is still open";
  // Skips the front entry, which is the connection still open.
  EXPECT_TRUE(std::ranges::all_of(kept.begin() + 1, kept.end(), &grade::Connection::reported));
}

}  // namespace
