// `ollama serve` on cpp-httplib. Every request goes through one dispatcher so
// that unknown paths and wrong methods get the real server's answers, and so
// that the request log and the fault knobs see everything.
#include "serve.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "faults.hpp"
#include "listen_socket.hpp"
#include "server_text.hpp"
#include "machine.hpp"
#include "os.hpp"
#include "registry.hpp"
#include "replies.hpp"
#include "scheduler.hpp"
#include "server_config.hpp"
#include "server_log.hpp"
#include "state.hpp"
#include "timefmt.hpp"

namespace sim {

namespace {

// The real server buffers this much of a reply before it switches to chunked encoding.
constexpr std::size_t k_chunking_threshold = 2048;

// One answer as built before send writes it out. It holds either a whole body or, when streamed,
// NDJSON lines that go out one chunk each. busy_ns is the simulated work time that handle may wait
// out.
struct Reply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::string> lines;  // streamed NDJSON, one chunk each
  // Set only by chat, for a 200 streamed outcome.
  bool streamed = false;
  std::int64_t busy_ns = 0;
};

// Keeps the default JSON content type, and goes through server_json so keys keep their given
// order.
Reply json_reply(int status, const OJson& value) {
  Reply r;
  r.status = status;
  r.body = server_json(value);
  return r;
}

// Serves the plain-text answers for the root path, unknown paths and wrong methods.
Reply text_reply(int status, const std::string& text, const std::string& type) {
  Reply r;
  r.status = status;
  r.body = text;
  r.content_type = type;
  return r;
}

// Dispatches every request. handle may run on many pool threads at once, and chat_queue_ is what
// makes chats run one at a time.
class Server {
 public:
  // machine_ copies machine before scheduler_ takes it by move; this works only because machine_
  // is declared first. The log lambda uses log_, which is likewise initialised before scheduler_.
  Server(ServerConfig config, Machine machine, ServerLog& log)
      : machine_(machine),
        log_(log),
        scheduler_(config, std::move(machine),
                   [this](const std::string& level, const std::string& msg) { log_.slog(level, "server.go:400", msg); }),
        pid_(current_pid()) {}

  // Each request is first recorded and stamped with a Date header. It then takes any fault delay
  // and, for chats, the queue. The reply comes from the fault or from route, any realtime wait
  // follows, the queue is released, and send writes the reply before the access line is logged.
  void handle(const httplib::Request& req, httplib::Response& res) {
    auto started = std::chrono::steady_clock::now();
    record(req);
    res.set_header("Date", http_date(Clock::now()));

    // Faults are looked up by path before routing, so they also apply to unknown paths and wrong
    // methods.
    std::optional<PathFault> fault = faults_.next(req.path);
    if (fault && fault->delay_ms > 0) sleep_ms(fault->delay_ms);

    // Chats queue behind each other as on the real server's single runner, also
    // while a real-time reply waits out its durations.
    std::unique_lock<std::mutex> queue(chat_queue_, std::defer_lock);
    // The fault delay above runs before this lock, so a delayed chat does not hold up the chats
    // queued behind it.
    if (req.path == "/api/chat") queue.lock();

    Reply reply;
    // A fault with a status or a body replaces routing entirely. With only a body the status is
    // 200; with only a status the body is an "injected fault" error.
    if (fault && (fault->status || fault->body)) {
      reply.status = fault->status.value_or(200);
      reply.body = fault->body.value_or(server_json(error_json("injected fault")));
      reply.content_type = fault->content_type;
    } else {
      reply = route(req);
    }
    // The sleep in milliseconds is busy_ns times realtime over 1e6. For example, busy_ns 2e9 at
    // realtime 1 sleeps 2000 ms, and at 0.5 it sleeps 1000 ms. The chat lock is still held, so
    // queued chats wait through it.
    if (scheduler_.config().realtime > 0 && reply.busy_ns > 0)
      sleep_ms(static_cast<std::int64_t>(double(reply.busy_ns) * scheduler_.config().realtime / 1e6));
    // Released before send, so the next chat can proceed while this reply is being written.
    if (queue.owns_lock()) queue.unlock();
    send(reply, fault, res);

    // Timed from entry, so the logged duration includes the fault delay, the queue wait and the
    // realtime sleep. Chunked bodies are written after handle returns, so their writing is not
    // counted.
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    char line[256];
    // snprintf cuts the line at 255 characters.
    std::snprintf(line, sizeof line, "[GIN] %s | %3d | %13s | %15s | %-7s  \"%s\"", gin_time(Clock::now()).c_str(),
                  reply.status, duration_text(took.count()).c_str(), req.remote_addr.c_str(), req.method.c_str(),
                  req.path.c_str());
    log_.raw(line);
  }

 private:
  // Appends one JSON line per request to the requests state file; without a state folder nothing
  // is recorded.
  void record(const httplib::Request& req) {
    auto file = state_file(state_files::requests);
    if (!file) return;
    OrderedJson headers = OrderedJson::object();
    for (const auto& [k, v] : req.headers) {
      // httplib files the socket's addresses among the headers; they were not sent.
      if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
      headers[k] = v;
    }
    // conn joins the remote address and port, so requests on one connection share a value.
    append_json_line(*file, OrderedJson{{"serve_pid", pid_},
                                        {"conn", req.remote_addr + ":" + std::to_string(req.remote_port)},
                                        {"method", req.method},
                                        {"path", req.path},
                                        {"version", req.version},
                                        {"headers", headers},
                                        {"body", req.body},
                                        {"time", rfc3339(Clock::now(), true)}});
  }

  // Paths match exactly. Known paths with the wrong method get 405, and every other path gets 404
  // whatever its method. HEAD counts as GET.
  Reply route(const httplib::Request& req) {
    const std::string& p = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    // The method is checked before answer runs, so a wrong method never reaches a handler.
    auto known = [&](bool method_ok, auto answer) -> Reply {
      if (!method_ok) return text_reply(405, "405 method not allowed", "text/plain");
      return answer();
    };
    try {
      if (p == "/") return known(get, [] { return text_reply(200, "Ollama is running", "text/plain; charset=utf-8"); });
      if (p == "/api/version")
        return known(get, [&] { return json_reply(200, OJson{{"version", machine_.version}}); });
      if (p == "/api/tags")
        return known(get, [&] { return json_reply(200, tags_reply(Registry::load(machine_))); });
      if (p == "/api/ps") return known(get, [&] { return json_reply(200, scheduler_.ps()); });
      if (p == "/api/show") return known(post, [&] { return show(req.body); });
      if (p == "/api/chat") return known(post, [&] { return chat(req.body); });
    } catch (const std::exception& e) {
      // Any exception thrown by a handler becomes a 500 with its message in the error JSON.
      return json_reply(500, error_json(e.what()));
    }
    return text_reply(404, "404 page not found", "text/plain");
  }

  Reply show(const std::string& body) {
    // The checks run in order: a blank body, unparsable JSON, a non-object, a missing name, then
    // an unknown model. The registry is read only after the name is known.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json_reply(400, error_json("missing request body"));
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
      return json_reply(400, error_json(decode_error_text(body)));
    }
    // A literal null is treated as an empty object, so it ends at "model is required".
    if (doc.is_null()) doc = nlohmann::json::object();
    if (!doc.is_object())
      return json_reply(400, error_json("json: cannot unmarshal array into Go value of type api.ShowRequest"));
    std::string name;
    // "model" wins over "name", but an empty or non-string value is skipped, so
    // {"model":"","name":"x"} looks up x.
    for (const char* key : {"model", "name"}) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
        name = it->get<std::string>();
        break;
      }
    }
    if (name.empty()) return json_reply(400, error_json("model is required"));
    Registry registry = Registry::load(machine_);
    const InstalledModel* m = registry.find(name);
    if (!m) return json_reply(404, error_json("model '" + normalize_model_name(name) + "' not found"));
    // Only a JSON boolean true counts; the string "true" is ignored.
    bool verbose = doc.contains("verbose") && doc["verbose"].is_boolean() && doc["verbose"].get<bool>();
    return json_reply(200, show_reply(*m, verbose));
  }

  Reply chat(const std::string& body) {
    // The registry is loaded anew for each chat, as it is for tags and show.
    Registry registry = Registry::load(machine_);
    ChatOutcome outcome = scheduler_.chat(registry, body);
    Reply r;
    r.status = outcome.status;
    r.busy_ns = outcome.busy_ns;
    // Errors and non-streamed outcomes go out as one JSON body; only a 200 streamed outcome
    // becomes lines, each ending in a newline.
    if (outcome.streamed && outcome.status == 200) {
      r.streamed = true;
      r.content_type = "application/x-ndjson";
      for (const auto& line : outcome.stream_lines) r.lines.push_back(server_json(line) + "\n");
      return r;
    }
    r.body = server_json(outcome.reply);
    return r;
  }

  // Picks the write mode. Streamed replies go line by line, faults get a truncated or cut-off
  // body, and other replies go inline up to the threshold or in 4096-byte chunks above it.
  static void send(const Reply& reply, const std::optional<PathFault>& fault, httplib::Response& res) {
    res.status = reply.status;
    // Truncate and close faults need one whole text, so streamed lines are joined into a body
    // below instead.
    if (reply.streamed && !(fault && (fault->truncate || fault->close_mid_reply))) {
      // The provider runs after this call returns, so the lines and the cursor live in shared_ptrs
      // captured by value.
      auto lines = std::make_shared<std::vector<std::string>>(reply.lines);
      auto index = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(reply.content_type, [lines, index](std::size_t, httplib::DataSink& sink) {
        // Each call writes the next line as its own chunk, and done then ends the chunked body.
        if (*index < lines->size()) {
          const std::string& l = (*lines)[(*index)++];
          return sink.write(l.data(), l.size());
        }
        sink.done();
        return true;
      });
      return;
    }
    std::string body = reply.body;
    // body is empty for streamed replies, so the joined text is the lines alone.
    if (reply.streamed)
      for (const auto& l : reply.lines) body += l;
    auto shared = std::make_shared<std::string>(std::move(body));
    if (fault && fault->truncate) {
      // Content-Length promises the whole body; half arrives, then the socket closes.
      res.set_content_provider(shared->size(), reply.content_type,
                               [shared](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // Returning false stops httplib short of the promised length. For
                                 // example, a 100-byte body sends 50 bytes.
                                 sink.write(shared->data(), shared->size() / 2);
                                 return false;
                               });
      return;
    }
    if (fault && fault->close_mid_reply) {
      res.set_chunked_content_provider(reply.content_type, [shared](std::size_t offset, httplib::DataSink& sink) {
        // The first call writes half of the body, and at least one byte; the next call returns
        // false, so no final chunk is sent. For example, 9 bytes sends 4.
        if (offset == 0) return sink.write(shared->data(), std::max<std::size_t>(1, shared->size() / 2));
        return false;
      });
      return;
    }
    // A body of exactly 2048 bytes still goes out with Content-Length.
    if (shared->size() <= k_chunking_threshold) {
      res.set_content(*shared, reply.content_type);
      return;
    }
    res.set_chunked_content_provider(reply.content_type, [shared](std::size_t offset, httplib::DataSink& sink) {
      if (offset < shared->size()) {
        // offset is what httplib has taken so far; for example, 10000 bytes go out as 4096, 4096
        // and 1808.
        std::size_t n = std::min<std::size_t>(4096, shared->size() - offset);
        return sink.write(shared->data() + offset, n);
      }
      sink.done();
      return true;
    });
  }

  Machine machine_;
  ServerLog& log_;
  Scheduler scheduler_;
  FaultBook faults_;
  // handle holds this from before routing through the realtime sleep, for chats only.
  std::mutex chat_queue_;
  // Written into each request record as serve_pid.
  Pid pid_;
};

std::string env_or_empty(const std::optional<std::string>& v) { return v.value_or(""); }

// Appends one line per start to the serve_env state file, holding the raw variables and the values
// the config derived from them.
void record_start(const ServerConfig& c) {
  auto file = state_file(state_files::serve_env);
  if (!file) return;
  // An unset variable becomes null, while one set to empty stays an empty string.
  auto value = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  append_json_line(*file, OrderedJson{{"pid", current_pid()},
                                      {"OLLAMA_FLASH_ATTENTION", value(c.flash_attention_env)},
                                      {"OLLAMA_KV_CACHE_TYPE", value(c.kv_cache_type_env)},
                                      {"OLLAMA_HOST", value(get_env("OLLAMA_HOST"))},
                                      {"OLLAMA_CONTEXT_LENGTH", value(get_env("OLLAMA_CONTEXT_LENGTH"))},
                                      {"flash_attention", c.flash_attention},
                                      {"kv_cache_type", kv_type_name(c.kv)},
                                      {"host", c.host},
                                      {"port", c.port},
                                      {"time", rfc3339(Clock::now(), true)}});
}

// Writes the startup lines after bind. They are a host warning if one was set, the config map,
// blob counts and the listening line, then the machine's own lines.
void log_startup(ServerLog& log, const ServerConfig& c, const Machine& m) {
  if (!c.host_warning.empty()) log.slog("WARN", "config.go:58", "msg=\"" + c.host_warning + "\"");
  // The context length shows the configured value or, when unset, the machine default. The KV
  // cache entry shows the raw variable, not the effective type.
  std::string env = "map[CUDA_VISIBLE_DEVICES: GPU_DEVICE_ORDINAL: HIP_VISIBLE_DEVICES: HSA_OVERRIDE_GFX_VERSION: "
                    "HTTPS_PROXY: HTTP_PROXY: NO_PROXY: OLLAMA_CONTEXT_LENGTH:" +
                    (c.context_length ? std::to_string(*c.context_length) : std::to_string(m.default_num_ctx)) +
                    " OLLAMA_DEBUG:INFO OLLAMA_FLASH_ATTENTION:" + (c.flash_attention ? "true" : "false") +
                    " OLLAMA_GPU_OVERHEAD:0 OLLAMA_HOST:http://" + c.host + ":" + std::to_string(c.port) +
                    " OLLAMA_KEEP_ALIVE:" + duration_text(c.keep_alive_ns) +
                    " OLLAMA_KV_CACHE_TYPE:" + env_or_empty(c.kv_cache_type_env) +
                    " OLLAMA_LLM_LIBRARY: OLLAMA_LOAD_TIMEOUT:5m0s OLLAMA_MAX_LOADED_MODELS:0 OLLAMA_MAX_QUEUE:512 "
                    "OLLAMA_MODELS:C:\\\\Users\\\\user\\\\.ollama\\\\models OLLAMA_MULTIUSER_CACHE:false "
                    "OLLAMA_NEW_ENGINE:false OLLAMA_NOHISTORY:false OLLAMA_NOPRUNE:false OLLAMA_NUM_PARALLEL:1 "
                    "OLLAMA_ORIGINS:[] OLLAMA_SCHED_SPREAD:false ROCR_VISIBLE_DEVICES:]";
  log.slog("INFO", "routes.go:1331", "msg=\"server config\" env=\"" + env + "\"");
  log.slog("INFO", "images.go:522", "msg=\"total blobs: " + std::to_string(m.models.size() * 5) + "\"");
  log.slog("INFO", "images.go:529", "msg=\"total unused blobs removed: 0\"");
  log.slog("INFO", "routes.go:1384",
           "msg=\"Listening on " + c.host + ":" + std::to_string(c.port) + " (version " + m.version + ")\"");
  log.slog("INFO", "runner.go:80", "msg=\"discovering available GPUs...\"");
  for (const auto& line : m.log_lines) {
    // Machine lines starting with msg= get a slog prefix, and all others are written as they are.
    if (line.rfind("msg=", 0) == 0) log.slog("INFO", "types.go:42", line);
    else log.raw(line);
  }
}

// Errors go into ec and are ignored; an empty optional does nothing.
void remove_file(const std::optional<std::filesystem::path>& f) {
  std::error_code ec;
  if (f) std::filesystem::remove(*f, ec);
}

}  // namespace

// If the machine fails to load, run_serve exits 1 before any state is written. Otherwise the start
// is recorded and a pid file is written before faults, bind and listen.
int run_serve() {
  ServerConfig config = read_server_config();
  Machine machine;
  try {
    machine = load_machine();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  record_start(config);

  // Every live serve leaves a pid file, so the stop script finds each one.
  const std::string pid_text = std::to_string(current_pid());
  auto own_pid_file = state_file(state_files::serve_pid_prefix + pid_text + ".pid");
  if (own_pid_file) write_text_file(*own_pid_file, pid_text + "\n");

  ServerLog log;
  nlohmann::json faults = read_faults();
  // The loop never ends, so the pid file and the listening marker stay until the process is
  // killed.
  if (faults.value("never_listen", false)) {
    // A server that hangs before it listens: connections are refused until it is killed.
    log.start();
    if (auto f = state_file(state_files::listening_pid)) write_text_file(*f, pid_text + "\n");
    for (;;) sleep_ms(1000);
  }
  // The bind is postponed by listen_delay_ms, which is 0 when the key is absent.
  sleep_ms(faults.value("listen_delay_ms", 0));

  httplib::Server http;
  // The real server sets no timeouts and keeps idle connections open indefinitely.
  http.set_keep_alive_max_count(1000000000);
  http.set_keep_alive_timeout(24 * 3600);
  // The real server sets TCP_NODELAY on every accepted connection.
  http.set_tcp_nodelay(true);
  http.set_read_timeout(24 * 3600);
  http.set_write_timeout(24 * 3600);
  // Accepted connections run on a pool of 64 threads.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http.set_socket_options([](socket_t sock) { set_listen_socket_options(static_cast<std::intptr_t>(sock)); });

  Server server(config, machine, log);
  auto handler = [&server](const httplib::Request& req, httplib::Response& res) { server.handle(req, res); };
  // Every method on every path reaches handle, so route decides 404 and 405 rather than httplib.
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Delete(".*", handler);
  http.Patch(".*", handler);
  http.Options(".*", handler);

  // A bind failure of any cause prints the address-in-use message, removes this start's pid file
  // and exits 1.
  if (!http.bind_to_port(config.host, config.port)) {
    std::fprintf(stderr, "Error: listen tcp %s:%d: bind: address already in use\n", config.host.c_str(), config.port);
    remove_file(own_pid_file);
    return 1;
  }
  // The log rotates only once the port is ours: a start that fails to bind
  // leaves the running server's log alone.
  log.start();
  if (auto f = state_file(state_files::listening_pid)) write_text_file(*f, pid_text + "\n");
  log_startup(log, config, machine);

  // A stop request ends listen_after_bind, which lets the cleanup below run.
  on_stop_request([&http] { http.stop(); });
  http.listen_after_bind();
  remove_file(own_pid_file);
  // The listening marker is removed only while it still names this process, so a newer server's
  // marker survives.
  if (auto f = state_file(state_files::listening_pid); f && read_text_file(*f) == pid_text + "\n") remove_file(f);
  return 0;
}

}  // namespace sim
