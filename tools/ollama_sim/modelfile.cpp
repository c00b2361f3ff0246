/*
 * Parses Modelfile text line by line into a Modelfile. The first word of each line, lowercased,
 * picks the instruction, and triple-quoted values are gathered across lines. PARAMETER values are
 * checked and converted by the type parameter_kind gives. The first error stops parsing and
 * returns its message with no file; a file without a non-empty FROM is rejected only after every
 * line has been read.
 */
#include "modelfile.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace sim {

namespace {

// The JSON type a parameter's value is converted to.
enum class Kind { Int, Float, Bool, Text, List };

// The options a Modelfile may set, with the type the server's option table has.
std::optional<Kind> parameter_kind(const std::string& name) {
  static const std::pair<const char*, Kind> table[] = {
      {"num_ctx", Kind::Int},        {"num_predict", Kind::Int},     {"num_keep", Kind::Int},
      {"num_batch", Kind::Int},      {"num_gpu", Kind::Int},         {"num_thread", Kind::Int},
      {"main_gpu", Kind::Int},       {"seed", Kind::Int},            {"top_k", Kind::Int},
      {"repeat_last_n", Kind::Int},  {"top_p", Kind::Float},         {"min_p", Kind::Float},
      {"typical_p", Kind::Float},    {"temperature", Kind::Float},   {"repeat_penalty", Kind::Float},
      {"presence_penalty", Kind::Float}, {"frequency_penalty", Kind::Float}, {"use_mmap", Kind::Bool},
      {"numa", Kind::Bool},          {"stop", Kind::List},
  };
  // Names arrive lowercased, so "NUM_CTX" also matches.
  for (const auto& [n, k] : table)
    if (name == n) return k;
  return std::nullopt;
}

// A line of only whitespace trims to empty and is skipped as blank.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Only a pair enclosing the whole value is removed: "\"a\"" becomes a, "\"a" stays as it is, and
// two quotes alone become empty.
std::string unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

ModelfileResult parse_modelfile(const std::string& text) {
  Modelfile mf;
  bool have_from = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    std::string t = trim(line);
    // "#" marks a comment only as the first character after trimming.
    if (t.empty() || t[0] == '#') continue;

    auto space = t.find_first_of(" \t");
    std::string command = lower(t.substr(0, space));
    std::string rest = space == std::string::npos ? std::string() : trim(t.substr(space));
    // A value opened with """ runs to the closing """, possibly lines later.
    if (rest.rfind("\"\"\"", 0) == 0 || (command == "parameter" && rest.find("\"\"\"") != std::string::npos)) {
      auto open = rest.find("\"\"\"");
      std::string head = rest.substr(0, open);
      std::string body = rest.substr(open + 3);
      auto close = body.find("\"\"\"");
      while (close == std::string::npos && pos < text.size()) {
        auto e2 = text.find('\n', pos);
        // Two appends: g++ 12 warns falsely (-Wrestrict) about "\n" + a temporary string.
        body += '\n';
        body += text.substr(pos, e2 == std::string::npos ? std::string::npos : e2 - pos);
        pos = e2 == std::string::npos ? text.size() : e2 + 1;
        close = body.find("\"\"\"");
      }
      // Triple quotes that never close consume the rest of the text and fail.
      if (close == std::string::npos) return {std::nullopt, "unexpected EOF"};
      rest = head + body.substr(0, close);
    }

    if (command == "from") {
      mf.from = rest;
      // A later FROM replaces an earlier one, and an empty FROM clears the flag again.
      have_from = !rest.empty();
    } else if (command == "parameter") {
      auto sp = rest.find_first_of(" \t");
      std::string name = lower(rest.substr(0, sp));
      std::string value = sp == std::string::npos ? std::string() : trim(rest.substr(sp));
      auto kind = parameter_kind(name);
      if (!kind) return {std::nullopt, "unknown parameter '" + name + "'"};
      value = unquote(value);
      char* end = nullptr;
      switch (*kind) {
        case Kind::Int: {
          long long v = std::strtoll(value.c_str(), &end, 10);
          // strtoll must consume the whole value, so "12abc" and an empty value both fail.
          if (value.empty() || *end) return {std::nullopt, "invalid int value [" + value + "]"};
          mf.parameters[name] = v;
          break;
        }
        case Kind::Float: {
          double v = std::strtod(value.c_str(), &end);
          if (value.empty() || *end) return {std::nullopt, "invalid float value [" + value + "]"};
          mf.parameters[name] = v;
          break;
        }
        case Kind::Bool:
          // Only lowercase true/false or 1/0 are accepted; "True" fails.
          if (value == "true" || value == "1") mf.parameters[name] = true;
          else if (value == "false" || value == "0") mf.parameters[name] = false;
          else return {std::nullopt, "invalid bool value [" + value + "]"};
          break;
        case Kind::Text: mf.parameters[name] = value; break;
        case Kind::List:
          // Repeated stop lines accumulate: two lines give ["a","b"]. Other parameters are
          // overwritten on repeat.
          if (!mf.parameters.contains(name)) mf.parameters[name] = nlohmann::ordered_json::array();
          mf.parameters[name].push_back(value);
          break;
      }
    } else if (command == "system") {
      mf.system = unquote(rest);
    } else if (command == "template") {
      mf.template_text = unquote(rest);
    } else if (command == "adapter" || command == "license" || command == "message" || command == "requires" ||
               command == "renderer" || command == "parser") {
      // Accepted and kept out of the simulation: they do not change placement.
    } else {
      return {std::nullopt,
              "command must be one of \"from\", \"license\", \"template\", \"system\", \"adapter\", \"renderer\", "
              "\"parser\", \"parameter\", or \"message\""};
    }
  }
  // This check runs after the loop, so any error within a line is reported before a missing FROM.
  if (!have_from) return {std::nullopt, "no FROM line"};
  return {std::move(mf), {}};
}

}  // namespace sim
