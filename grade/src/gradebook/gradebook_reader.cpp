/*
 * Loads a JSON gradebook back into submission results and joins old rows with freshly graded ones.
 * The text is parsed without exceptions and then walked through Fields objects that share one
 * failure string; parse_gradebook looks at that string once, at the end, and gives either every
 * row or the first failure. The list of earlier runs is read apart from this, without Fields, and
 * comes back empty when the file has no usable run. Member names and kinds must stay in step with
 * what the JSON writer emits.
 */
#include "gradebook/gradebook_reader.hpp"
#include "system/signal_name.hpp"

#include "system/os_error.hpp"

#include "gradebook/gradebook.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>

namespace grade {
namespace {

using Json = nlohmann::json;

// Fields reads the members of one object of the gradebook. The first member that is missing or
// of the wrong kind is recorded, with where it is, in the failure shared by every Fields of one
// reading; a member read after that reads as empty, so that the reading goes straight on to its
// end and the failure is looked at once.
class Fields {
 public:
  // Keeps pointers, not copies: the JSON object and the failure string must outlive this Fields
  // and every Fields made from it.
  Fields(const Json& object, std::string where, std::string& failure)
      : object_(&object), where_(std::move(where)), failure_(&failure) {
    if (!object.is_object()) fail("", "not an object");
  }

  // Passes nullable as false, so a null is a failure here, while text_or_null on its own takes it
  // as no value.
  std::string text(std::string_view key) { return text_or_null(key, false).value_or(""); }
  std::optional<std::string> text_or_null(std::string_view key, bool nullable = true) {
    const Json* value = member(key, nullable);
    if (!value || value->is_null()) return std::nullopt;
    // The comma expression records the failure first and then yields the empty optional as the
    // result.
    if (!value->is_string()) return fail(key, "not a string"), std::nullopt;
    return value->get<std::string>();
  }

  // A failed read gives false as well; only the shared failure tells it from a real false.
  bool flag(std::string_view key) {
    const Json* value = member(key, false);
    if (!value) return false;
    if (!value->is_boolean()) return fail(key, "not true or false"), false;
    return value->get<bool>();
  }

  template <class Number>
  Number number(std::string_view key) {
    return number_or_null<Number>(key, false).value_or(Number{});
  }
  template <class Number>
  std::optional<Number> number_or_null(std::string_view key, bool nullable = true) {
    const Json* value = member(key, nullable);
    if (!value || value->is_null()) return std::nullopt;
    // The type asked for decides what fits: a floating-point one takes 3 as well as 3.5, an
    // unsigned one refuses -1, and a signed one takes -1 but refuses 3.5.
    const bool fits = std::is_floating_point_v<Number> ? value->is_number()
                      : std::is_unsigned_v<Number>     ? value->is_number_unsigned()
                                                       : value->is_number_integer();
    if (!fits) return fail(key, std::is_unsigned_v<Number> ? "not a whole number of at least 0" : "not a number"), std::nullopt;
    return value->get<Number>();
  }

  std::vector<std::string> texts(std::string_view key) {
    std::vector<std::string> out;
    for_each_element(key, [&](const Json& element, const std::string& where) {
      // where already is the full path with the index, so this calls fail_at; fail would put the
      // object's path in front of it again.
      if (!element.is_string()) return fail_at(where, "not a string");
      out.push_back(element.get<std::string>());
    });
    return out;
  }

  // objects: the elements of an array of objects, each as Fields.
  std::vector<Fields> objects(std::string_view key) {
    std::vector<Fields> out;
    // The elements stay in the parsed document, so the Fields returned remain valid as long as
    // that document does.
    for_each_element(key, [&](const Json& element, const std::string& where) { out.emplace_back(element, where, *failure_); });
    return out;
  }

  Fields object(std::string_view key) {
    const Json* value = member(key, false);
    // Static because the Fields returned keeps a pointer to it. It is used only once a failure is
    // recorded, when every further read is empty anyway.
    static const Json empty = Json::object();
    return Fields(value ? *value : empty, path(key), *failure_);
  }

  // has: the object has the member key (one that older gradebooks lack).
  bool has(std::string_view key) const { return object_->is_object() && object_->contains(key); }

  void fail(std::string_view key, std::string_view what) { fail_at(key.empty() ? where_ : path(key), what); }

 private:
  // Inside submissions[2] the key client gives submissions[2].client; at the top where_ is empty,
  // and the key stands without a leading dot.
  std::string path(std::string_view key) const { return where_.empty() ? std::string(key) : where_ + "." + std::string(key); }

  const Json* member(std::string_view key, bool nullable) {
    // The one gate for every read: after a failure nothing more is looked up, which is what makes
    // later reads come back empty.
    if (!failure_->empty() || !object_->is_object()) return nullptr;
    const auto found = object_->find(key);
    if (found == object_->end()) return fail(key, "missing"), nullptr;
    if (found->is_null() && !nullable) return fail(key, "null"), nullptr;
    return &*found;
  }

  template <class Each>
  void for_each_element(std::string_view key, Each each) {
    const Json* value = member(key, false);
    if (!value) return;
    if (!value->is_array()) return fail(key, "not an array");
    const std::string where = path(key);
    // The failure is tested on each round, so a bad element ends the loop instead of being
    // followed by the rest.
    for (std::size_t i = 0; i < value->size() && failure_->empty(); ++i) {
      each((*value)[i], where + "[" + std::to_string(i) + "]");
    }
  }

  void fail_at(const std::string& where, std::string_view what) {
    // Keeps the first failure only. Later ones can be mere consequences of it, such as an index
    // that fits no connection because the connections were not read.
    if (failure_->empty()) *failure_ = where + ": " + std::string(what);
  }

  const Json* object_;
  std::string where_;
  std::string* failure_;
};

// The reverse of sys::signal_name, found by trying the numbers from 1 up to NSIG - 1; no match
// gives an empty optional.
std::optional<int> signal_number(std::string_view name) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sys::signal_name(signal) == name) return signal;
  }
  return std::nullopt;
}

Capture capture_of(Fields& client, std::string_view stream) {
  Capture capture;
  capture.head = client.text(stream);
  capture.total = client.number<std::size_t>(std::string(stream) + "_bytes");
  return capture;
}

Connection connection_of(Fields& fields) {
  Connection connection;
  connection.address = fields.text("address");
  connection.score = fields.number_or_null<int>("score");
  for (Fields& item : fields.objects("items")) {
    const std::string name = item.text("name");
    // The writer's "20" becomes passed and its "0" lost; the amount itself is not kept.
    connection.items.push_back({item.number<int>("points") > 0, name});
  }
  // A summary holds its points and items in arrays of rubric_size, so a longer list is refused.
  if (connection.items.size() > rubric_size) fields.fail("items", "more than the rubric's items");
  connection.messages = fields.number<std::uint64_t>("messages");
  connection.error = fields.text_or_null("error");
  connection.lines = fields.texts("lines");
  connection.lines_left_out = fields.number<std::size_t>("lines_left_out");
  return connection;
}

// Always returns a result, if a partly empty one after a failure; the caller must check the shared
// failure before using it.
SubmissionResult result_of(Fields& fields) {
  SubmissionResult result;
  Submission& submission = result.submission;
  submission.name = fields.text("name");
  if (fields.has("student")) {
    Fields student = fields.object("student");
    Student& read = result.student.emplace();
    read.on_roster = student.flag("on_roster");
    for (std::size_t c = 0; c < roster_columns.size(); ++c) {
      // A column missing from the file leaves its field without a value, which is not the same as
      // an empty text.
      if (student.has(roster_columns[c])) read.fields[c] = student.text(roster_columns[c]);
    }
  }
  submission.folder = fields.text("folder");
  submission.start_text = fields.text("started_with");
  submission.start_note = fields.text_or_null("start_note");
  result.not_run = fields.text_or_null("not_run");
  result.not_run_for_student = fields.text_or_null("not_run_for_student");
  if (const auto ungraded = fields.text_or_null("not_graded")) {
    // Compares with the same ungraded_text the writer used, so a change of its wording makes older
    // files fail here. A new kind of Ungraded has to join this list.
    for (const Ungraded kind : {Ungraded::not_submitted, Ungraded::interrupted}) {
      if (*ungraded == ungraded_text(kind)) result.ungraded = kind;
    }
    if (!result.ungraded) fields.fail("not_graded", "neither \"not submitted\" nor \"not graded (interrupted)\"");
    submission.missing = result.ungraded == Ungraded::not_submitted;
  }
  result.graded_at = fields.text_or_null("graded_at").value_or("");
  result.sandboxed = fields.flag("sandboxed");
  const auto score = fields.number_or_null<int>("score");
  // A null score becomes scored false with score 0, so score means something only while scored is
  // true.
  result.scored = score.has_value();
  result.score = score.value_or(0);
  result.scored_connection = fields.number_or_null<std::size_t>("scored_connection");
  if (fields.has("connections_left_out")) result.connections_left_out = fields.number<std::size_t>("connections_left_out");

  Fields client = fields.object("client");
  ClientRun& run = result.client;
  run.started = client.flag("started");
  run.exit.code = client.number_or_null<int>("exit_status");
  if (const auto signal = client.text_or_null("signal")) {
    run.exit.signal = signal_number(*signal);
    if (!run.exit.signal) client.fail("signal", "not a signal's name");
  }
  run.timed_out = client.flag("timed_out");
  // Unlike wall_seconds, this may be null, which is read as 0.
  run.time_limit_seconds = client.number_or_null<std::int64_t>("time_limit_seconds").value_or(0);
  run.wall_seconds = client.number<double>("wall_seconds");
  run.out = capture_of(client, "stdout");
  run.err = capture_of(client, "stderr");

  for (Fields& connection : fields.objects("connections")) result.connections.push_back(connection_of(connection));
  // Needs the connections read just before. An empty optional compares less than any number, so a
  // result without a scored connection passes; with two connections, 0 and 1 pass and 2 fails.
  if (result.scored_connection >= result.connections.size()) fields.fail("scored_connection", "no connection of its");
  result.server_lines = fields.texts("server_lines");
  return result;
}

}  // namespace

std::expected<std::vector<SubmissionResult>, std::string> parse_gradebook(std::string_view text) {
  // The last argument turns exceptions off: broken text gives a discarded value, which the next
  // line tests.
  const Json gradebook = Json::parse(text, nullptr, false);
  if (gradebook.is_discarded()) return std::unexpected(std::string("it is not JSON"));
  if (!gradebook.is_object() || !gradebook.contains("run")) {
    return std::unexpected(std::string("it has no \"run\": a grade older than --update wrote it; grade the whole class "
                                       "again without --update"));
  }
  std::string failure;
  // gradebook and failure are declared before top, which points to both.
  Fields top(gradebook, "", failure);
  std::vector<SubmissionResult> results;
  for (Fields& row : top.objects("submissions")) results.push_back(result_of(row));
  // One bad member anywhere rejects the whole gradebook, so no half-read row reaches the caller.
  if (!failure.empty()) return std::unexpected(failure);
  return results;
}

std::expected<std::vector<SubmissionResult>, std::string> read_gradebook(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // Tests file, not text: an empty file sets the fail bit of text alone, and is then reported by
  // parse_gradebook as not JSON.
  if (!file) return std::unexpected("cannot read " + path.string() + ": " + sys::os_error_text(errno));
  auto results = parse_gradebook(text.str());
  if (!results) return std::unexpected(path.string() + ": " + results.error());
  return results;
}

std::vector<EarlierRun> earlier_runs(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  const Json gradebook = Json::parse(text.str(), nullptr, false);
  // A file that cannot be opened gives empty text, and that or broken JSON gives a discarded
  // value, which is no object; so these cases return the empty list too.
  if (!gradebook.is_object() || !gradebook.contains("run") || !gradebook["run"].is_object()) return {};
  const Json& run = gradebook["run"];
  const auto run_of = [](const Json& object) {
    EarlierRun earlier;
    earlier.started = object.value("started", "");
    earlier.finished = object.value("finished", "");
    if (object.contains("command_line") && object["command_line"].is_array()) {
      for (const Json& argument : object["command_line"]) {
        if (argument.is_string()) earlier.command_line.push_back(argument.get<std::string>());
      }
    }
    return earlier;
  };
  std::vector<EarlierRun> runs;
  if (run.contains("earlier_runs") && run["earlier_runs"].is_array()) {
    for (const Json& each : run["earlier_runs"]) {
      if (each.is_object()) runs.push_back(run_of(each));
    }
  }
  // The file's own run goes last, which keeps the list oldest first: earlier runs A and B in a
  // file written by run C give A, B, C.
  runs.push_back(run_of(run));
  return runs;
}

// Rows are matched by name, and a replaced row keeps its place. Kept Ann, Bo, Ann with fresh Ann,
// Cy, Ann gives fresh Ann, Bo, fresh Ann, Cy.
std::vector<SubmissionResult> merge_rows(std::vector<SubmissionResult> kept, std::vector<SubmissionResult> fresh) {
  // Marks the kept rows already matched, so that a second fresh row of the same name goes on to
  // the next kept one instead of overwriting the first.
  std::vector<bool> replaced(kept.size(), false);
  std::vector<SubmissionResult> added;
  for (SubmissionResult& row : fresh) {
    std::size_t at = 0;
    while (at < kept.size() && (replaced[at] || kept[at].submission.name != row.submission.name)) ++at;
    if (at == kept.size()) {
      // Held apart until the end: kept must not grow during the loop, as replaced has its original
      // size and a new row must not be matched by a later one.
      added.push_back(std::move(row));
      continue;
    }
    replaced[at] = true;
    // An interrupted row has no new grading to offer, so the old row stays, though it counts as
    // matched. An interrupted row whose name is new is still added above.
    if (row.ungraded != Ungraded::interrupted) kept[at] = std::move(row);
  }
  std::ranges::move(added, std::back_inserter(kept));
  return kept;
}

}  // namespace grade
