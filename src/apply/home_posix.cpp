/*
 * The POSIX side of the home-directory rules: home_dir takes USERPROFILE, then HOME, when set and
 * valid UTF-8, else "."; join_path adds "/" only when needed; write_file loops until the whole
 * buffer is written.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "apply/home.hpp"
#include "base/text.hpp"

namespace kelvane::apply {
namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace

std::string home_dir() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value && is_valid_utf8(value)) return value;
  }
  return ".";
}

std::string join_path(std::string_view dir, std::string_view file) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(file);
  return out;
}

Status write_file(const std::string& path, std::string_view bytes) {
  // O_CLOEXEC keeps the descriptor out of child processes started meanwhile; the 0666 mode is
  // narrowed by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried; a short count only advances done.
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(os_error(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace kelvane::apply
