/*
 * Runs one client's conversation between its console lines, keeping the progress record so that
 * the score is reported even after a failed conversation.
 */
#include "connection/client_connection.hpp"

#include "connection/client_progress.hpp"
#include "connection/console.hpp"
#include "connection/report.hpp"
#include "connection/report_lines.hpp"
#include "connection/task_abort.hpp"
#include "system/address.hpp"

namespace connection {

WorkerAwaitable<void> client_connection(ClientSocket stream, sockaddr_in peer,
                                        std::shared_ptr<const crypto::ServerKeys> keys, bool grading_mode,
                                        Conversation converse) {
  try {
    const std::string address = sys::render_address(peer);
    ClientProgress progress;
    if (grading_mode) print_line(ConsoleStream::out, "[" + address + "] connected\n");

    // converse takes *keys, progress and address by reference; this coroutine's frame keeps all
    // three alive until the await ends.
    const auto result = co_await converse(std::move(stream), *keys, progress, grading_mode, address);
    if (!result) {
      print_line(ConsoleStream::err, "[" + address + "] " + result.error() + std::string(closing_suffix) + "\n");
    }
    if (grading_mode) {
      for (const std::string& line : report_lines(address, progress)) print_line(ConsoleStream::out, line);
    }
  } catch (const TaskAbort& abort) {
    // The abort may come from a failed console write, so this print must not throw again.
    print_line_unchecked(ConsoleStream::err, std::string(abort.what()) + "\n");
  }
}

}  // namespace connection
