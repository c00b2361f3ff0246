// `kelvane list` run as a child against a model server stand-in on loopback.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "child.hpp"

namespace kelvane {
namespace {

using testing::ChildResult;
using testing::run_child;

// Serves GET /api/tags (that exact path) with `handler` on a free port.
class TagsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TagsServer(Handler handler) {
    server_.Get("/api/tags", std::move(handler));
    // Port 0 semantics: the system picks a free port, and binding happens before the thread
    // starts, so url() is valid once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The thread uses `this`, so the object must not move. The destructor stops the server before
    // joining.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TagsServer() {
    // stop() makes listen_after_bind return, so the join below can finish.
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// body is captured by value, so the handler owns its own copy for every request.
TagsServer::Handler json_reply(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

ChildResult list(const std::string& base_url) { return run_child(KELVANE_BINARY, {"--ollama", base_url, "list"}); }

// Extra fields such as "model", "digest" and "details" must be ignored. The third name is longer
// than the 28-character column, and the fourth has multibyte characters.
const char* const k_models_body =
    R"({"models":[)"
    R"({"name":"llama3:8b","model":"llama3:8b","size":4920000000,"digest":"ab"},)"
    R"({"name":"qwen2.5:7b","size":5368709120,"details":{"family":"qwen2"}},)"
    R"({"name":"a-model-name-longer-than-28-chars:latest","size":0},)"
    R"({"name":"modèle-été:7b","size":1949999999}]})";

// Names are padded to 28 characters plus one space. "modèle-été:7b" is 13 characters but 15 bytes,
// and gets 16 spaces. Sizes are divided by 10^9: 5368709120 gives 5.37, shown as 5.4, and
// 1949999999 stays just under 1.95, shown as 1.9. The overlong name gets one space only.
const char* const k_models_listing =
    "Installed models:\n"
    "  llama3:8b                    4.9 GB\n"
    "  qwen2.5:7b                   5.4 GB\n"
    "  a-model-name-longer-than-28-chars:latest 0.0 GB\n"
    "  modèle-été:7b                1.9 GB\n";

TEST(ListCommand, NoModelsPrintsTheHeadingOnly) {
  // An empty model array still prints the heading, with nothing on standard error.
  TagsServer server(json_reply(200, R"({"models":[]})"));
  const ChildResult r = list(server.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed models:\n");
  EXPECT_EQ(r.err, "");
}

TEST(ListCommand, ListsNamesPaddedByCharactersAndSizesInDecimalGigabytes) {
  TagsServer server(json_reply(200, k_models_body));
  const ChildResult r = list(server.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, k_models_listing);
  EXPECT_EQ(r.err, "");
}

TEST(ListCommand, ReadsAChunkedReply) {
  TagsServer server([](const httplib::Request&, httplib::Response& res) {
    const std::string body = k_models_body;
    // Writing the body in two pieces, split inside the first object, sends it as a chunked reply
    // that the program has to reassemble.
    res.set_chunked_content_provider("application/json", [body](std::size_t, httplib::DataSink& sink) {
      sink.write(body.data(), 17);
      sink.write(body.data() + 17, body.size() - 17);
      sink.done();
      return true;
    });
  });
  const ChildResult r = list(server.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, k_models_listing);
}

TEST(ListCommand, ABaseUrlWithTrailingSlashesReachesTheSamePath) {
  TagsServer server(json_reply(200, R"({"models":[{"name":"m","size":100000000}]})"));
  // The handler only matches /api/tags exactly, so the two trailing slashes must not become part
  // of the path. 100000000 bytes shows as 0.1 GB.
  const ChildResult r = list(server.url() + "//");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed models:\n  m                            0.1 GB\n");
}

TEST(ListCommand, FailuresGoToStandardErrorWithStatus1) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string err;
  };
  // The error text carries the status with its reason phrase, then the body. An empty body reports
  // the parser's message and echoes the (empty) body. In a body of several lines split at CRLF,
  // each later line is prefixed "    | " so it cannot pass for the program's own error line. The
  // final newline therefore yields an empty marked line.
  const std::vector<Case> cases = {
      {"error status with its body", 404, R"({"error":"no such route"})",
       "error listing models: status 404 Not Found: {\"error\":\"no such route\"}\n"},
      {"empty body", 200, "", "error listing models: decode: EOF while parsing a value at line 1 column 0; body=\n"},
      {"a body of several lines: the later ones are marked", 500, "proxy error\r\nerror listing models: forged\n",
       "error listing models: status 500 Internal Server Error: proxy error\n"
       "    | error listing models: forged\n"
       "    | \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server on a fresh port for each case, torn down at the end of the iteration.
    TagsServer server(json_reply(c.status, c.body));
    const ChildResult r = list(server.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ListCommand, ANameCannotStartALineOfItsOwn) {
  TagsServer server(json_reply(
      200, R"({"models":[{"name":"nl:1b  0.1 GB\n  forged-line:70b              42.0 GB","size":100000000},)"
           R"({"name":"cr\r\nlf\u202e:1b","size":0}]})"));
  const ChildResult r = list(server.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Installed models:\n"
            "  nl:1b  0.1 GB\\n  forged-line:70b              42.0 GB 0.1 GB\n"
            "  cr\\r\\nlf\\u{202e}:1b          0.0 GB\n");
}

TEST(ListCommand, ABaseUrlThatIsNoUrlFailsAtTheSendStep) {
  const ChildResult r = list("not a url");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the prefix is checked, since the rest of the message comes from the HTTP client. rfind at
  // position 0 returning 0 means "starts with".
  EXPECT_EQ(r.err.rfind("error listing models: tags send: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
}  // namespace kelvane
