// The model-server client against a scripted loopback peer: the real request
// bytes, the URL rules and every error text of the request cycle.

#include "ollama/client.hpp"

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "support/run_sync.hpp"

namespace kelvane::ollama {
namespace {

using http::testing::FakeServer;
using http::testing::reply;
using testing::Runner;

// Builds a raw HTTP/1.1 reply whose Content-Length is the body's byte count; status and reason go
// into the status line verbatim, so rows can send odd pairs such as 299 "Whatever".
std::string ok_json(std::string body, unsigned status = 200, std::string reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Construction failure only adds a non-fatal failure; every base used here, even "not a url" and
// "///", is expected to build.
OllamaClient client_for(const std::string& base) {
  Result<OllamaClient> c = ollama_client_new(base);
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

// The request line and body of a raw request.
std::string request_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
// Takes everything after the first CRLFCRLF, so it expects the header block to be complete in the
// captured request.
std::string request_body(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

TEST(OllamaClient, TrimsTrailingSlashesAndKeepsAPath) {
  Runner run_sync;
  // Only trailing slashes go: "///" becomes empty, and spaces are kept because no URL is validated
  // here.
  EXPECT_EQ(client_for("http://127.0.0.1:11434///").base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(client_for("///").base_url, "");
  EXPECT_EQ(client_for(" x ").base_url, " x ");

  FakeServer server({{reply(ok_json("{}"))}});
  // The trailing slash of "/ollama/" is trimmed before "/api/..." is appended, which keeps the
  // prefix without doubling the slash.
  const OllamaClient c = client_for(server.url("/ollama/"));
  ASSERT_TRUE(run_sync(show(c, "m")).ok());
  ASSERT_TRUE(run_sync(list_models(c)).ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(request_line(reqs[0]), "POST /ollama/api/show HTTP/1.1");
  EXPECT_EQ(request_body(reqs[0]), R"({"model":"m"})");
  EXPECT_EQ(request_line(reqs[1]), "GET /ollama/api/tags HTTP/1.1");
  // One accepted connection for two requests means the client kept the connection open between
  // calls.
  EXPECT_EQ(server.accepted(), 1);  // the second call reused the connection
}

TEST(OllamaClient, ChatBodyIsExact) {
  Runner run_sync;
  FakeServer server({{reply(ok_json(R"({"eval_count":5,"eval_duration":1000,"extra":[1]})"))}});
  const OllamaClient c = client_for(server.url(""));
  Result<ChatResponse> r = run_sync(chat(c, "qwen3.5:9b", "Reply with the single word: ok", 8192, 48));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->eval_count, 5u);
  EXPECT_EQ(r->eval_duration, 1000u);
  // Edge inputs: quotes, a backslash and a line feed must be JSON-escaped, and num_ctx 4294967295
  // and num_predict 0 must pass through unchanged.
  EXPECT_TRUE(run_sync(chat(c, "m", "say \"hi\"\\\n", 4294967295u, 0)).ok());
  const auto reqs = server.requests();
  EXPECT_EQ(request_line(reqs[0]), "POST /api/chat HTTP/1.1");
  // In both bodies the keys come out in sorted order, and stream and think are both false.
  EXPECT_EQ(request_body(reqs[0]),
            R"({"messages":[{"content":"Reply with the single word: ok","role":"user"}],"model":"qwen3.5:9b",)"
            R"("options":{"num_ctx":8192,"num_predict":48},"stream":false,"think":false})");
  EXPECT_EQ(request_body(reqs[1]),
            R"({"messages":[{"content":"say \"hi\"\\\n","role":"user"}],"model":"m",)"
            R"("options":{"num_ctx":4294967295,"num_predict":0},"stream":false,"think":false})");
  EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST(OllamaClient, ErrorTextsNameTheFailingStep) {
  Runner run_sync;
  struct Row {
    const char* name;
    std::string raw;
    std::string want_prefix;  // the whole text when want_whole
    bool whole;
  };
  // 299 counts as success while 300 is already an error; rows with whole set compare the full
  // error text, the others only its start.
  const Row rows[] = {
      {"299 is a success", ok_json(R"({"models":[]})", 299, "Whatever"), "", true},
      {"404 with the server's error body", ok_json(R"({"error":"model 'x' not found"})", 404, "Not Found"),
       R"(status 404 Not Found: {"error":"model 'x' not found"})", true},
      {"300", ok_json("{}", 300, "Multiple Choices"), "status 300 Multiple Choices: {}", true},
      {"empty 200", ok_json(""), "decode: EOF while parsing a value at line 1 column 0; body=", true},
      {"html", ok_json("<html>"), "decode: expected value at line 1 column 1; body=<html>", true},
      {"streamed reply", ok_json("{}\n{}"), "decode: trailing characters at line 2 column 1; body={}\n{}", true},
      {"null models", ok_json(R"({"models":null})"), "decode: invalid type: null, expected a sequence", false},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"mod", "read body: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Closing after the reply makes the truncated row hit end of stream before its declared 50
    // bytes arrive.
    FakeServer server({{reply(row.raw, http::testing::Step::Then::Close)}});
    Result<TagsResponse> r = run_sync(list_models(client_for(server.url(""))));
    // An empty want_prefix marks a row that must succeed.
    if (row.want_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (row.whole) {
      EXPECT_EQ(r.error(), row.want_prefix);
    } else {
      // Only the first want_prefix.size() characters are compared, so whatever follows the prefix
      // is not pinned.
      EXPECT_EQ(r.error().substr(0, row.want_prefix.size()), row.want_prefix) << r.error();
    }
  }
}

// A reply whose chunk line never ends is cut off at its bound, and the call
// fails as any broken body does.
TEST(OllamaClient, AnEndlessChunkLineIsABodyReadFailure) {
  Runner run_sync;
  // The chunk-size line "1;" is followed by 2 MiB with no line end; the client's bound on that
  // line must stop the read before the body is ever parsed.
  FakeServer server({{reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                std::string(2 * 1024 * 1024, 'a'),
                            http::testing::Step::Then::Close)}});
  Result<TagsResponse> r = run_sync(list_models(client_for(server.url(""))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "read body: error reading response body for url (" + server.url("/api/tags") + "): chunk line too long");
}

TEST(OllamaClient, SendErrorsCarryTheCallsLabel) {
  Runner run_sync;
  // Nothing listens on the closed port, so every call fails at the send step; rfind(..., 0) == 0
  // is a starts-with test.
  const std::string base = "http://127.0.0.1:" + std::to_string(http::testing::closed_port());
  const OllamaClient c = client_for(base);
  EXPECT_EQ(run_sync(list_models(c)).error().rfind("tags send: ", 0), 0u);
  EXPECT_EQ(run_sync(ps(c)).error().rfind("ps send: ", 0), 0u);
  EXPECT_EQ(run_sync(show(c, "m")).error().rfind("/api/show send: ", 0), 0u);
  // The labels differ per call: list_models and ps use short names, show and chat their API paths.
  EXPECT_EQ(run_sync(chat(c, "m", "p", 1, 1)).error().rfind("/api/chat send: ", 0), 0u);
  // No URL at all still builds a client and fails at the first send.
  EXPECT_EQ(run_sync(list_models(client_for("not a url"))).error().rfind("tags send: ", 0), 0u);
  EXPECT_EQ(run_sync(list_models(client_for("///"))).error().rfind("tags send: ", 0), 0u);
}

TEST(OllamaClient, InvalidUtf8InABodyBecomesReplacementCharacters) {
  Runner run_sync;
  // A lone 0xE9 byte is not valid UTF-8, so decoding must turn it into U+FFFD, whose UTF-8 form is
  // EF BF BD.
  FakeServer server({{reply(ok_json("{\"models\":[{\"name\":\"caf\xE9\",\"size\":1}]}"))}});
  Result<TagsResponse> r = run_sync(list_models(client_for(server.url(""))));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->models.at(0).name, "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kelvane::ollama
