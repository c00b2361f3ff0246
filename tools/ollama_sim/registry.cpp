/*
 * Builds the set of known models from the machine description, then layers derived models read
 * from the state folder's models file on top of them. Lookup normalises the name and scans
 * linearly. newest_first returns pointers into the registry's own vector, so they are valid only
 * while that Registry lives unchanged. register_created_model rewrites the same file that the next
 * load reads.
 */
#include "registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "state.hpp"

namespace sim {

namespace {

// A missing folder or file, an unreadable file, or one without a "models" array all count as no
// created models, so loading still succeeds.
nlohmann::json created_entries() {
  auto file = state_file(state_files::models);
  if (!file) return nlohmann::json::array();
  auto doc = read_json_file(*file);
  if (!doc || !doc->is_object() || !doc->contains("models") || !(*doc)["models"].is_array())
    return nlohmann::json::array();
  return (*doc)["models"];
}

}  // namespace

Registry Registry::load(const Machine& machine) {
  Registry r;
  for (const auto& facts : machine.models) {
    InstalledModel m;
    m.facts = facts;
    // Copied key by key into an ordered object, so the parameters keep their order.
    for (auto it = facts.parameters.begin(); it != facts.parameters.end(); ++it) m.parameters[it.key()] = it.value();
    r.models_.push_back(std::move(m));
  }
  nlohmann::json created = created_entries();
  // A derived model may derive from another derived model; resolve in passes
  // until nothing new resolves (the file lists each model once).
  std::vector<bool> done(created.size(), false);
  // Each pass resolves every entry whose source is already known; a pass that resolves nothing
  // ends the loop. Example: B from A listed before A from a described model resolves A in pass
  // one, B in pass two. Entries whose source never appears stay unresolved and are skipped.
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < created.size(); ++i) {
      if (done[i]) continue;
      const auto& e = created[i];
      // Malformed entries are marked done so they cannot keep the loop going.
      if (!e.is_object() || !e.contains("name") || !e.contains("from")) {
        done[i] = true;
        continue;
      }
      // find sees described models and entries resolved earlier, in this pass or before.
      const InstalledModel* base = r.find(e["from"].get<std::string>());
      if (!base) continue;
      // Starting from a full copy means modified_at, size, parameters and system come from the
      // source unless the entry sets them; the digest does not, defaulting to fake_digest of the
      // new name.
      InstalledModel m = *base;
      m.derived = true;
      m.parent_model = e["from"].get<std::string>();
      m.facts.name = normalize_model_name(e["name"].get<std::string>());
      m.facts.digest = e.value("digest", fake_digest(m.facts.name));
      m.facts.modified_at = e.value("modified_at", m.facts.modified_at);
      m.facts.size = e.value("size", m.facts.size);
      if (e.contains("parameters") && e["parameters"].is_object())
        for (auto it = e["parameters"].begin(); it != e["parameters"].end(); ++it) m.parameters[it.key()] = it.value();
      if (e.contains("system")) m.system = e.value("system", std::string());
      auto same = std::find_if(r.models_.begin(), r.models_.end(),
                               [&](const InstalledModel& x) { return x.facts.name == m.facts.name; });
      // Replacing in place lets a created model override a described one and keep its position in
      // the list.
      if (same != r.models_.end()) *same = std::move(m);
      else r.models_.push_back(std::move(m));
      done[i] = true;
      progress = true;
    }
  }
  return r;
}

const InstalledModel* Registry::find(const std::string& name) const {
  std::string n = normalize_model_name(name);
  for (const auto& m : models_)
    if (m.facts.name == n) return &m;
  return nullptr;
}

std::vector<const InstalledModel*> Registry::newest_first() const {
  std::vector<const InstalledModel*> out;
  for (const auto& m : models_) out.push_back(&m);
  // RFC 3339 texts of one offset sort as time; stable keeps the description's order on ties.
  std::stable_sort(out.begin(), out.end(),
                   [](const InstalledModel* a, const InstalledModel* b) { return a->facts.modified_at > b->facts.modified_at; });
  return out;
}

std::optional<unsigned> parameter_num_ctx(const InstalledModel& m) {
  auto it = m.parameters.find("num_ctx");
  // Only integer JSON numbers count; a fraction or a string gives no value.
  if (it == m.parameters.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  // Zero, negatives and values above 4294967295 give no value.
  if (v <= 0 || v > 0xffffffffll) return std::nullopt;
  return static_cast<unsigned>(v);
}

void register_created_model(const nlohmann::json& entry) {
  auto file = state_file(state_files::models);
  if (!file) throw std::runtime_error("no state folder");
  // The document is rebuilt from the current entries alone, so the file ends up holding only the
  // "models" key.
  nlohmann::json doc = {{"models", created_entries()}};
  auto& list = doc["models"];
  for (auto it = list.begin(); it != list.end();) {
    // Any earlier entry of the same name is dropped; the new one is then appended at the end.
    if (it->is_object() && it->value("name", "") == entry["name"].get<std::string>()) it = list.erase(it);
    else ++it;
  }
  list.push_back(entry);
  write_json_file(*file, doc);
}

}  // namespace sim
