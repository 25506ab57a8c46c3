#include "run/server_console.hpp"

#include <algorithm>
#include <charconv>

namespace grade {
namespace {

constexpr std::size_t lines_kept_per_connection = 2000;
// The banner without its line feed, as lines are compared here.
constexpr std::string_view grading_banner = server::grading_banner.substr(0, server::grading_banner.size() - 1);
using connection::closing_suffix;
using connection::score_prefix;

// The rubric item a "  PP/20  name" line stands for, or nullopt when the line is none.
std::optional<ReportedItem> parse_rubric_line(std::string_view line, std::size_t& number) {
  if (line.size() < 9 || !line.starts_with("  ") || line.substr(7, 2) != "  ") return std::nullopt;
  const std::string_view points = line.substr(2, 5);
  if (points != "20/20" && points != " 0/20") return std::nullopt;
  const std::string_view name = line.substr(9);
  for (std::size_t i = 0; i < rubric_size; ++i) {
    const std::string_view item = connection::rubric_item_names[i];
    // The last item's name is followed by its detail, " (2 messages)" and the like.
    const bool last = i + 1 == rubric_size;
    if (last ? name.starts_with(item) && name.substr(item.size()).starts_with(" (") : name == item) {
      number = i;
      return ReportedItem{points == "20/20", std::string(name)};
    }
  }
  return std::nullopt;
}

std::optional<int> parse_score(std::string_view text) {
  if (!text.starts_with(score_prefix) || !text.ends_with("/100")) return std::nullopt;
  text = text.substr(score_prefix.size(), text.size() - score_prefix.size() - 4);
  int score = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), score);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return score;
}

// "message N: decrypted to ..." gives N.
std::optional<std::uint64_t> decrypted_message_number(std::string_view text) {
  if (!text.starts_with("message ")) return std::nullopt;
  text.remove_prefix(8);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || !std::string_view(end, text.data() + text.size()).starts_with(": decrypted to ")) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

Connection* ServerConsole::open_connection(std::string_view address) {
  // Ports are reused: the connection at an address is the latest one that has not reported yet.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if (it->address == address) return it->score ? nullptr : &*it;
  }
  return nullptr;
}

void ServerConsole::keep(Connection& connection, std::string_view line) {
  if (connection.lines.size() < lines_kept_per_connection) {
    connection.lines.emplace_back(line);
  } else {
    ++connection.lines_left_out;
  }
}

void ServerConsole::begin_submission() {
  submission_start_ = connections_.size();
  connections_left_out_ = 0;
}

void ServerConsole::leave_out_connections() {
  if (connections_.size() - submission_start_ <= connections_kept) return;
  std::optional<std::size_t> best;
  for (std::size_t i = submission_start_; i < connections_.size(); ++i) {
    if (connections_[i].reported() && (!best || *connections_[i].score > *connections_[*best].score)) best = i;
  }
  std::vector<std::size_t> new_index(connections_.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const bool keep = i < submission_start_ + first_connections_kept || !connections_[i].reported() || i == best ||
                      i + 1 == connections_.size();
    if (!keep) {
      ++connections_left_out_;
      continue;
    }
    new_index[i] = kept;
    if (kept != i) connections_[kept] = std::move(connections_[i]);
    ++kept;
  }
  connections_.resize(kept);
  // Only a connection whose report is whole is ever left out, so every awaited one is still here.
  for (std::size_t& awaited : awaiting_items_) awaited = new_index[awaited];
}

void ServerConsole::add_line(std::string_view line) {
  if (!listening_) {
    startup_lines_.emplace_back(line);
    listening_ = line == listening_line;
    return;
  }
  if (line == grading_banner && connections_.empty()) {
    startup_lines_.emplace_back(line);
    return;
  }
  std::size_t number = 0;
  if (const auto item = parse_rubric_line(line, number)) {
    // Reports of different connections may interleave line by line, but each one's items come in
    // order: the line belongs to the earliest report that expects this item next.
    for (auto it = awaiting_items_.begin(); it != awaiting_items_.end(); ++it) {
      Connection& connection = connections_[*it];
      if (connection.items.size() != number) continue;
      connection.items.push_back(*item);
      connection.lines.emplace_back(line);
      if (connection.items.size() == rubric_size) {
        awaiting_items_.erase(it);
        leave_out_connections();
      }
      return;
    }
  }
  const std::size_t close = line.find("] ");
  if (line.starts_with("[") && close != std::string_view::npos) {
    const std::string_view address = line.substr(1, close - 1);
    const std::string_view text = line.substr(close + 2);
    if (text == "connected") {
      connections_.emplace_back().address = address;
      keep(connections_.back(), line);
      return;
    }
    if (Connection* connection = open_connection(address)) {
      keep(*connection, line);
      if (const auto score = parse_score(text)) {
        connection->score = *score;
        awaiting_items_.push_back(static_cast<std::size_t>(connection - connections_.data()));
      } else if (text.ends_with(closing_suffix)) {
        // A progress line never ends so: a decrypted text is always shown between quotes.
        if (!connection->error) connection->error = std::string(text.substr(0, text.size() - closing_suffix.size()));
      } else if (const auto decrypted = decrypted_message_number(text)) {
        connection->messages = std::max(connection->messages, *decrypted);
      }
      return;
    }
  }
  other_lines_.emplace_back(line);
}

bool ServerConsole::all_reported() const {
  return std::ranges::all_of(connections_, &Connection::reported);
}

}  // namespace grade
