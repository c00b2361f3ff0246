#pragma once
// The few operating-system calls the stand-ins need, one implementation per
// platform (os_posix.cpp, os_windows.cpp). Nothing here throws.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Pid = std::int64_t;

Pid current_pid();

// True while the process exists and has not finished (a zombie counts as finished).
bool process_running(Pid pid);

// True when the running process `pid` has an executable whose file name contains
// `needle`. Guards against killing a recycled pid taken from a stale pid file.
bool process_name_contains(Pid pid, const std::string& needle);

// Forced termination, like Stop-Process -Force: no clean-up runs in the target.
// Waits up to `wait_ms` for the process to be gone; false when it could not be ended.
bool kill_process(Pid pid, int wait_ms);

// Absolute path of the running executable (empty when unknown).
std::filesystem::path executable_path();

// This user's own folder `<prefix><user id or name>` in the system's temporary
// folder, made on first use with access for the user alone. An existing one is
// taken only when it is a folder (not a link) that belongs to this user, and
// any access others had to it is taken away. Empty, with the reason in
// `error`, when there is no such folder to use.
std::filesystem::path user_temp_folder(const std::string& prefix, std::string& error);

// The first file named `name` (plus the platform's executable suffixes) found in
// the directories of PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Starts `program args...` as a process of its own that outlives the caller: a
// new session/process group, standard input from the null device, standard output
// and error appended to `output_file` (or the null device when empty), and none of
// the caller's other handles or descriptors. Returns an error text on failure.
std::optional<std::string> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          const std::filesystem::path& output_file);

std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

void sleep_ms(std::int64_t ms);

// The program's arguments as UTF-8 (on Windows taken from the wide command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Offset of local time from UTC at `t`, in seconds east of Greenwich.
long utc_offset_seconds(std::time_t t);

// Broken-down UTC time.
std::tm utc_tm(std::time_t t);

// Calls `on_stop` once from a helper thread when the process is asked to end
// (SIGINT/SIGTERM, or a console control event).
void on_stop_request(std::function<void()> on_stop);

// Replaces `to` by `from` in one step where the platform allows it.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// fopen with a path that may hold any Unicode characters; "ab" and "wb" modes.
std::FILE* open_file(const std::filesystem::path& file, const char* mode);

// Makes standard output binary on Windows so that "\r\n" is written as given.
void binary_stdout();

}  // namespace sim
