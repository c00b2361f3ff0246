#include "state.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "os.hpp"

namespace sim {

namespace {

// Without KELVANE_SIM_STATE: one folder per user, so that a server started by
// hand and the stop and start scripts see each other's pid files.
std::optional<std::filesystem::path> default_state_dir() {
  std::string why;
  std::filesystem::path dir = user_temp_folder("kelvane-sim-", why);
  if (!dir.empty()) return dir;
  static std::once_flag warned;
  std::call_once(warned, [&why] {
    std::fprintf(stderr, "kelvane stand-in: no state folder: %s (set KELVANE_SIM_STATE)\n", why.c_str());
  });
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> state_dir() {
  auto dir = get_env("KELVANE_SIM_STATE");
  if (!dir || dir->empty()) return default_state_dir();
  // UTF-8, also on Windows, where a narrow path would be read in the ANSI code page.
  std::filesystem::path p(std::u8string(dir->begin(), dir->end()));
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

std::optional<std::filesystem::path> state_file(const std::string& name) {
  auto dir = state_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

void append_json_line(const std::filesystem::path& file, const OrderedJson& line) {
  // One write per line in append mode: lines of concurrent writers do not interleave.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  write_text_file(file, text, true);
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_text_file(const std::filesystem::path& file, const std::string& text, bool append) {
  std::FILE* f = open_file(file, append ? "ab" : "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

std::optional<Json> read_json_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  auto text = read_text_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  try {
    return Json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
}

void write_json_file(const std::filesystem::path& file, const Json& value) {
  auto tmp = file;
  tmp += ".tmp" + std::to_string(current_pid());
  if (!write_text_file(tmp, value.dump(2) + "\n")) throw std::runtime_error("cannot write " + tmp.string());
  if (!replace_file(tmp, file)) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + file.string());
  }
}

}  // namespace sim
