// The apply job's Modelfile write runs off the server's threads: with the
// Modelfile path a FIFO that nobody reads, every write waits in its open, and
// the page must still be served. More applies are sent than the server has
// threads; the FIFO is then opened for reading, the writes finish, and each
// apply ends at `ollama create`, which is not on PATH here.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apply/scoped_env.hpp"
#include "dashboard/routes.hpp"
#include "loopback.hpp"

namespace kelvane::dashboard {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::RawConnection;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TestServer;

constexpr int k_server_threads = 2;
constexpr int k_applies = 9;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kelvane-fifo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Threads of this process inside an open() right now.
int threads_in_open() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && number == SYS_openat) ++n;
  }
  return n;
}

// Keeps the FIFO open for reading and writing, so that every open of it for
// writing returns and its bytes fit into the pipe.
class FifoReader {
 public:
  explicit FifoReader(fs::path path) : path_(std::move(path)) {}
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  bool open() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

class ApplyToAFifo : public ::testing::Test {
 protected:
  ApplyToAFifo() {
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    if (::mkfifo(modelfile.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  // Runs before the members go: writes still waiting in their open finish
  // before the server stops, and the FIFO stays open until it has.
  ~ApplyToAFifo() override {
    reader.open();
    server.reset();
    fs::remove_all(root);
  }

  fs::path root = make_temp_dir();
  fs::path modelfile = root / "home" / "qwen3.5-tuned.Modelfile";
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv userprofile{"USERPROFILE", std::nullopt};
  ScopedEnv path{"PATH", (root / "bin").string()};
  FifoReader reader{modelfile};
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>(
      dashboard_router(std::make_shared<const DashboardState>(DashboardState{"http://127.0.0.1:1"})), k_server_threads);
};

TEST_F(ApplyToAFifo, ThePageIsServedWhileEveryModelfileWriteWaits) {
  const std::string body = R"({"model":"qwen3.5:9b","num_ctx":8192,"kv_type":null})";
  const std::string request = "POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<RawConnection>> applies;
  for (int i = 0; i < k_applies; ++i) {
    applies.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(applies.back()->send(request));
  }
  // As many writes waiting as the server has threads: held on those threads,
  // they would leave none for the page.
  const auto give_up = std::chrono::steady_clock::now() + kelvane::testing::k_reply_wait;
  while (threads_in_open() < k_server_threads && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(threads_in_open(), k_server_threads) << "Modelfile writes waiting in their open";

  const auto page = kelvane::testing::request(server->port(), "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");

  ASSERT_TRUE(reader.open());
  for (auto& apply : applies) {
    const auto reply = apply->read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 502u);
    EXPECT_EQ(reply->body, R"json({"error":"spawn ollama create: No such file or directory (os error 2)"})json");
  }
}

}  // namespace
}  // namespace kelvane::dashboard
