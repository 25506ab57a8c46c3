#pragma once
// Reading the grading console of the server: which connection each line belongs to, and each
// connection's score report.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/report_lines.hpp"
#include "connection/rubric.hpp"
#include "main/startup_lines.hpp"

namespace grade {

struct ReportedItem {
  bool passed = false;
  std::string name;
};

inline constexpr std::size_t rubric_size = connection::rubric_item_names.size();

struct Connection {
  std::string address;
  std::vector<std::string> lines;    // the connection's console lines, as the server printed them
  std::size_t lines_left_out = 0;    // lines beyond the limit kept per connection
  std::optional<std::string> error;  // the text between the address and "; closing the connection"
  std::optional<int> score;          // from the "disconnected. Score" line
  std::vector<ReportedItem> items;     // in the report's order
  std::uint64_t messages = 0;        // messages that decrypted correctly

  // reported: the score line and all five rubric lines have been read.
  bool reported() const { return score.has_value() && items.size() == rubric_size; }
};

// ServerConsole takes the server's console (standard output and standard error on one stream),
// line by line, and files each line under its connection.
class ServerConsole {
 public:
  // add_line: one line without its line feed.
  void add_line(std::string_view line);

  bool listening() const { return listening_; }
  // The connections in the order in which they connected.
  const std::vector<Connection>& connections() const { return connections_; }
  // Lines that belong to no connection after the start-up lines (for example an abort message).
  const std::vector<std::string>& other_lines() const { return other_lines_; }
  const std::vector<std::string>& startup_lines() const { return startup_lines_; }
  // all_reported: every connection so far has its whole report.
  bool all_reported() const;
  std::size_t connection_count() const { return connections_.size(); }

  // A client may connect without end, so what is kept of a submission's connections is bounded:
  // its first connections, every one still open, the first of the best score and the latest. The
  // others are only counted. begin_submission starts a submission's count on a shared server; its
  // connections are those from connection_count() at that moment on.
  void begin_submission();
  std::size_t connections_left_out() const { return connections_left_out_; }

 private:
  Connection* open_connection(std::string_view address);
  void keep(Connection& connection, std::string_view line);
  void leave_out_connections();

  bool listening_ = false;
  std::vector<Connection> connections_;
  std::vector<std::size_t> awaiting_items_;  // reported connections still short of rubric lines
  std::vector<std::string> other_lines_;
  std::vector<std::string> startup_lines_;
  std::size_t submission_start_ = 0;  // the current submission's first connection
  std::size_t connections_left_out_ = 0;
};

// The connections of a submission kept in full before any is left out, and how many are kept at
// the most beyond those still open.
inline constexpr std::size_t first_connections_kept = 10;
inline constexpr std::size_t connections_kept = 40;

// The server's listening line on the one address it listens on, without its line feed.
inline const std::string listening_line = std::string(server::listening_prefix) + "127.0.0.1:2222";

}  // namespace grade
