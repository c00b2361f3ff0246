// `kelvane serve` as a child process: the line it prints when it listens,
// how a port that is taken ends it, and requests it refuses in silence.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "loopback.hpp"

extern char** environ;

namespace kelvane {
namespace {

namespace net = boost::asio;

// The program with its standard output and standard error on pipes.
class ServeProcess {
 public:
  explicit ServeProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> words = {KELVANE_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KELVANE_BINARY, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ServeProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Standard output up to and including its first newline (or whatever came
  // before the stream ended or k_reply_wait passed).
  std::string first_line() {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + testing::k_reply_wait;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c[256];
      const ssize_t n = ::read(out_, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    return line;
  }

  // Ends the program at once; all of both streams up to then.
  void kill_and_read(std::string& out, std::string& err) {
    ::kill(pid_, SIGKILL);
    wait(out, err);
  }

  // Waits for the end; the exit status, and all of both streams.
  int wait(std::string& out, std::string& err) {
    read_all(out_, out);
    read_all(err_, err);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static void read_all(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
};

// A port below the kernel's ephemeral range, so that no parallel test's bind
// to port 0 can take it between this check and the program's own bind.
std::uint16_t free_port() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32767);
  net::io_context io;
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    net::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(net::ip::tcp::v4(), ec);
    if (!ec) a.bind({net::ip::address_v4::loopback(), port}, ec);
    if (!ec) return port;
  }
}

TEST(ServeBinary, PrintsWhereItListensAndServesThePage) {
  const std::uint16_t port = free_port();
  // Nothing listens on port 1, so a job fails.
  ServeProcess serve({"--ollama", "http://127.0.0.1:1", "serve", "--port", std::to_string(port)});
  EXPECT_EQ(serve.first_line(), "[kelvane] dashboard on http://127.0.0.1:" + std::to_string(port) + "\n");
  const auto page = testing::request(port, "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<title>kelvane</title>"), std::string::npos);
  // The dashboard's own replies, a failing job's included, say not to
  // guess their type.
  const auto failed = testing::request(port, "GET", "/api/models");
  EXPECT_EQ(failed.status, 502u);
  for (const auto* reply : {&page, &failed}) {
    EXPECT_EQ(reply->header("x-content-type-options"), "nosniff") << reply->status;
  }
}

TEST(ServeBinary, PortZeroPrintsThePortTheSystemChose) {
  ServeProcess serve({"serve", "--port", "0"});
  const std::string line = serve.first_line();
  const std::string prefix = "[kelvane] dashboard on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  ASSERT_EQ(line.back(), '\n') << line;
  const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
  const unsigned long port = std::stoul(digits);
  ASSERT_GT(port, 0u);
  ASSERT_LE(port, 65535u);
  EXPECT_EQ(testing::request(static_cast<std::uint16_t>(port), "GET", "/").status, 200u);
}

TEST(ServeBinary, APortThatIsTakenEndsWithTheBindError) {
  net::io_context io;
  net::ip::tcp::acceptor held(io, {net::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(held.local_endpoint().port());
  ServeProcess serve({"serve", "--port", port});
  std::string out, err;
  EXPECT_EQ(serve.wait(out, err), 1);
  EXPECT_EQ(out, "");
  const std::string prefix = "dashboard error: bind 127.0.0.1:" + port + ": ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size() + 1);
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(ServeBinary, OversizedTextIsRefusedWithoutAWordOnTheConsole) {
  const std::uint16_t port = free_port();
  ServeProcess serve({"serve", "--port", std::to_string(port)});
  ASSERT_EQ(serve.first_line(), "[kelvane] dashboard on http://127.0.0.1:" + std::to_string(port) + "\n");
  for (int i = 0; i < 2; ++i) {
    testing::RawConnection c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"));
    const auto refused = c.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431u);
  }
  // A chunk line that is longer than its bound and has not ended: the
  // answer comes, and the connection ends, while the line is still open.
  testing::RawConnection c(port);
  ASSERT_TRUE(c.send("POST /api/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(64 * 1024, 'a')));
  const auto refused = c.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: chunk line too long");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(testing::request(port, "GET", "/").status, 200u);
  std::string out, err;
  serve.kill_and_read(out, err);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace kelvane
