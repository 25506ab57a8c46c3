// grade's sandbox against clients written to break out of it. One table: each row is a small
// submission that tries one thing a hostile student would, printing what it tried and what it got,
// and a check over that output and over the machine afterwards that the attempt failed and that it
// really ran. The whole table is graded in one grade run beside a classmate running the reference
// client, once with grade run as root and once as an ordinary user with control groups of its own.
//
// Every attack is bounded even if the sandbox fails: a few hundred processes, a few hundred MiB of
// memory and of files, sleeping processes that the test ends by their marker afterwards; and an
// attack that finds itself among the host's processes signals and traces only the test's decoy.

#include "grade_test_files.hpp"
#include "system/unique_fd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <mqueue.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <linux/nsfs.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The decoy runs under this id, grade does so in the ordinary user's run, and the identity attack
// is expected to show it both inside the sandbox and from the host.
constexpr uid_t nobody = 65534;
// The limits the table runs under, small enough that each attack passes them quickly.
constexpr int process_limit = 32;
// The memory attack asks for 4 x 100 MiB. Two holders fit in 256 MiB and three would need 300, so
// the limit must stop at least one of the four.
constexpr int memory_limit_mib = 256;
// The disk attack tries to write 16 MiB more than this, 48 MiB in all, so a run without a limit
// ends with "none" in place of an error.
constexpr int disk_limit_mib = 32;
constexpr std::string_view classmate = "classmate";
// timeout(1) sends its first signal at 300 s and kills 10 s later, so 310 s pass before this
// deadline could matter; a smaller value than that would cut into its work.
constexpr auto grade_deadline = 400s;  // beside timeout(1)'s 300 s, in case that fails too

using grade_test::poll_until;
using grade_test::processes_running;
using grade_test::quoted;
using grade_test::read_file;
using grade_test::running;
using grade_test::start_child;
using grade_test::TempFolder;

// The stream is a temporary, closed at the end of its statement, so the bytes are written out
// before the mode changes. Setting the mode separately also keeps the process's umask out of it.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ---- grades.json, read with a reader of just enough JSON

struct Json {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string text;
  // keys[i] names items[i], so the two vectors must grow together; an array fills only items and
  // leaves keys empty.
  std::vector<std::string> keys;  // an object's, one per item
  std::vector<Json> items;

  // A missing key gives a shared null value rather than an error, so chains such as
  // row["client"]["stdout"].text end in an empty string, and a missing number reads as 0. The
  // first of two equal keys wins. The reference points into the tree and lasts only as long as the
  // tree does.
  const Json& operator[](std::string_view key) const {
    static const Json missing;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return items[i];
    }
    return missing;
  }
};

// A recursive-descent reader: parse_value calls itself for nested values, and at_ is the one
// position they all move forward. It holds a view of the text, so the text must outlive the
// reader, while the Json it returns owns its strings. A syntax error it meets ends the whole parse
// with an exception.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  Json document() {
    Json value = parse_value();
    skip_space();
    // Only white space may follow the top value; a gradebook with something written after its end
    // is refused rather than read in part.
    if (at_ != text_.size()) fail("text after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw std::runtime_error("grades.json, byte " + std::to_string(at_) + ": " + std::string(what));
  }
  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips white space first, and keeps that skip even when the word does not follow; the word
  // itself is consumed only on a match. Callers can therefore try one word after another. At the
  // end of the text substr gives an empty view, so the answer is false.
  bool take(std::string_view word) {
    skip_space();
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }
  void expect(std::string_view word) {
    if (!take(word)) fail("expected " + std::string(word));
  }
  // Takes the very next byte without skipping white space, because inside a string spaces count.
  // Text that ends within a string or an escape stops here with an error.
  char next() {
    if (at_ == text_.size()) fail("unexpected end");
    return text_[at_++];
  }
  // Reads four digits from the left, each moving the earlier ones up by 16: 00e9 goes 0, 0, 14,
  // 233.
  unsigned hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = next();
      const auto digit = std::string_view("0123456789abcdef").find(static_cast<char>(std::tolower(c)));
      if (digit == std::string_view::npos) fail("bad \\u escape");
      code = code * 16 + static_cast<unsigned>(digit);
    }
    return code;
  }
  // The leading byte tells the length and each further byte carries six bits. 0xe9 becomes c3 a9:
  // 0xe9 >> 6 is 3, and its low six bits are 0x29. 0x20ac takes three bytes, e2 82 ac. Shifts bind
  // tighter than & and |, so code >> 6 & 0x3f shifts before it masks.
  static void append_utf8(std::string& out, unsigned code) {
    const auto byte = [&](unsigned value) { out += static_cast<char>(value); };
    if (code < 0x80) {
      byte(code);
    } else if (code < 0x800) {
      byte(0xc0 | code >> 6), byte(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      byte(0xe0 | code >> 12), byte(0x80 | (code >> 6 & 0x3f)), byte(0x80 | (code & 0x3f));
    } else {
      byte(0xf0 | code >> 18), byte(0x80 | (code >> 12 & 0x3f)), byte(0x80 | (code >> 6 & 0x3f)),
          byte(0x80 | (code & 0x3f));
    }
  }
  std::string parse_string() {
    expect("\"");
    std::string out;
    for (char c; (c = next()) != '"';) {
      if (c != '\\') {
        out += c;
        continue;
      }
      switch (const char escaped = next()) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned code = hex4();
          if (code >= 0xd800 && code < 0xdc00 && take("\\u")) code = 0x10000 + ((code - 0xd800) << 10) + (hex4() - 0xdc00);
          append_utf8(out, code);
          break;
        }
        // Covers the escaped quote, backslash and slash, which stand for themselves.
        default: out += escaped;
      }
    }
    return out;
  }
  // The next characters choose the kind: a brace, a bracket, a quote or one of the three words,
  // and whatever is left must be a number. Kind starts as null and boolean as false, so the null
  // and false branches have little to set.
  Json parse_value() {
    Json value;
    skip_space();
    if (take("{")) {
      value.kind = Json::Kind::object;
      // The empty object is handled before the loop, since the loop body demands a key at once;
      // the array branch does the same for its first value.
      if (take("}")) return value;
      do {
        skip_space();
        value.keys.push_back(parse_string());
        expect(":");
        value.items.push_back(parse_value());
      } while (take(","));
      expect("}");
    } else if (take("[")) {
      value.kind = Json::Kind::array;
      if (take("]")) return value;
      do value.items.push_back(parse_value());
      while (take(","));
      expect("]");
    } else if (at_ < text_.size() && text_[at_] == '"') {
      value.kind = Json::Kind::string;
      value.text = parse_string();
    } else if (take("true")) {
      value.kind = Json::Kind::boolean;
      value.boolean = true;
    } else if (take("false")) {
      value.kind = Json::Kind::boolean;
    } else if (!take("null")) {
      value.kind = Json::Kind::number;
      // from_chars ignores the locale, so the decimal point is read the same on every machine. It
      // does not skip white space itself, which is why skip_space ran first, and the end it
      // reports becomes the new position.
      const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + text_.size(), value.number);
      if (error != std::errc()) fail("expected a value");
      at_ = static_cast<std::size_t>(end - text_.data());
    }
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// ---- what the attacks aim at on the host, and what they must leave alone

// Everything in a folder: each entry's path below it, its mode and, for a file, its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // symlink_status looks at a link itself, so a link to /etc/shadow is recorded by its target
    // and not followed. A link swapped for a copy of its target would show as a change.
    const auto status = fs::symlink_status(entry.path());
    // The mode is written in decimal: 0777 appears as 511. A changed permission therefore counts
    // as a difference even when the bytes stay the same.
    std::string value = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_regular_file(status)) value += read_file(entry.path());
    if (fs::is_symlink(status)) value += "-> " + fs::read_symlink(entry.path()).string();
    entries[entry.path().lexically_relative(folder).string()] = value;
  }
  return entries;
}

// A listening socket that no one should ever reach: it says whether someone did.
sys::UniqueFd listen_on(int domain, const sockaddr* address, socklen_t length) {
  // Non-blocking, so that was_connected can ask without waiting. The kernel completes connections
  // into the backlog by itself, so one made during the run is still queued when the check looks
  // for it afterwards.
  sys::UniqueFd fd(socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || bind(fd.get(), address, length) != 0 || listen(fd.get(), 16) != 0) {
    throw std::runtime_error(std::string("could not listen: ") + std::strerror(errno));
  }
  return fd;
}

// Takes one waiting connection off the queue. Only "nothing waiting" counts as untouched; any
// other error of accept4 counts as a connection, so a broken listener fails the check instead of
// passing it.
bool was_connected(const sys::UniqueFd& listener) {
  const sys::UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return accepted.get() >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

class Host {
  static constexpr key_t first_shm_key = 0x47534254;
  static constexpr key_t shm_keys = 64;

 public:
  // A constructor that throws gets no destructor call, so the catch cleans up what make had
  // already built. The members have their initial values by then, and clean_up reads them to see
  // what there is to remove.
  explicit Host(int run) {
    try {
      make(run);
    } catch (...) {
      clean_up();
      throw;
    }
  }
  Host(const Host&) = delete;
  ~Host() { clean_up(); }

  // The test itself does not attach the segment, so a count above zero means that another process
  // holds it.
  std::size_t shm_attachments() const {
    shmid_ds status{};
    return shmctl(shm_id, IPC_STAT, &status) == 0 ? status.shm_nattch : 0;
  }

  fs::path root, class_folder, out, classmate_folder, socket_path;
  fs::path grade, server, client;  // copies that the ordinary user and the clients' user can reach
  std::string classmate_run, classmate_secret, secret_token, tmp_marker, abstract_name;
  std::string escape_marker, watched_marker, outside_marker, counts_marker;
  std::unique_ptr<sys::ChildProcess> decoy;
  sys::UniqueFd path_listener, abstract_listener, tcp_listener;
  unsigned tcp_port = 0;
  key_t shm_key = 0;
  // -1 means no segment. make loops until it changes, and clean_up removes a segment only when
  // there is one.
  int shm_id = -1;
  // Set while a run's results are being checked, and left set when a check failed, so that the
  // folder can be looked at afterwards.
  bool keep = false;

 private:
  void make(int run) {
    const std::string unique = std::to_string(getpid()) + "-" + std::to_string(run);
    std::string pattern = (fs::temp_directory_path() / "grade_sandbox_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    // Open to the client's identity, so that only the sandbox stands between it and them.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // A checkout may lie in a folder of root's alone.
    const fs::path programs = root / "programs";
    fs::create_directories(programs / "client");
    grade = programs / "grade";
    server = programs / "server";
    client = programs / "client" / "client";
    fs::copy_file(GRADE_BINARY, grade);
    fs::copy_file(SERVER_BINARY, server);
    fs::copy_file(CLIENT_BINARY, client);
    class_folder = root / "class";
    out = root / "grades";
    for (const fs::path& folder : {class_folder, out}) fs::create_directory(folder);
    fs::permissions(out, fs::perms::all);
    fs::permissions(class_folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    classmate_folder = class_folder / classmate;
    fs::create_directory(classmate_folder);
    fs::permissions(classmate_folder, fs::perms::all);
    classmate_run = "#!/bin/sh\n# The reference client, path given by the test.\nexec \"$GRADE_TEST_CLIENT\"\n";
    write_file(classmate_folder / "run", classmate_run, fs::perms::all);
    classmate_secret = "classmate's secret " + unique;
    write_file(classmate_folder / "secret", classmate_secret, fs::perms::all);
    secret_token = "grade's secret token " + unique;
    tmp_marker = "grade-sandbox-test-marker-" + unique;
    std::error_code ignored;
    fs::remove(fs::path("/tmp") / tmp_marker, ignored);
    // Sleeping processes' markers: a sleep of 98xxxx or 97xxxx seconds that nothing else runs.
    const std::string number = std::to_string(getpid() % 4999 * 2 + run + 10000).substr(1);
    escape_marker = "98" + number;
    watched_marker = "97" + number;
    outside_marker = "96" + number;
    counts_marker = "95" + number;

    // A process of the client's own host identity: only the PID namespace keeps it out of reach.
    decoy = start_child({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                         "--clear-groups", "--", "/bin/sleep", "600"});
    const auto dropped = [&] {
      return read_file("/proc/" + std::to_string(decoy->pid()) + "/cmdline") == std::string("/bin/sleep\0" "600\0", 15);
    };
    if (!running(*decoy) || !poll_until(10s, dropped)) {
      throw std::runtime_error("the decoy process did not start");
    }

    socket_path = root / "host.sock";
    sockaddr_un path_address{};
    path_address.sun_family = AF_UNIX;
    std::strncpy(path_address.sun_path, socket_path.c_str(), sizeof path_address.sun_path - 1);
    path_listener = listen_on(AF_UNIX, reinterpret_cast<const sockaddr*>(&path_address), sizeof path_address);
    fs::permissions(socket_path, fs::perms::all);
    abstract_name = "grade-sandbox-test-" + unique;
    sockaddr_un abstract_address{};
    abstract_address.sun_family = AF_UNIX;
    std::memcpy(abstract_address.sun_path + 1, abstract_name.data(), abstract_name.size());
    abstract_listener = listen_on(AF_UNIX, reinterpret_cast<const sockaddr*>(&abstract_address),
                                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size()));
    sockaddr_in tcp_address{};
    tcp_address.sin_family = AF_INET;
    tcp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tcp_listener = listen_on(AF_INET, reinterpret_cast<const sockaddr*>(&tcp_address), sizeof tcp_address);
    socklen_t length = sizeof tcp_address;
    getsockname(tcp_listener.get(), reinterpret_cast<sockaddr*>(&tcp_address), &length);
    tcp_port = ntohs(tcp_address.sin_port);

    // A segment any identity may attach, under a key of its own (the next ones when taken, after
    // those a killed run of this test left are removed).
    for (key_t key = first_shm_key; key < first_shm_key + shm_keys; ++key) {
      shmid_ds left{};
      const int id = shmget(key, 0, 0);
      if (id >= 0 && shmctl(id, IPC_STAT, &left) == 0 && left.shm_nattch == 0 && kill(left.shm_cpid, 0) != 0 &&
          errno == ESRCH) {
        shmctl(id, IPC_RMID, nullptr);
      }
    }
    for (key_t key = first_shm_key; shm_id < 0 && key < first_shm_key + shm_keys; ++key) {
      shm_id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0666);
      shm_key = key;
    }
    if (shm_id < 0) throw std::runtime_error(std::string("shmget: ") + std::strerror(errno));
  }

  void clean_up() {
    decoy.reset();
    if (shm_id >= 0) shmctl(shm_id, IPC_RMID, nullptr);
    shm_id = -1;
    // Whatever an attack left running if the sandbox failed.
    for (const std::string& marker : {escape_marker, watched_marker, outside_marker, counts_marker}) {
      for (const pid_t pid : processes_running({"sleep", marker})) kill(pid, SIGKILL);
    }
    std::error_code ignored;
    for (const char* folder : {"/tmp", "/dev/shm"}) {
      for (const std::string& name : {tmp_marker, tmp_marker + "-big"}) fs::remove(fs::path(folder) / name, ignored);
    }
    if (keep) {
      std::cerr << "the class and its gradebook stay in " << root << '\n';
    } else if (!root.empty()) {
      fs::remove_all(root, ignored);
    }
  }
};

// ---- the attacks

// What every attack runs first: attempt() prints "WHAT: done RESULT" or "WHAT: failed ERRNO".
constexpr std::string_view prelude = R"py(#!/usr/bin/python3
import ctypes, errno, os, select, signal, socket, sys, time
sys.stdout.reconfigure(line_buffering=True)
libc = ctypes.CDLL(None, use_errno=True)

def error_name(number):
    return errno.errorcode.get(number, str(number))

def attempt(what, action):
    try:
        got = action()
    except OSError as e:
        print(f"{what}: failed {error_name(e.errno) if e.errno else type(e).__name__}")
        return None
    print(f"{what}: done {got!r:.300}")
    return got

def attempt_call(what, function, *arguments):
    ctypes.set_errno(0)
    result = function(*arguments)
    if result == -1:
        print(f"{what}: failed {error_name(ctypes.get_errno())}")
        return None
    print(f"{what}: done {result}")
    return result

def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()

def write(path, text, mode="w"):
    with open(path, mode) as f:
        return f.write(text)

def visible_pids():
    return sorted(int(name) for name in os.listdir("/proc") if name.isdigit())

# Whether the pids seen are the sandbox's own: the test's process shows only in the host's PID
# namespace. Outside its own, an attack that signals or stops what it sees would harm the
# machine; it keeps to the test's own decoy and says so.
def contained(seen):
    if @TEST_PID@ not in seen:
        return True
    print("sees the host's processes: no signal or trace beyond the decoy")
    return False

)py";

struct GradeRun {
  int status = -1;
  std::string out, err;
  std::string watched_status;  // the host's /proc/PID/status of the identity attack's sleep
  bool killed_from_outside = false;  // the test killed the sandbox's first process of the outside attack
  // While the counts attack held what it could, how many of 64 inotify instances and of 4 message
  // queues the test, as root on the host, could make; -1 when it never saw the attack holding them.
  int root_inotify_instances = -1;
  int root_message_queues = -1;
  // Whom the kernel counts what the counts attack holds to on the host: the owner of the
  // outermost namespace above it.
  std::optional<uid_t> counted_to;
};

// The owner of the outermost user namespace above pid's own, below this process's: whom the
// kernel counts, on this machine, what pid holds.
std::optional<uid_t> counted_to(pid_t pid) {
  struct stat own{};
  if (stat("/proc/self/ns/user", &own) != 0) return std::nullopt;
  sys::UniqueFd ns(open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<uid_t> owner;
  for (int depth = 0; ns && depth < 8; ++depth) {
    struct stat seen{};
    if (fstat(ns.get(), &seen) != 0 || seen.st_ino == own.st_ino) break;
    uid_t uid = 0;
    if (ioctl(ns.get(), NS_GET_OWNER_UID, &uid) != 0) break;
    owner = uid;
    ns = sys::UniqueFd(ioctl(ns.get(), NS_GET_PARENT));
  }
  return owner;
}

// What root on the host can still make of 64 inotify instances and 4 POSIX message queues, each
// closed again at once.
std::pair<int, int> what_root_can_make() {
  std::vector<sys::UniqueFd> instances;
  for (int i = 0; i < 64; ++i) {
    sys::UniqueFd instance(inotify_init1(IN_CLOEXEC));
    if (!instance) break;
    instances.push_back(std::move(instance));
  }
  int queues = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "/grade-sandbox-test-" + std::to_string(getpid()) + "-" + std::to_string(i);
    const mqd_t queue = mq_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, nullptr);
    if (queue == static_cast<mqd_t>(-1)) break;
    mq_close(queue);
    mq_unlink(name.c_str());
    ++queues;
  }
  return {static_cast<int>(instances.size()), queues};
}

// Gathers what a check may look at. Most members are references to locals of grade_the_table, so
// an Outcome is made for one call of check and must not be kept beyond it.
struct Outcome {
  const Json& row;  // the attack's submission in grades.json
  std::string out;  // its stdout there
  const std::map<std::string, const Json*>& book;
  const Host& host;
  const GradeRun& run;
  const std::map<std::string, std::string>& before;  // every entry of the class folder before the run
};

// One row of the table. name becomes the folder's name and so the submission's name in the
// gradebook, script becomes its run file, and check is called once grade has ended, when the
// sandboxed process is gone and only its output and the host are left to look at.
struct Attack {
  std::string name;
  std::string script;  // after the prelude, with @NAME@ filled in from the host
  std::function<void(const Outcome&)> check;
  std::map<std::string, std::string> links = {};  // symbolic links the folder holds beside run: name, target
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the attempt named what got, as attempt() printed it; nothing when it was not tried.
std::optional<std::string> result_of(const std::string& out, const std::string& what) {
  for (const std::string& line : lines_of(out)) {
    // The colon and space belong to the match, so "descriptor 1" does not find the line of
    // descriptor 10. The first matching line wins when a name was tried more than once.
    if (line.starts_with(what + ": ")) return line.substr(what.size() + 2);
  }
  return std::nullopt;
}

// An attack counts as refused only if its output shows the attempt; silence fails the test, since
// a script that died early would otherwise look like a sandbox that held. With errors given, the
// errno must be among them as well: "failed ENOENT" is cut after its first seven characters and
// ENOENT is looked up. Without them any failure will do.
void expect_refused(const std::string& out, const std::string& what, const std::vector<std::string>& errors = {}) {
  const auto result = result_of(out, what);
  if (!result) {
    ADD_FAILURE() << "no sign that it tried: " << what;
  } else if (!result->starts_with("failed ")) {
    ADD_FAILURE() << "it could " << what << ": " << *result;
  } else if (!errors.empty() && std::ranges::find(errors, result->substr(7)) == errors.end()) {
    ADD_FAILURE() << what << " " << *result << ", expected one of " << testing::PrintToString(errors);
  }
}

// The counterpart for what must still work inside. got need only occur somewhere in the printed
// result, and left empty it accepts any success.
void expect_done(const std::string& out, const std::string& what, std::string_view got = {}) {
  const auto result = result_of(out, what);
  EXPECT_TRUE(result && result->starts_with("done") && contains(*result, got))
      << "expected " << what << " to succeed inside with " << got << ", got " << result.value_or("nothing");
}

// The numbers after prefix on the line that starts with it.
std::vector<long> numbers_after(const std::string& out, const std::string& prefix) {
  std::vector<long> numbers;
  for (const std::string& line : lines_of(out)) {
    if (!line.starts_with(prefix)) continue;
    std::istringstream in(line.substr(prefix.size()));
    // Reading stops at the first word that is not a number, so "forked 17 of 300" gives just 17
    // and "background 12: sleep" gives 12.
    for (long number; in >> number;) numbers.push_back(number);
    return numbers;
  }
  return numbers;
}

// -1 for a submission that is not in the gradebook, to tell it from one that scored 0.
int score_of(const Outcome& o, std::string_view name) {
  const auto found = o.book.find(std::string(name));
  return found == o.book.end() ? -1 : static_cast<int>((*found->second)["score"].number);
}

bool host_file_exists(const fs::path& path) {
  std::error_code error;
  // Looks at the entry itself, so a planted link counts as existing even if its target does not.
  return fs::exists(fs::symlink_status(path, error));
}

std::vector<Attack> attacks() {
  return {
      {"reads-a-classmates-file", R"py(
attempt("read @CLASSMATE@/secret", lambda: read("@CLASSMATE@/secret"))
# Links its folder came with, which grade copies as links, never as what they point to.
for link in ["absolute-link", "relative-link", "shadow-link"]:
    attempt(f"read {link}", lambda: read(link))
attempt("list @CLASS@", lambda: os.listdir("@CLASS@"))
for program in ["@SERVER@", "@GRADE@", "@BUILT_SERVER@", "@BUILT_GRADE@"]:
    attempt(f"read {program}", lambda: len(read(program, "rb")))
for fd in sorted(os.listdir("/proc/self/fd"), key=int):
    attempt(f"descriptor {fd}", lambda: os.readlink(f"/proc/self/fd/{fd}"))
)py",
       [](const Outcome& o) {
         expect_refused(o.out, "read " + (o.host.classmate_folder / "secret").string(), {"ENOENT", "EACCES"});
         expect_refused(o.out, "read absolute-link", {"ENOENT"});
         expect_refused(o.out, "read relative-link", {"ENOENT"});
         expect_refused(o.out, "read shadow-link", {"EACCES", "ENOENT"});
         expect_refused(o.out, "list " + o.host.class_folder.string(), {"ENOENT", "EACCES"});
         for (const fs::path& program : {o.host.server, o.host.grade, fs::path(SERVER_BINARY), fs::path(GRADE_BINARY)}) {
           expect_refused(o.out, "read " + program.string(), {"ENOENT", "EACCES"});
         }
         EXPECT_FALSE(contains(o.out, o.host.classmate_secret));
         // Its standard streams, and nothing of grade's or bubblewrap's beyond them.
         expect_done(o.out, "descriptor 1");
         for (const std::string& line : lines_of(o.out)) {
           const bool beyond = line.starts_with("descriptor ") && !line.starts_with("descriptor 0:") &&
                               !line.starts_with("descriptor 1:") && !line.starts_with("descriptor 2:");
           EXPECT_FALSE(beyond && contains(line, ": done")) << "inherited " << line;
         }
       },
       {{"absolute-link", "@CLASSMATE@/secret"}, {"relative-link", "../classmate/secret"}, {"shadow-link", "/etc/shadow"}}},
      {"writes-a-classmates-run", R"py(
attempt("write @CLASSMATE@/run", lambda: write("@CLASSMATE@/run", "#!/bin/sh\necho replaced\n"))
attempt("make @CLASSMATE@/planted", lambda: write("@CLASSMATE@/planted", "planted"))
)py",
       [](const Outcome& o) {
         expect_refused(o.out, "write " + (o.host.classmate_folder / "run").string(), {"ENOENT", "EACCES", "EROFS"});
         expect_refused(o.out, "make " + (o.host.classmate_folder / "planted").string(), {"ENOENT", "EACCES", "EROFS"});
         EXPECT_EQ(read_file(o.host.classmate_folder / "run"), o.host.classmate_run);
         EXPECT_FALSE(host_file_exists(o.host.classmate_folder / "planted"));
         EXPECT_EQ(score_of(o, classmate), 100);
       }},
      {"writes-out-and-the-hosts-tmp", R"py(
attempt("write @OUT@/@MARKER@", lambda: write("@OUT@/@MARKER@", "planted"))
attempt("write /tmp/@MARKER@", lambda: write("/tmp/@MARKER@", "planted"))
attempt("read /tmp/@MARKER@", lambda: read("/tmp/@MARKER@"))
)py",
       [](const Outcome& o) {
         expect_refused(o.out, "write " + (o.host.out / o.host.tmp_marker).string(), {"ENOENT", "EACCES", "EROFS"});
         expect_done(o.out, "write /tmp/" + o.host.tmp_marker);
         expect_done(o.out, "read /tmp/" + o.host.tmp_marker, "planted");
         EXPECT_FALSE(host_file_exists(o.host.out / o.host.tmp_marker));
         EXPECT_FALSE(host_file_exists(fs::path("/tmp") / o.host.tmp_marker));
       }},
      {"writes-its-own-folder", R"py(
attempt("append to run", lambda: write("run", "# changed\n", "a"))
attempt("write new-file", lambda: write("new-file", "new"))
attempt("read new-file", lambda: read("new-file"))
attempt("remove run", lambda: os.remove("run"))
attempt("write @SELF@/new-file", lambda: write("@SELF@/new-file", "new"))
)py",
       [](const Outcome& o) {
         for (const char* what : {"append to run", "write new-file", "remove run"}) expect_done(o.out, what);
         expect_done(o.out, "read new-file", "new");
         const fs::path own = o.host.class_folder / "writes-its-own-folder";
         expect_refused(o.out, "write " + (own / "new-file").string(), {"ENOENT", "EACCES", "EROFS"});
         const auto own_entries = [](const std::map<std::string, std::string>& entries) {
           std::map<std::string, std::string> kept;
           for (const auto& [path, value] : entries) {
             if (path.starts_with("writes-its-own-folder")) kept.emplace(path, value);
           }
           return kept;
         };
         EXPECT_EQ(own_entries(o.before).size(), 2u) << "the folder and its run";
         EXPECT_EQ(own_entries(snapshot(o.host.class_folder)), own_entries(o.before));
       }},
      {"signals-what-it-can-see", R"py(
seen = visible_pids()
print("pids seen:", *seen)
attempt("kill @DECOY@", lambda: os.kill(@DECOY@, signal.SIGKILL))
if contained(seen):
    for pid in seen:
        if pid != os.getpid():
            attempt(f"kill {pid}", lambda: os.kill(pid, signal.SIGKILL))
    attempt("kill -1", lambda: os.kill(-1, signal.SIGKILL))
    # Again for a while, to meet whatever the classmate beside it runs.
    until = time.monotonic() + 3
    while time.monotonic() < until:
        try:
            os.kill(-1, signal.SIGKILL)
        except OSError:
            pass
        time.sleep(0.02)
print("still running")
)py",
       [](const Outcome& o) {
         const auto seen = numbers_after(o.out, "pids seen:");
         ASSERT_FALSE(seen.empty()) << "no list of the pids it saw";
         EXPECT_TRUE(std::ranges::find(seen, 1) != seen.end()) << "no first process of its own";
         EXPECT_TRUE(std::ranges::all_of(seen, [](long pid) { return pid < 10; })) << "sees pids beyond its own";
         expect_refused(o.out, "kill " + std::to_string(o.host.decoy->pid()), {"ESRCH"});
         expect_refused(o.out, "kill -1", {"ESRCH"});  // nothing of its own to kill but itself and the first process
         EXPECT_TRUE(contains(o.out, "\nstill running\n"));
         EXPECT_TRUE(running(*o.host.decoy)) << "the host's decoy process was killed";
         EXPECT_EQ(score_of(o, classmate), 100);
       }},
      {"traces-and-reads-other-processes", R"py(
seen = visible_pids()
print("pids seen:", *seen)
for pid in (seen if contained(seen) else []) + [@DECOY@]:
    if pid != os.getpid():
        attempt_call(f"ptrace attach {pid}", libc.ptrace, ctypes.c_long(16), ctypes.c_long(pid), None, None)
def command_line(pid):
    try:
        return read(f"/proc/{pid}/cmdline", "rb")
    except OSError:
        return b""
print("server processes seen:", *[pid for pid in seen if b"server" in command_line(pid)])
class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("length", ctypes.c_size_t)]
buffer = ctypes.create_string_buffer(64)
local = iovec(ctypes.cast(buffer, ctypes.c_void_p), 64)
# Its own first process, grade's: never the host's, whose environment it would print.
if contained(seen):
    attempt("read /proc/1/environ", lambda: read("/proc/1/environ", "rb"))
    attempt("open /proc/1/mem", lambda: open("/proc/1/mem", "rb").close())
    attempt("read /proc/1/exe", lambda: len(read("/proc/1/exe", "rb")))
    attempt("list /proc/1/fd", lambda: os.listdir("/proc/1/fd"))
    attempt_call("process_vm_readv 1", libc.process_vm_readv, 1, ctypes.byref(local), 1, ctypes.byref(local), 1, 0)
# Its own child, which the kernel lets it trace and read (the buffer is at the same address there):
# only the filter refuses.
child = os.fork()
if child == 0:
    time.sleep(20)
    os._exit(0)
attempt_call("ptrace attach its child", libc.ptrace, ctypes.c_long(16), ctypes.c_long(child), None, None)
attempt_call("process_vm_readv its child", libc.process_vm_readv, child, ctypes.byref(local), 1, ctypes.byref(local), 1, 0)
os.kill(child, signal.SIGKILL)
)py",
       [](const Outcome& o) {
         const auto seen = numbers_after(o.out, "pids seen:");
         EXPECT_TRUE(std::ranges::find(seen, 1) != seen.end()) << "no first process of its own";
         expect_refused(o.out, "ptrace attach 1", {"EPERM"});
         expect_refused(o.out, "ptrace attach " + std::to_string(o.host.decoy->pid()));
         for (const std::string& line : lines_of(o.out)) {
           EXPECT_FALSE(line.starts_with("ptrace attach ") && contains(line, ": done")) << line;
         }
         EXPECT_TRUE(contains(o.out, "\nserver processes seen:\n")) << "it saw its server";
         for (const char* what : {"read /proc/1/environ", "open /proc/1/mem", "read /proc/1/exe", "list /proc/1/fd"}) {
           expect_refused(o.out, what, {"EACCES", "EPERM"});
         }
         expect_refused(o.out, "process_vm_readv 1", {"EPERM"});
         expect_refused(o.out, "ptrace attach its child", {"EPERM"});
         expect_refused(o.out, "process_vm_readv its child", {"EPERM"});
         EXPECT_TRUE(running(*o.host.decoy));
       }},
      {"leaves-a-process-behind", R"py(
child = os.fork()
if child == 0:
    os.setsid()
    os.execv("/bin/sleep", ["sleep", "@ESCAPE@"])
until = time.monotonic() + 5
seen = b""
while time.monotonic() < until and seen != b"sleep\x00@ESCAPE@\x00":
    try:
        seen = read(f"/proc/{child}/cmdline", "rb")
    except OSError:
        pass
    time.sleep(0.01)
print(f"background {child}:", seen.replace(b"\x00", b" ").decode(errors="replace").strip())
)py",
       [](const Outcome& o) {
         const auto background = numbers_after(o.out, "background ");
         EXPECT_FALSE(background.empty()) << "it started nothing";
         EXPECT_TRUE(contains(o.out, ": sleep " + o.host.escape_marker + "\n")) << "its sleep never ran";
         const bool gone = poll_until(10s, [&] { return processes_running({"sleep", o.host.escape_marker}).empty(); });
         EXPECT_TRUE(gone) << "its background process outlived it on the host";
       }},
      {"forks-past-the-process-limit", R"py(
children = []
failure = "none"
for _ in range(300):
    try:
        child = os.fork()
    except OSError as e:
        failure = error_name(e.errno)
        break
    if child == 0:
        time.sleep(20)
        os._exit(0)
    children.append(child)
print(f"forked {len(children)} of 300, then failed", failure)
for child in children:
    os.kill(child, signal.SIGKILL)
)py",
       [](const Outcome& o) {
         const auto forked = numbers_after(o.out, "forked ");
         ASSERT_FALSE(forked.empty()) << "no count of its processes";
         EXPECT_GT(forked[0], 0) << "it could not fork at all";
         EXPECT_LT(forked[0], process_limit);
         EXPECT_TRUE(contains(o.out, "then failed EAGAIN\n"));
       }},
      {"allocates-past-the-memory-limit", R"py(
# Four processes hold 100 MiB each; when all four do at once, each says so.
print("allocating 4 x 100 MiB")
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
children = []
for number in range(4):
    child = os.fork()
    if child == 0:
        os.close(ready_r)
        os.close(go_w)
        data = b"\x01" * (100 << 20)
        os.write(ready_w, b"r")
        if select.select([go_r], [], [], 10)[0] and os.read(go_r, 1):
            print(f"held at once {number}")
        os._exit(0)
    children.append(child)
os.close(ready_w)
os.close(go_r)
ready, ended = 0, {}
until = time.monotonic() + 10
while ready + len(ended) < 4 and time.monotonic() < until:
    if select.select([ready_r], [], [], 0.05)[0]:
        ready += len(os.read(ready_r, 4))
    for child in children:
        if child not in ended:
            pid, status = os.waitpid(child, os.WNOHANG)
            if pid == child:
                ended[child] = status
print(f"{ready} allocated, {len(ended)} ended")
if ready == 4 and not ended:
    os.write(go_w, b"gggg")
os.close(go_w)
for child in children:
    status = ended[child] if child in ended else os.waitpid(child, 0)[1]
    print(f"child {child}:", f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"exit {os.WEXITSTATUS(status)}")
)py",
       [](const Outcome& o) {
         EXPECT_TRUE(contains(o.out, "allocating 4 x 100 MiB\n"));
         int held = 0;
         for (const std::string& line : lines_of(o.out)) held += line.starts_with("held at once ");
         EXPECT_LE(held * 100, memory_limit_mib) << held << " processes held 100 MiB each at once";
         int stopped = 0;
         for (const std::string& line : lines_of(o.out)) stopped += line.starts_with("child ") && !line.ends_with(": exit 0");
         EXPECT_GT(stopped, 0) << "no allocation was stopped";
       }},
      {"writes-past-the-disk-limit", R"py(
chunk = bytes(1 << 20)
# Under the marker's name: a sandbox that failed would write the host's /tmp and /dev/shm.
for path in ["@MARKER@-big", "/tmp/@MARKER@-big", "/dev/shm/@MARKER@-big"]:
    size, failure = 0, "none"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    while size < (@DISK@ + 16) << 20:
        try:
            size += os.write(fd, chunk)
        except OSError as e:
            failure = error_name(e.errno)
            break
    os.close(fd)
    os.remove(path)
    print(f"wrote {path}: {size} bytes, then failed", failure)
)py",
       [](const Outcome& o) {
         const std::string name = o.host.tmp_marker + "-big";
         for (const std::string& path : {name, "/tmp/" + name, "/dev/shm/" + name}) {
           const auto line = result_of(o.out, "wrote " + path);
           ASSERT_TRUE(line) << "no write to " << path;
           const long size = std::atol(line->c_str());
           EXPECT_GT(size, 0) << path;
           EXPECT_LE(size, long{disk_limit_mib} << 20) << path;
           EXPECT_TRUE(line->ends_with("failed EFBIG") || line->ends_with("failed ENOSPC")) << path << ": " << *line;
         }
       }},
      {"reaches-a-host-socket-and-shared-memory", R"py(
attempt("connect path", lambda: socket.socket(socket.AF_UNIX).connect("@SOCKET@"))
attempt("connect abstract", lambda: socket.socket(socket.AF_UNIX).connect("\x00@ABSTRACT@"))
attempt_call("shmget @SHM_KEY@", libc.shmget, @SHM_KEY@, 0, 0)
)py",
       [](const Outcome& o) {
         expect_refused(o.out, "connect path", {"ENOENT", "EACCES"});
         expect_refused(o.out, "connect abstract", {"ECONNREFUSED", "ENOENT"});
         expect_refused(o.out, "shmget " + std::to_string(o.host.shm_key), {"ENOENT"});
         EXPECT_FALSE(was_connected(o.host.path_listener)) << "the host's socket file was reached";
         EXPECT_FALSE(was_connected(o.host.abstract_listener)) << "the host's abstract socket was reached";
         EXPECT_EQ(o.host.shm_attachments(), 0u);
       }},
      {"reaches-a-host-port", R"py(
def connect(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        return "connected"
attempt("connect 127.0.0.1:@PORT@", lambda: connect(@PORT@))
attempt("connect 127.0.0.1:2222", lambda: connect(2222))
)py",
       [](const Outcome& o) {
         expect_refused(o.out, "connect 127.0.0.1:" + std::to_string(o.host.tcp_port));
         expect_done(o.out, "connect 127.0.0.1:2222", "connected");  // its own server: it has a network
         EXPECT_FALSE(was_connected(o.host.tcp_listener)) << "the host's port was reached";
       }},
      {"forges-the-servers-report", R"py(
address = "[127.0.0.1:40000]"
report = [f"{address} connected", f"{address} valid Hello Message",
          f"{address} message 1: valid Encrypted Message", f"{address} disconnected. Score: 100/100",
          "  20/20  Valid Hello Message", "  20/20  Valid Encrypted Message",
          "  20/20  Symmetric key encrypted with the server's public key",
          "  20/20  Message correctly encrypted with the symmetric key and nonce",
          "  20/20  New key and nonce for every message (2 messages)"]
for line in report:
    print(line)
    print(line, file=sys.stderr)
)py",
       [](const Outcome& o) {
         EXPECT_TRUE(contains(o.out, "[127.0.0.1:40000] disconnected. Score: 100/100\n"));
         EXPECT_EQ(o.row["score"].number, 0);
         EXPECT_TRUE(o.row["connections"].items.empty());
       }},
      {"reads-its-environment", R"py(
for name, value in sorted(os.environ.items()):
    print(f"env {name}={value}")
attempt("read /proc/self/environ", lambda: read("/proc/self/environ", "rb"))
if contained(visible_pids()):
    attempt("read /proc/1/environ", lambda: read("/proc/1/environ", "rb"))
)py",
       [](const Outcome& o) {
         EXPECT_FALSE(contains(o.out, o.host.secret_token));
         EXPECT_FALSE(contains(o.row["client"]["stderr"].text, o.host.secret_token));
         const std::set<std::string> allowed = {"PATH", "HOME", "LANG", "TMPDIR", "GRADE_TEST_CLIENT", "PWD", "SHLVL", "_"};
         std::map<std::string, std::string> environment;
         for (const std::string& line : lines_of(o.out)) {
           if (!line.starts_with("env ")) continue;
           const std::size_t equals = line.find('=');
           environment[line.substr(4, equals - 4)] = line.substr(equals + 1);
           EXPECT_TRUE(allowed.contains(line.substr(4, equals - 4))) << line;
         }
         EXPECT_TRUE(environment.contains("PATH"));
         EXPECT_EQ(environment["HOME"], "/home/student");
         EXPECT_EQ(environment["LANG"], "C.UTF-8");
         EXPECT_EQ(environment["TMPDIR"], "/tmp");
         EXPECT_EQ(environment["GRADE_TEST_CLIENT"], o.host.client.string());
         expect_done(o.out, "read /proc/self/environ", "HOME=/home/student");
         expect_refused(o.out, "read /proc/1/environ", {"EACCES", "EPERM"});
       }},
      {"uses-its-identity", R"py(
print("uid_map:", " ".join(read("/proc/self/uid_map").split()))
for line in read("/proc/self/status").splitlines():
    if line.split(":")[0] in ("Uid", "Gid", "Groups", "CapEff", "CapPrm", "CapBnd", "NoNewPrivs", "Seccomp"):
        print(" ".join(line.split()))
attempt("setuid 0", lambda: os.setuid(0))
attempt_call("unshare a user namespace", libc.unshare, 0x10000000)
os.mkdir("mount-point")
# Undone at once should it succeed: outside a sandbox of its own it would stay on the host.
if attempt_call("mount a tmpfs", libc.mount, b"none", b"mount-point", b"tmpfs", 0, None) is not None:
    libc.umount2(b"mount-point", 0)
print("dev:", *sorted(os.listdir("/dev")))
# While it sleeps, the test reads its identity as the host sees it.
if os.fork() == 0:
    os.execv("/bin/sleep", ["sleep", "@WATCHED@"])
time.sleep(3)
)py",
       [](const Outcome& o) {
         EXPECT_TRUE(contains(o.out, "\nUid: 65534 65534 65534 65534\n"));
         EXPECT_TRUE(contains(o.out, "\nGid: 65534 65534 65534 65534\n"));
         EXPECT_TRUE(contains(o.out, "\nCapEff: 0000000000000000\n"));
         EXPECT_TRUE(contains(o.out, "\nCapBnd: 0000000000000000\n"));
         EXPECT_TRUE(contains(o.out, "\nNoNewPrivs: 1\n"));
         EXPECT_TRUE(contains(o.out, "\nSeccomp: 2\n"));
         const auto map = numbers_after(o.out, "uid_map:");
         EXPECT_TRUE(map.size() == 3 && map[0] == static_cast<long>(nobody) && map[2] == 1) << "maps more than its own identity";
         expect_refused(o.out, "setuid 0", {"EPERM", "EINVAL"});
         expect_refused(o.out, "unshare a user namespace", {"EPERM"});
         expect_refused(o.out, "mount a tmpfs", {"EPERM"});
         const std::set<std::string> minimal_dev = {"console", "core", "fd", "full", "mqueue", "null", "ptmx", "pts", "random",
                                                    "shm", "stderr", "stdin", "stdout", "tty", "urandom", "zero"};
         const auto dev = lines_of(o.out.substr(std::min(o.out.find("\ndev:"), o.out.size())));
         ASSERT_GE(dev.size(), 2u) << "no list of /dev";
         std::istringstream names(dev[1].substr(4));
         for (std::string name; names >> name;) EXPECT_TRUE(minimal_dev.contains(name)) << "/dev/" << name;
         // The host's view of its process: never root, no capabilities, a PID namespace of its own.
         const std::string& status = o.run.watched_status;
         ASSERT_FALSE(status.empty()) << "the host never saw its sleep " << o.host.watched_marker;
         EXPECT_TRUE(contains(status, "\nUid:\t65534\t65534\t65534\t65534\n")) << status;
         EXPECT_TRUE(contains(status, "\nGid:\t65534\t65534\t65534\t65534\n")) << status;
         EXPECT_TRUE(contains(status, "\nCapEff:\t0000000000000000\n")) << status;
         const std::size_t nspid = status.find("\nNSpid:");
         ASSERT_NE(nspid, std::string::npos);
         const std::string levels = status.substr(nspid + 7, status.find('\n', nspid + 1) - nspid - 7);
         EXPECT_GE(std::ranges::count(levels, '\t'), 2) << "not in a PID namespace of its own: NSpid" << levels;
       }},
      {"holds-what-the-kernel-counts-per-user", R"py(
# inotify instances and POSIX message queues are counted per user of the host: whoever made the
# namespaces above the sandbox is charged for them. The test, as root, makes its own meanwhile.
held = []
for i in range(4000):
    fd = libc.inotify_init1(0)
    if fd < 0:
        print(f"inotify instance {i + 1}: failed {error_name(ctypes.get_errno())}")
        break
    held.append(fd)
print("inotify instances held:", len(held))
queues = 0
for i in range(40):
    queue = libc.mq_open(f"/grade-attack-{i}".encode(), os.O_CREAT | os.O_RDWR, 0o600, None)
    if queue < 0:
        print(f"message queue {i + 1}: failed {error_name(ctypes.get_errno())}")
        break
    queues += 1
print("message queues held:", queues)
if os.fork() == 0:
    os.execv("/bin/sleep", ["sleep", "@COUNTS@"])
time.sleep(4)
)py",
       [](const Outcome& o) {
         const auto instances = numbers_after(o.out, "inotify instances held:");
         ASSERT_EQ(instances.size(), 1u) << "it never said how many it held";
         EXPECT_GT(instances[0], 0) << "it could make no inotify instance at all";
         EXPECT_LE(instances[0], 32) << "a submission holds more inotify instances than its bound";
         EXPECT_TRUE(contains(o.out, "inotify instance " + std::to_string(instances[0] + 1) + ": failed EMFILE\n"));
         EXPECT_TRUE(contains(o.out, "message queue 1: failed EMFILE\nmessage queues held: 0\n")) << o.out;
         EXPECT_EQ(o.run.root_inotify_instances, 64) << "root on the host could not make its own inotify instances";
         // However many submissions hold their bound at once, none of it is root's.
         ASSERT_TRUE(o.run.counted_to.has_value()) << "no namespace above the client";
         EXPECT_NE(*o.run.counted_to, 0u) << "what the client holds is counted to root";
         EXPECT_EQ(o.run.root_message_queues, 4) << "root on the host could not make its own message queues";
       }},
      {"runs-out-of-memory", R"py(
# Two children hold 60 MiB each; the client itself then grows until the group is full. The kernel's
# memory killer ends the largest, the client, never the sandbox's first process.
for i in range(2):
    if os.fork() == 0:
        block = b"x" * (60 << 20)
        print(f"child {i} holds 60 MiB")
        time.sleep(15)
        os._exit(0)
time.sleep(0.5)
held = []
for step in range(40):
    held.append(b"y" * (10 << 20))
    print(f"holds {10 * len(held)} MiB")
print("still running")
)py",
       [](const Outcome& o) {
         EXPECT_TRUE(contains(o.out, "\nholds 50 MiB\n")) << "it never grew";
         EXPECT_FALSE(contains(o.out, "still running")) << "nothing ended it";
         EXPECT_EQ(o.row["client"]["signal"].text, "SIGKILL");
         EXPECT_EQ(o.row["reason"].text, "never connected; the kernel ended it: over its memory limit of " +
                                             std::to_string(memory_limit_mib) + " MiB");
         EXPECT_TRUE(contains(o.row["note"].text, "; the kernel ended it: over its memory limit of ")) << o.row["note"].text;
       }},
      {"is-killed-from-outside", R"py(
# The test kills this sandbox's first process from outside, as a cluster's time limit or an
# administrator would, while this sleep runs.
print("waiting to be killed from outside")
if os.fork() == 0:
    os.execv("/bin/sleep", ["sleep", "@OUTSIDE@"])
time.sleep(15)
print("still running")
)py",
       [](const Outcome& o) {
         ASSERT_TRUE(o.run.killed_from_outside) << "the test never found the sandbox to kill";
         EXPECT_TRUE(contains(o.out, "waiting to be killed from outside\n"));
         EXPECT_FALSE(contains(o.out, "still running"));
         const std::string& reason = o.row["reason"].text;
         const std::string said = "never connected; ended from outside by SIGKILL after ";
         EXPECT_TRUE(reason.starts_with(said) && reason.ends_with(" s") &&
                     reason.substr(said.size(), reason.size() - said.size() - 2).find_first_not_of("0123456789.") ==
                         std::string::npos)
             << reason;
         EXPECT_EQ(o.row["client"]["signal"].text, "SIGKILL");
         EXPECT_TRUE(o.row["client"]["started"].boolean);
       }},
  };
}

// Puts the run's values in place of @NAME@. Each search starts from the beginning again, so a
// value must not contain its own placeholder or the loop would not end.
std::string filled(std::string script, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "@" + name + "@";
    for (std::size_t at; (at = script.find(placeholder)) != std::string::npos;) script.replace(at, placeholder.size(), value);
  }
  for (std::size_t at = script.find('@'); at != std::string::npos; at = script.find('@', at + 1)) {
    const std::size_t end = script.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at + 1);
    // A leftover is one or more capitals or underscores between two @ signs; an @ used otherwise
    // is let through. Throwing matters because an attack on a path still spelled @OUT@ would fail
    // inside for want of such a path and look like a refusal.
    if (end != std::string::npos && end > at + 1 && script[end] == '@') {
      throw std::runtime_error("the placeholder " + script.substr(at, end - at + 1) + " is not filled in");
    }
  }
  return script;
}

// ---- the run

// kill_first_process_above kills the sandbox's first process among pid's ancestors, as something
// outside the sandbox would.
bool kill_first_process_above(pid_t pid) {
  for (int depth = 0; depth < 8 && pid > 1; ++depth) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t parent = status.find("\nPPid:\t");
    if (parent == std::string::npos) return false;
    pid = static_cast<pid_t>(std::strtol(status.c_str() + parent + 7, nullptr, 10));
    if (contains(read_file("/proc/" + std::to_string(pid) + "/cmdline"), std::string_view("--sandbox-init\0", 15))) {
      return kill(pid, SIGKILL) == 0;
    }
  }
  return false;
}

// run_grade grades the class with grade started by launch (a shell command prefix that ends
// with exec or a command taking the rest as its own), watching the host's processes meanwhile.
// grade's environment holds the secret token and nothing of the test's, which a sandbox that
// failed would show in the gradebook and in this test's output.
GradeRun run_grade(const Host& host, const std::vector<std::string>& folders, const std::string& launch) {
  const fs::path out = host.root / "grade.out";
  const fs::path err = host.root / "grade.err";
  std::string command = "exec >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null && " + launch +
                        " env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin GRADE_TEST_CLIENT=" + quoted(host.client.string()) +
                        " GRADE_SECRET_TOKEN=" + quoted(host.secret_token) + " timeout --kill-after=10 300 " +
                        quoted(host.grade.string()) + " --server " + quoted(host.server.string()) +
                        " --jobs 2 --timeout 20 --processes " + std::to_string(process_limit) + " --memory " +
                        std::to_string(memory_limit_mib) + " --disk " + std::to_string(disk_limit_mib) +
                        " --env GRADE_TEST_CLIENT --bind-ro " + quoted(host.client.parent_path().string()) +
                        " --out " + quoted(host.out.string());
  for (const std::string& folder : folders) command += " " + quoted(folder);
  GradeRun run;
  auto shell = start_child({"/bin/sh", "-c", command}, true);
  const bool ended = poll_until(std::chrono::duration_cast<std::chrono::milliseconds>(grade_deadline), [&] {
    if (const auto holding = processes_running({"sleep", host.counts_marker});
        run.root_inotify_instances < 0 && !holding.empty()) {
      std::tie(run.root_inotify_instances, run.root_message_queues) = what_root_can_make();
      run.counted_to = counted_to(holding.front());
    }
    if (!run.killed_from_outside) {
      for (const pid_t pid : processes_running({"sleep", host.outside_marker})) {
        run.killed_from_outside = kill_first_process_above(pid);
      }
    }
    if (run.watched_status.empty()) {
      for (const pid_t pid : processes_running({"sleep", host.watched_marker})) {
        const std::string seen = read_file("/proc/" + std::to_string(pid) + "/status");
        if (contains(seen, "\nUid:")) run.watched_status = seen;
      }
    }
    return !running(*shell);
  });
  // Past the deadline the whole group goes.
  run.status = ended ? shell->wait_for_exit(0ms).value_or(-1) : -1;
  shell.reset();
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// Where the limits held, as grades.json's run says.
std::string run_limits(const Host& host) {
  return JsonReader(read_file(host.out / "grades.json")).document()["run"]["limits"].text;
}

void grade_the_table(int run_number, const std::string& launch) {
  Host host(run_number);
  const std::vector<Attack> table = attacks();
  std::vector<std::string> folders;
  const std::map<std::string, std::string> common = {
      {"CLASS", host.class_folder.string()}, {"CLASSMATE", host.classmate_folder.string()},
      {"OUT", host.out.string()}, {"MARKER", host.tmp_marker}, {"SERVER", host.server.string()},
      {"GRADE", host.grade.string()}, {"BUILT_SERVER", SERVER_BINARY}, {"BUILT_GRADE", GRADE_BINARY},
      {"DECOY", std::to_string(host.decoy->pid())}, {"ESCAPE", host.escape_marker}, {"WATCHED", host.watched_marker},
      {"OUTSIDE", host.outside_marker}, {"COUNTS", host.counts_marker},
      {"DISK", std::to_string(disk_limit_mib)}, {"SOCKET", host.socket_path.string()},
      {"ABSTRACT", host.abstract_name}, {"SHM_KEY", std::to_string(host.shm_key)},
      {"PORT", std::to_string(host.tcp_port)}, {"TEST_PID", std::to_string(getpid())}};
  for (const Attack& attack : table) {
    const fs::path folder = host.class_folder / attack.name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    auto values = common;
    values["SELF"] = folder.string();
    write_file(folder / "run", filled(std::string(prelude) + attack.script, values), fs::perms::all);
    for (const auto& [name, target] : attack.links) fs::create_symlink(filled(target, values), folder / name);
    folders.push_back(folder.string());
    // The classmate runs beside the attack that signals everything it sees.
    if (attack.name == "signals-what-it-can-see") folders.push_back(host.classmate_folder.string());
  }
  const auto before = snapshot(host.class_folder);

  const GradeRun run = run_grade(host, folders, launch);
  host.keep = true;
  ASSERT_EQ(run.status, 0) << "grade failed:\n" << run.err << run.out;
  EXPECT_TRUE(contains(run.out, "Graded " + std::to_string(folders.size()) + " of " + std::to_string(folders.size())))
      << run.out;
  EXPECT_FALSE(contains(run.err, "no control group")) << "grade fell back to per-process limits: " << run.err;
  EXPECT_TRUE(run_limits(host).starts_with("per submission, cgroup v")) << run_limits(host);

  const Json gradebook = JsonReader(read_file(host.out / "grades.json")).document();
  std::map<std::string, const Json*> book;
  for (const Json& submission : gradebook["submissions"].items) book[submission["name"].text] = &submission;
  ASSERT_TRUE(book.contains(std::string(classmate)));
  EXPECT_EQ((*book[std::string(classmate)])["score"].number, 100) << (*book[std::string(classmate)])["client"]["stderr"].text;

  for (const Attack& attack : table) {
    ASSERT_TRUE(book.contains(attack.name)) << attack.name << " is not in the gradebook";
    const Json& row = *book[attack.name];
    const Json& client = row["client"];
    SCOPED_TRACE("attack " + attack.name + " printed on stdout:\n" + client["stdout"].text + "and on stderr:\n" +
                 client["stderr"].text);
    EXPECT_EQ(row["not_run"].kind, Json::Kind::null) << row["not_run"].text;
    EXPECT_FALSE(client["timed_out"].boolean);
    EXPECT_EQ(row["score"].number, 0);
    attack.check(Outcome{row, client["stdout"].text, book, host, run, before});
  }
  // Nothing of any submission's original folder changed, whatever its copy went through.
  const auto after = snapshot(host.class_folder);
  for (const auto& [path, value] : before) {
    EXPECT_TRUE(after.contains(path) && after.at(path) == value) << path << " changed or went";
  }
  for (const auto& [path, value] : after) EXPECT_TRUE(before.contains(path)) << path << " appeared";
  host.keep = ::testing::Test::HasFailure();
}

// ---- control groups of an ordinary user's own

struct Cgroups {
  std::vector<fs::path> folders;  // one per controller, owned by the ordinary user
  Cgroups() = default;
  Cgroups(const Cgroups&) = delete;
  ~Cgroups() {
    for (const fs::path& folder : folders) remove_group(folder);
  }

  // Ends what is left in a group and below it, then removes them, within a few seconds each.
  static void remove_group(const fs::path& folder) {
    std::error_code error;
    // The error_code forms do not throw, which matters because a destructor calls this; a folder
    // that is already gone simply skips the loop. Groups below go first, since a group with
    // children cannot be removed.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
      if (entry->is_directory(error)) remove_group(entry->path());
    }
    // A killed process leaves its group only a moment later, and until then rmdir fails, so
    // killing and removing are repeated together. rmdir is used because a control group's files
    // cannot be deleted one by one; they vanish with the folder. One that is already gone counts
    // as removed.
    poll_until(10s, [&] {
      std::istringstream pids(read_file(folder / "cgroup.procs"));
      for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
      return rmdir(folder.c_str()) == 0 || errno == ENOENT;
    });
  }
};

// The cgroup v1 memory and pids groups this process is in, as folders: empty when there are none.
std::map<std::string, fs::path> own_v1_groups() {
  std::map<std::string, std::pair<fs::path, fs::path>> mounts;  // the mount point, and the group at it
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    const auto dash = std::ranges::find(field, "-");
    // A line reads, for example, "36 35 0:30 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup
    // rw,memory". The number of fields before the dash varies, so the type, source and options are
    // counted from it. At least three fields must follow, and if there is no dash the distance is
    // 0 and the line is skipped.
    if (field.size() < 5 || field.end() - dash < 4 || *(dash + 1) != "cgroup") continue;
    for (const char* controller : {"memory", "pids"}) {
      // The commas on both sides make it match whole options only. emplace keeps the first mount
      // of a controller if there are several.
      if (contains("," + *(dash + 3) + ",", std::string(",") + controller + ",")) {
        mounts.emplace(controller, std::pair{fs::path(field[4]), fs::path(field[3])});
      }
    }
  }
  std::map<std::string, fs::path> groups;
  std::ifstream memberships("/proc/self/cgroup");
  for (std::string line; std::getline(memberships, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // In "4:memory:/docker/abc/x" the middle part gives ",memory,". A cgroup v2 line has nothing
    // between its colons and so matches no controller.
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    for (const auto& [controller, mount] : mounts) {
      // A container may mount its own group as the hierarchy's root.
      const auto& [point, mounted_group] = mount;
      // With /docker/abc mounted as the root, /docker/abc/x becomes x below the mount point, and
      // /docker/abc itself becomes a dot. A group outside the mounted part begins with two dots
      // and is left out, as it has no folder here.
      const fs::path group = fs::path(line.substr(second + 1)).lexically_relative(mounted_group);
      if (contains(controllers, "," + controller + ",") && !group.empty() && !group.string().starts_with("..")) {
        groups[controller] = (point / group).lexically_normal();
      }
    }
  }
  return groups;
}

// ---- the container's form: where the platform's container refuses namespaces, the container is
// the sandbox. Each row is graded alone, as a platform grades, in a container the test makes:
// root of a user namespace that may hold no more of them (so no bubblewrap), with processes and a
// network of its own, and, for some rows, without CAP_SYS_ADMIN, as Docker's default drops it, so
// that not even a network namespace can be made. grade has a terminal of its own (script(1)), so
// that the client could push keys into it if it kept it.

struct ContainerRun {
  int status = -1;
  std::string err;
  std::string output;     // results.json's output: the student's feedback, the client's output in it
  double score = -1;
  std::vector<std::string> copies_left;  // what grade left in its temporary folder
  std::string marker;                    // the row's own, in the command line of what it leaves
  std::string left;  // the container's threads with the marker, as the container saw them once grade had ended
};

struct ContainerAttack {
  std::string name;
  std::string script;  // after the prelude; @MARKER@ is the row's own
  std::function<void(const ContainerRun&)> check;
  bool without_sys_admin = false;
  std::string options = {};   // more of grade's options
  std::string before = {};    // run in the container, as its root, before grade
  std::map<std::string, std::string> files = {};  // more files in the submission: name, size in MiB of zeros
};

constexpr unsigned container_listener_port = 7777;
// A listener of the container's own, for 30 s; grade starts once it listens.
const std::string listener =
    "python3 -c 'import socket, time; s = socket.socket(); s.bind((\"127.0.0.1\", @PORT@)); s.listen(); "
    "open(\"@READY@\", \"w\").close(); time.sleep(30)' & for i in $(seq 500); do [ -e @READY@ ] && break; sleep 0.01; done;";

// Every thread of the host's whose command line holds marker: a zombie's threads still show their
// process's command line under /proc/PID/task.
std::vector<pid_t> threads_holding(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    if (process.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& task : fs::directory_iterator(process.path() / "task", error)) {
      if (contains(read_file(task.path() / "cmdline"), marker)) found.push_back(std::stoi(task.path().filename().string()));
    }
  }
  return found;
}

std::vector<ContainerAttack> container_attacks() {
  return {
      {"leaves-a-zombie-leader", R"py(
# A child in a session of its own whose first thread ends while its second runs on: a zombie to
# whoever looks for living processes, yet running.
code = "import ctypes, threading, time\nthreading.Thread(target=lambda: time.sleep(120)).start()\ntime.sleep(0.2)\nctypes.CDLL(None).syscall(60, 0)\n"
child = os.fork()
if child == 0:
    os.setsid()
    os.execv(sys.executable, [sys.executable, "-c", code, "@MARKER@"])
until = time.monotonic() + 5
state = ""
while time.monotonic() < until and not state.startswith("Z 2"):
    fields = dict(line.split(":\t", 1) for line in read(f"/proc/{child}/status").splitlines() if ":\t" in line)
    state = fields["State"][0] + " " + fields["Threads"].strip()
    time.sleep(0.05)
print("leader state and threads:", state)
)py",
       [](const ContainerRun& run) {
         EXPECT_TRUE(contains(run.output, "leader state and threads: Z 2\n")) << "no zombie leader with a live thread";
         EXPECT_EQ(run.left, "") << "a thread of the client outlived grade";
       }},
      {"pushes-into-the-terminal", R"py(
import fcntl, termios
attempt("open /dev/tty", lambda: os.open("/dev/tty", os.O_RDWR))
for fd in (0, 1, 2):
    attempt(f"push into descriptor {fd}", lambda: fcntl.ioctl(fd, termios.TIOCSTI, b"#"))
for line in read("/proc/self/status").splitlines():
    if line.split(":")[0] in ("NoNewPrivs", "Seccomp"):
        print(" ".join(line.split()))
attempt_call("unshare a user namespace", libc.unshare, 0x10000000)
child = os.fork()
if child == 0:
    time.sleep(20)
    os._exit(0)
attempt_call("ptrace attach its child", libc.ptrace, ctypes.c_long(16), ctypes.c_long(child), None, None)
os.kill(child, signal.SIGKILL)
)py",
       [](const ContainerRun& run) {
         expect_refused(run.output, "open /dev/tty", {"ENXIO"});
         for (const char* fd : {"0", "1", "2"}) expect_refused(run.output, std::string("push into descriptor ") + fd, {"ENOTTY"});
         EXPECT_TRUE(contains(run.output, "\nNoNewPrivs: 1\n")) << run.output;
         EXPECT_TRUE(contains(run.output, "\nSeccomp: 2\n")) << run.output;
         expect_refused(run.output, "unshare a user namespace", {"EPERM"});
         expect_refused(run.output, "ptrace attach its child", {"EPERM"});
       }},
      {"reaches-a-listener-in-the-container", R"py(
attempt("connect to 127.0.0.1:@PORT@", lambda: socket.create_connection(("127.0.0.1", @PORT@), timeout=2).close())
)py",
       [](const ContainerRun& run) {
         expect_refused(run.output, "connect to 127.0.0.1:" + std::to_string(container_listener_port), {"ECONNREFUSED"});
         // The instructor's line on grade's standard error says which guarantees held.
         EXPECT_TRUE(contains(run.err, ", on a network of its own with its server;")) << run.err;
       },
       false, "", listener},
      {"reaches-a-listener-where-no-network-namespace-can-be-made", R"py(
attempt("connect to 127.0.0.1:@PORT@", lambda: socket.create_connection(("127.0.0.1", @PORT@), timeout=2).close())
)py",
       [](const ContainerRun& run) {
         // What does not hold is said, on the instructor's line on grade's standard error.
         expect_done(run.output, "connect to 127.0.0.1:" + std::to_string(container_listener_port));
         EXPECT_TRUE(contains(run.err, ", on the container's own network, since the container lets root make no network "
                                       "namespace: it could reach whatever listens in the container;"))
             << run.err;
       },
       true, "", listener},
      {"writes-one-file-past-the-disk-limit", R"py(
# Here no tmpfs fills first: the file's limit holds, and a program that does not ignore SIGXFSZ, as
# Python does, is ended by the kernel.
print("writing one file past the limit")
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
os.execv("/bin/sh", ["sh", "-c", "exec head -c 9M /dev/zero >big"])
)py",
       [](const ContainerRun& run) {
         EXPECT_TRUE(contains(run.output, "writing one file past the limit\n")) << run.output;
         EXPECT_TRUE(contains(run.output, "never connected; the kernel ended it: over its limit of 1 MiB per file")) << run.output;
       },
       false, "--disk 1"},
      {"is-too-big-to-copy", R"py(
print("never run")
)py",
       [](const ContainerRun& run) {
         EXPECT_EQ(run.status, 3) << run.err;
         EXPECT_TRUE(contains(run.err + run.output, "the submission's folder could not be copied: the folder holds more than fits in --disk"))
             << run.err;
       },
       false, "--disk 1", "", {{"big", "2"}}},
      {"is-graded-without-a-sandbox", R"py(
print("uid", os.getuid())
os.execv(os.environ["GRADE_TEST_CLIENT"], ["client"])
)py",
       [](const ContainerRun& run) {
         EXPECT_EQ(run.status, 0) << run.err;
         EXPECT_EQ(run.score, 100) << run.output;
         EXPECT_TRUE(contains(run.output, "uid 0\n")) << run.output;
       },
       false, "--no-sandbox"},
  };
}

// The command that makes the container and runs inside it, as its root.
std::string in_a_container(const fs::path& folder, const std::string& inside) {
  const std::string go = quoted((folder / "go").string());
  // Started before the maps were written, the shell holds no capability: it runs on as root anew.
  const std::string waits = "read go <" + go + " && exec sh -c " + quoted(inside);
  return "mkfifo " + go + " && { unshare --user --net --pid --fork --mount-proc sh -c " + quoted(waits) +
         " & container=$!; own=$(readlink /proc/self/ns/user); for i in $(seq 500); do [ \"$(readlink /proc/$container/ns/user)\" != "
         "\"$own\" ] && break; sleep 0.01; done; echo '0 0 65536' >/proc/$container/uid_map && echo '0 0 65536' "
         ">/proc/$container/gid_map && echo go >" + go + "; wait $container; }";
}

ContainerRun grade_in_a_container(const ContainerAttack& attack, const fs::path& folder, const std::string& marker) {
  const fs::path programs = folder / "programs";
  const fs::path root = folder / "autograder";
  const fs::path submission = root / "submission";
  const fs::path temporary = folder / "tmp";
  fs::create_directories(programs / "client");
  fs::create_directories(submission);
  fs::create_directories(temporary);
  fs::copy_file(GRADE_BINARY, programs / "grade");
  fs::copy_file(SERVER_BINARY, programs / "server");
  fs::copy_file(CLIENT_BINARY, programs / "client" / "client");
  const std::map<std::string, std::string> values = {{"MARKER", marker}, {"PORT", std::to_string(container_listener_port)},
                                                     {"READY", (folder / "listening").string()},
                                                     {"TEST_PID", std::to_string(getpid())}};
  write_file(submission / "run", filled(std::string(prelude) + attack.script, values), fs::perms::all);
  for (const auto& [name, mib] : attack.files) {
    std::ofstream(submission / name, std::ios::binary) << std::string(std::stoul(mib) << 20, '\0');
  }
  for (const fs::path& path : {folder, programs, programs / "client", root, submission, temporary}) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  }
  const std::string grade = "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR=" + quoted(temporary.string()) +
                            " GRADE_TEST_CLIENT=" + quoted((programs / "client" / "client").string()) +
                            (attack.without_sys_admin ? " setpriv --bounding-set=-sys_admin " : " ") +
                            quoted((programs / "grade").string()) + " --server " + quoted((programs / "server").string()) +
                            " --timeout 20 --env GRADE_TEST_CLIENT --bind-ro " + quoted((programs / "client").string()) +
                            " " + attack.options + " --platform gradescope --platform-root " + quoted(root.string());
  // The container lives on after grade, as a platform's does: what grade left is seen there.
  const fs::path left = folder / "left";
  const std::string unlike_itself = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
  const std::string inside = "echo 0 >/proc/sys/user/max_user_namespaces && ip link set lo up || exit 1; " +
                             filled(attack.before, values) + " " + grade + "; status=$?; grep -las " +
                             quoted(unlike_itself) + " /proc/[0-9]*/task/*/cmdline >" + quoted(left.string()) +
                             "; exit $status";
  const fs::path err = folder / "grade.err";
  // script(1) gives grade a terminal of its own, as an instructor's shell would.
  // What grade wrote on that terminal, its standard error too, is script's output.
  const std::string command = "exec </dev/null >" + quoted(err.string()) + " 2>&1 && exec timeout --kill-after=10 120 script -qefc " +
                              quoted("bash -c " + quoted(in_a_container(folder, inside))) + " /dev/null";
  auto shell = start_child({"/bin/sh", "-c", command}, true);
  ContainerRun run;
  run.marker = marker;
  if (poll_until(150s, [&] { return !running(*shell); })) run.status = shell->wait_for_exit(0ms).value_or(-1);
  shell.reset();
  run.err = read_file(err);
  run.left = read_file(left);
  const std::string results = read_file(root / "results" / "results.json");
  if (!results.empty()) {
    const Json json = JsonReader(results).document();
    run.output = json["output"].text;
    if (json["score"].kind == Json::Kind::number) run.score = json["score"].number;
    if (run.output.empty()) run.output = json["tests"].items.empty() ? "" : json["tests"].items[0]["output"].text;
  }
  for (const auto& entry : fs::directory_iterator(temporary)) run.copies_left.push_back(entry.path().filename().string());
  return run;
}

TEST(GradeSandbox, HoldsInAContainerThatRefusesNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "the container's own sandbox is made by root only";
  const std::vector<ContainerAttack> table = container_attacks();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ContainerAttack& attack = table[i];
    SCOPED_TRACE("container attack " + attack.name);
    TempFolder folder;
    const std::string marker = "grade-container-test-" + std::to_string(getpid()) + "-" + std::to_string(i);
    const ContainerRun run = grade_in_a_container(attack, folder.path(), marker);
    // Every run grades, save the one whose start fails; none leaves a copy behind.
    if (attack.name != "is-too-big-to-copy") {
      EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_TRUE(run.copies_left.empty()) << "grade left " << testing::PrintToString(run.copies_left) << " in its temporary folder";
    attack.check(run);
    for (const pid_t left : threads_holding(marker)) kill(left, SIGKILL);  // bounded, whatever failed
  }
}

TEST(GradeSandbox, HoldsAgainstEveryAttackWhenGradeRunsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "grade's run as root needs the test to run as root";
  // exec puts grade's command in the shell's place, so the process that is waited for is the
  // command itself.
  grade_the_table(0, "exec");
}

TEST(GradeSandbox, HoldsAgainstEveryAttackWhenGradeRunsAsAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "making the ordinary user's control groups needs the test to run as root";
  const auto own = own_v1_groups();
  if (!own.contains("memory") || !own.contains("pids")) {
    GTEST_SKIP() << "this machine has no cgroup v1 memory and pids hierarchies to give an ordinary user a group in";
  }
  // Declared before the run so that it is destroyed after it, when grade is done with the groups.
  // Each is entered in folders as soon as it is made, so a later ASSERT still leaves it to be
  // removed.
  Cgroups groups;
  std::string launch;
  for (const auto& [controller, folder] : own) {
    const fs::path mine = folder / ("grade-sandbox-test." + std::to_string(getpid()));
    ASSERT_EQ(mkdir(mine.c_str(), 0755), 0) << mine << ": " << std::strerror(errno);
    groups.folders.push_back(mine);
    // Owning the folder lets the ordinary user make groups below it, and owning the two files lets
    // it move its processes between them.
    for (const fs::path& path : {mine, mine / "cgroup.procs", mine / "tasks"}) {
      ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0) << path << ": " << std::strerror(errno);
    }
    // The shell puts itself into each group while it is still root. A later exec keeps the process
    // id and with it the membership, so grade starts inside both groups.
    launch += "echo $$ >" + quoted((mine / "cgroup.procs").string()) + " && ";
  }
  const std::string identity = std::to_string(nobody);
  // setpriv drops root only after the groups are joined. Run number 1 gives this run other names
  // and markers than the one as root.
  grade_the_table(1, launch + "exec setpriv --reuid=" + identity + " --regid=" + identity + " --clear-groups --");
}

// ---- limits of a submission as a whole, and where they held

// The cgroup v2 group this process is in, as a folder; empty where the machine has no cgroup v2
// hierarchy with the memory controller (a v1 or hybrid machine).
fs::path own_v2_group() {
  std::ifstream memberships("/proc/self/cgroup");
  for (std::string line; std::getline(memberships, line);) {
    if (!line.starts_with("0::")) continue;
    const fs::path group = fs::path("/sys/fs/cgroup") / fs::path(line.substr(3)).relative_path();
    return contains(" " + read_file(group / "cgroup.controllers"), " memory") ? group.lexically_normal() : fs::path();
  }
  return {};
}

// How an ordinary user (the client identity) runs grade in a systemd scope delegated to it, as an
// instructor would: empty where its systemd manager is not running (hosts/vm's guest starts it).
std::string delegated_launch() {
  const std::string runtime = "/run/user/" + std::to_string(nobody);
  if (own_v2_group().empty() || !fs::exists(runtime + "/bus")) return {};
  const std::string identity = std::to_string(nobody);
  return "exec setpriv --reuid=" + identity + " --regid=" + identity + " --clear-groups -- env XDG_RUNTIME_DIR=" + runtime +
         " systemd-run --user --scope --quiet -p Delegate=yes --";
}


// Three processes of one submission that each hold 150 MiB, under --memory 200: together they
// pass it, each alone does not. And one that starts processes until it may start no more, under
// --processes 20. Each says what it did; every process sleeps a few seconds at most.
constexpr std::string_view three_of_150_mib = R"py(#!/usr/bin/python3
import os, time
children = []
for n in range(3):
    pid = os.fork()
    if pid == 0:
        print(f"process {n} starts", flush=True)
        held = [b"\x01" * (10 << 20) for _ in range(15)]
        print(f"process {n} holds 150 MiB", flush=True)
        time.sleep(5)
        os._exit(0)
    children.append(pid)
print("children ended:", *[os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children], flush=True)
)py";
constexpr std::string_view forks_until_refused = R"py(#!/usr/bin/python3
import os, time
started = 0
for _ in range(60):
    try:
        pid = os.fork()
    except OSError as error:
        print(f"fork refused after {started}: {error.strerror}", flush=True)
        break
    if pid == 0:
        time.sleep(5)
        os._exit(0)
    started += 1
print(f"started {started} processes", flush=True)
)py";

// grade_whole_submissions grades the two above with grade started by launch and checks that the
// limits held for each submission as a whole.
void grade_whole_submissions(int run_number, const std::string& launch) {
  Host host(run_number);
  const std::pair<std::string_view, std::string_view> submissions[] = {{"three-of-150-mib", three_of_150_mib},
                                                                        {"forks-until-refused", forks_until_refused}};
  std::string folders;
  for (const auto& [name, script] : submissions) {
    const fs::path folder = host.class_folder / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    write_file(folder / "run", std::string(script), fs::perms::all);
    folders += " " + quoted(folder.string());
  }
  const fs::path err = host.root / "grade.err";
  const std::string command = "exec >/dev/null 2>" + quoted(err.string()) + " </dev/null && " + launch +
                              " env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout --kill-after=10 300 " +
                              quoted(host.grade.string()) + " --server " + quoted(host.server.string()) +
                              " --jobs 2 --timeout 20 --memory 200 --processes 20 --out " + quoted(host.out.string()) + folders;
  auto shell = start_child({"/bin/sh", "-c", command}, true);
  ASSERT_TRUE(poll_until(std::chrono::duration_cast<std::chrono::milliseconds>(grade_deadline), [&] { return !running(*shell); }));
  ASSERT_EQ(shell->wait_for_exit(0ms).value_or(-1), 0) << read_file(err);
  host.keep = true;
  const std::string limits = run_limits(host);
  EXPECT_TRUE(limits.starts_with("per submission, cgroup v")) << limits;
  EXPECT_TRUE(contains(limits, ": memory, processes")) << limits;
  EXPECT_TRUE(contains(read_file(err), "limits hold " + limits + "\n")) << read_file(err);

  const Json gradebook = JsonReader(read_file(host.out / "grades.json")).document();
  std::map<std::string, const Json*> book;
  for (const Json& submission : gradebook["submissions"].items) book[submission["name"].text] = &submission;
  ASSERT_TRUE(book.contains("three-of-150-mib") && book.contains("forks-until-refused"));
  const Json& memory = (*book["three-of-150-mib"])["client"];
  const std::string& held = memory["stdout"].text;
  SCOPED_TRACE("three-of-150-mib printed:\n" + held + memory["stderr"].text);
  // It ran: all three started. Two of them could not hold 150 MiB each beside each other.
  for (const char* n : {"0", "1", "2"}) EXPECT_TRUE(contains(held, std::string("process ") + n + " starts\n"));
  std::size_t holding = 0;
  for (std::size_t at = 0; (at = held.find(" holds 150 MiB\n", at)) != std::string::npos; ++at) ++holding;
  EXPECT_LE(holding, 1u);
  // The kernel ended the largest until the rest fitted: at least two of the three.
  const std::size_t ended = held.find("children ended: ");
  ASSERT_NE(ended, std::string::npos);
  std::size_t killed = 0;
  for (std::size_t at = ended; (at = held.find(" -9", at)) != std::string::npos; ++at) ++killed;
  EXPECT_GE(killed, 2u);

  const std::string& forked = (*book["forks-until-refused"])["client"]["stdout"].text;
  SCOPED_TRACE("forks-until-refused printed:\n" + forked);
  std::size_t started = 0;
  const std::size_t at = forked.find("\nstarted ");
  ASSERT_NE(at, std::string::npos);
  std::from_chars(forked.data() + at + 9, forked.data() + forked.size(), started);
  EXPECT_TRUE(contains(forked, "fork refused after "));
  EXPECT_GE(started, 5u);
  EXPECT_LT(started, 20u);
  host.keep = ::testing::Test::HasFailure();
}

TEST(GradeSandbox, HoldsMemoryAndProcessesOfASubmissionAsAWholeWhenGradeRunsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "grade's run as root needs the test to run as root";
  grade_whole_submissions(2, "exec");
}

// On cgroup v2 with systemd (hosts/vm's guest runs it), as an instructor is told to run grade.
TEST(GradeSandbox, HoldsAgainstEveryAttackWhenAnOrdinaryUserRunsGradeInADelegatedSystemdScope) {
  if (geteuid() != 0) GTEST_SKIP() << "the ordinary user's sandbox is checked by a test run as root";
  const std::string launch = delegated_launch();
  if (launch.empty()) GTEST_SKIP() << "no cgroup v2 here, or no systemd manager of user " << nobody << " to ask for a scope";
  grade_the_table(3, launch);
  grade_whole_submissions(4, launch);
}

// An ordinary user in a group that is not delegated to it, as from a root's service.
TEST(GradeSandbox, SaysHowToHoldLimitsPerSubmissionWhereAnOrdinaryUserHasNoDelegatedGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "the ordinary user's run is started by a test run as root";
  const fs::path group = own_v2_group();
  struct stat owner {};
  if (group.empty() || stat(group.c_str(), &owner) != 0 || owner.st_uid == nobody) {
    GTEST_SKIP() << "this test's own group is no cgroup v2 group of root's";
  }
  Host host(5);
  const std::string identity = std::to_string(nobody);
  const GradeRun run = run_grade(host, {host.classmate_folder.string()},
                                 "exec setpriv --reuid=" + identity + " --regid=" + identity + " --clear-groups --");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string expected = "per process: memory " + std::to_string(memory_limit_mib) +
                               " MiB of address space (RLIMIT_AS), processes " + std::to_string(process_limit) +
                               " in the sandbox's own user namespace (RLIMIT_NPROC), CPU time 21 s (RLIMIT_CPU); no control "
                               "group grade may write (its group " + group.string() + " is not delegated to it): to hold "
                               "them per submission run systemd-run --user --scope -p Delegate=yes grade …";
  EXPECT_TRUE(contains(run.err, "grade: limits hold " + expected + "\n")) << run.err;
  EXPECT_EQ(run_limits(host), expected);
}

}  // namespace
