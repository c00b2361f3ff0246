/*
 * Decides, for each request, whether a fault from faults.json applies. FaultBook counts requests
 * per path under a mutex, then rereads the knob file and compares the count with "after" and
 * "times".
 */
#include "faults.hpp"

#include "state.hpp"

namespace sim {

nlohmann::json read_faults() {
  auto file = state_file(state_files::faults);
  if (!file) return nlohmann::json::object();
  try {
    auto doc = read_json_file(*file);
    if (doc && doc->is_object()) return *doc;
  } catch (const std::exception&) {
    // A half-written knob file counts as none; the next request reads it again.
  }
  return nlohmann::json::object();
}

// The count is taken under the lock, so concurrent requests each get their own number, and it
// grows even when no fault is set. With after 2 and times 1, requests 1 and 2 pass, 3 is hit, and
// 4 onward pass.
std::optional<PathFault> FaultBook::next(const std::string& path) {
  std::int64_t count;
  {
    std::lock_guard<std::mutex> lock(mu_);
    count = ++seen_[path];
  }
  nlohmann::json all = read_faults();
  auto it = all.find(path);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const auto& f = *it;
  std::int64_t after = f.value("after", 0);
  if (count <= after) return std::nullopt;
  if (f.contains("times") && count > after + f.value("times", 0)) return std::nullopt;
  PathFault out;
  if (f.contains("status")) out.status = f["status"].get<int>();
  if (f.contains("body")) out.body = f["body"].get<std::string>();
  out.content_type = f.value("content_type", out.content_type);
  out.delay_ms = f.value("delay_ms", 0);
  out.truncate = f.value("truncate", false);
  out.close_mid_reply = f.value("close_mid_reply", false);
  return out;
}

}  // namespace sim
