// The built binary's resident memory over many conversations: nothing grows per connection.

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client_crypto.hpp"
#include "server_process.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::MessageRecipe;
using testing_support::ServerProcess;
using testing_support::TestClient;

// The resident set of process pid in kB (VmRSS); 0 when it cannot be read.
std::size_t resident_kilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      std::size_t kilobytes = 0;
      std::istringstream(line.substr(6)) >> kilobytes;
      return kilobytes;
    }
  }
  return 0;
}

// Runs count conversations, each a hello and one message with its reply, on a few client
// threads so that the server's workers share the load; gives the number that went wrong.
int converse(int count) {
  constexpr int thread_count = 4;
  std::atomic<int> started = 0;
  std::atomic<int> failed = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&] {
        while (started++ < count) {
          TestClient client;
          const auto hello = client.hello(testing_support::random_nonce());
          MessageRecipe recipe;
          if (!hello || !client.exchange(*hello->public_key, recipe)) ++failed;
        }
      });
    }
  }
  return failed.load();
}

TEST(Memory, ResidentMemoryStaysFlatOverTenThousandConversations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer holds freed memory back for a while, so resident memory shows "
                  "its quarantine rather than the server";
#endif
  constexpr int warm_up = 1000;
  constexpr int total = 10000;
  ServerProcess server({"--grade"});
  ASSERT_TRUE(server.wait_until_listening());

  ASSERT_EQ(converse(warm_up), 0);
  ASSERT_TRUE(server.wait_for_reports(warm_up, 120s));
  const std::size_t after_warm_up = resident_kilobytes(server.pid());
  ASSERT_GT(after_warm_up, 0u);

  ASSERT_EQ(converse(total - warm_up), 0);
  ASSERT_TRUE(server.wait_for_reports(total, 120s));
  const std::size_t after_all = resident_kilobytes(server.pid());
  EXPECT_LE(after_all * 10, after_warm_up * 11)
      << "resident memory grew from " << after_warm_up << " kB to " << after_all << " kB";
}

}  // namespace
