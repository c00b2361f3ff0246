// The HTTP client against curl: the same requests, one kept-alive connection,
// the same local server. A fixed-reply server runs in a child process so that
// neither side's CPU figure includes it. Our side sends N requests with the
// program's client in this process, on the program's own runtime; curl sends
// N requests from one command (a config file of N URLs), and its per-request
// cost is the difference between an N-request run and a one-request run, so
// its start-up does not count.
//
//   client_bench [requests]     (default 10000, split over 5 rounds; best round shown)

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client.hpp"
#include "main/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A reply shaped like the server's answer to GET /api/ps.
const std::string k_body =
    R"({"models":[{"name":"qwen3:8b","model":"qwen3:8b","size":6654289920,"digest":"500a1f067a9f",)"
    R"("details":{"parent_model":"","format":"gguf","family":"qwen3","families":["qwen3"],)"
    R"("parameter_size":"8.2B","quantization_level":"Q4_K_M"},"expires_at":"2026-12-15T23:59:59Z",)"
    R"("size_vram":6654289920,"context_length":8192}]})";
const std::string k_chat_body =
    R"({"messages":[{"content":"Reply with the single word: ok","role":"user"}],"model":"qwen3:8b",)"
    R"("options":{"num_ctx":8192,"num_predict":48},"stream":false,"think":false})";

std::string fixed_reply() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Date: Tue, 15 Dec 2026 23:00:00 GMT\r\nContent-Length: " +
         std::to_string(k_body.size()) + "\r\n\r\n" + k_body;
}

// What the server saw, in memory shared with the parent: the last request of
// each of the two kinds of client, so the bench can show they match.
struct Seen {
  std::atomic<int> slot{0};  // set by the parent: 0 while ours runs, 1 while curl runs
  std::atomic<int> connections{0};
  std::atomic<long> requests{0};
  char last[2][1024];
  std::atomic<int> last_len[2];
};

// One connection: requests in a row, each a head and a Content-Length body.
void serve_connection(int fd, Seen* seen) {
  const std::string reply = fixed_reply();
  std::string in;
  char buf[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
    }
    const std::size_t total = head_end + 4 + length;
    while (in.size() < total) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    const int slot = seen->slot;
    const int len = static_cast<int>(std::min<std::size_t>(total, sizeof seen->last[slot]));
    std::memcpy(seen->last[slot], in.data(), static_cast<std::size_t>(len));
    seen->last_len[slot] = len;
    seen->requests++;
    in.erase(0, total);
    if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
      ::close(fd);
      return;
    }
  }
}

[[noreturn]] void run_server(int listener, Seen* seen) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    seen->connections++;
    std::thread(serve_connection, fd, seen).detach();
  }
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct Cost {
  double wall = 0;
  double cpu = 0;
};

// One curl command sending `requests` requests over one connection.
Cost run_curl(const std::string& url, int requests, bool post, const std::string& dir) {
  const std::string config = dir + "/curl.conf";
  {
    FILE* f = std::fopen(config.c_str(), "w");
    for (int i = 0; i < requests; ++i) std::fprintf(f, "url = \"%s\"\n", url.c_str());
    std::fclose(f);
  }
  const std::string data = "@" + dir + "/chat.json";
  std::vector<const char*> argv = {"curl", "-s", "-H", "User-Agent:"};
  if (post) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", data.c_str()});
  }
  argv.insert(argv.end(), {"-K", config.c_str(), nullptr});

  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp("curl", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    std::exit(1);
  }
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

double process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

kelvane::Task<int> send_all(kelvane::http::Client client, std::string url, int requests, bool post) {
  int failures = 0;
  for (int i = 0; i < requests; ++i) {
    kelvane::http::Reply reply;
    if (post) {
      reply = co_await client.post_json(url, k_chat_body);
    } else {
      reply = co_await client.get(url);
    }
    auto* response = std::get_if<kelvane::http::Response>(&reply);
    if (!response || response->status != 200 || response->body.size() != k_body.size()) ++failures;
  }
  co_return failures;
}

// `requests` requests with our client, on one connection opened beforehand.
Cost run_ours(kelvane::Runtime& runtime, const std::string& url, int requests, bool post) {
  auto client = *kelvane::http::Client::build({});
  auto warm = boost::asio::co_spawn(runtime.context(), send_all(client, url, 20, post), boost::asio::use_future);
  if (warm.get() != 0) {
    std::fprintf(stderr, "our client failed\n");
    std::exit(1);
  }
  const double cpu0 = process_cpu();
  const auto start = Clock::now();
  auto timed = boost::asio::co_spawn(runtime.context(), send_all(client, url, requests, post),
                                     boost::asio::use_future);
  const int failures = timed.get();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = process_cpu() - cpu0;
  if (failures != 0) {
    std::fprintf(stderr, "our client failed %d times\n", failures);
    std::exit(1);
  }
  return {wall, cpu};
}

std::string shown(const Seen& seen, int slot) {
  std::string s(seen.last[slot], static_cast<std::size_t>(seen.last_len[slot].load()));
  std::string out;
  for (char c : s) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(5, std::atoi(argv[1])) : 10000;

  auto* seen = static_cast<Seen*>(
      ::mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (seen) Seen{};
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
    std::perror("listen");
    return 1;
  }
  const pid_t server = ::fork();
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // goes with the bench, however that ends
    run_server(listener, seen);
  }
  ::close(listener);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  char dir_template[] = "/tmp/kelvane-client-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  {
    FILE* f = std::fopen((dir + "/chat.json").c_str(), "w");
    std::fwrite(k_chat_body.data(), 1, k_chat_body.size(), f);
    std::fclose(f);
  }

  int status = 0;
  {
    kelvane::Runtime runtime;
    std::printf("%d requests each side over one kept-alive connection, best of 5 rounds; %u runtime workers\n", requests,
                std::thread::hardware_concurrency());
    std::printf("%-22s %12s %12s %12s %12s %8s %8s\n", "request", "ours wall", "curl wall", "ours cpu",
                "curl cpu", "wall x", "cpu x");
    for (bool post : {false, true}) {
      const std::string url = base + (post ? "/api/chat" : "/api/ps");
      // Alternate the sides in rounds so that a change in machine load hits
      // both, and keep each side's best round: load only ever adds time.
      constexpr int k_rounds = 5;
      const int n = std::max(1, requests / k_rounds);
      double ow = 1e30, oc = 1e30;
      Cost one{1e30, 1e30}, many{1e30, 1e30};
      for (int round = 0; round < k_rounds; ++round) {
        seen->slot = 0;
        const Cost o = run_ours(runtime, url, n, post);
        seen->slot = 1;
        const Cost c1 = run_curl(url, 1, post, dir);
        const Cost cn = run_curl(url, n + 1, post, dir);
        ow = std::min(ow, o.wall / n * 1e6);
        oc = std::min(oc, o.cpu / n * 1e6);
        one = {std::min(one.wall, c1.wall), std::min(one.cpu, c1.cpu)};
        many = {std::min(many.wall, cn.wall), std::min(many.cpu, cn.cpu)};
      }
      const double cw = (many.wall - one.wall) / n * 1e6, cc = (many.cpu - one.cpu) / n * 1e6;
      std::printf("%-22s %9.1f us %9.1f us %9.1f us %9.1f us %7.2fx %7.2fx\n",
                  post ? "POST /api/chat" : "GET /api/ps", ow, cw, oc, cc, ow / cw, oc / cc);
    }
  }
  std::printf("last request from each side, as the server read it:\n  %s\n  %s\n", shown(*seen, 0).c_str(),
              shown(*seen, 1).c_str());
  std::printf("same bytes: %s\n", shown(*seen, 0) == shown(*seen, 1) ? "yes" : "NO");
  std::printf("connections opened: %d for %ld requests\n", seen->connections.load(), seen->requests.load());
#if !defined(__OPTIMIZE__)
  std::printf("(unoptimised build: configure with -DCMAKE_BUILD_TYPE=Release for real figures)\n");
#endif
  ::kill(server, SIGKILL);
  ::waitpid(server, &status, 0);
  std::remove((dir + "/curl.conf").c_str());
  std::remove((dir + "/chat.json").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
