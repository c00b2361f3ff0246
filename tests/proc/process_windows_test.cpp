// The Windows child-process layer, run under Windows (or Wine). The helper
// proc_echo_args.exe sits next to this test; the tests run from a temporary
// directory of their own so that finding it proves the own-directory lookup.
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proc/process.hpp"

namespace kelvane::proc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

fs::path own_directory() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path();
}

class ProcWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kelvane-proc-" + std::to_string(rd()));
    fs::create_directories(dir_);
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  fs::path saved_cwd_;
};

TEST_F(ProcWindowsTest, EachArgumentArrivesUnchanged) {
  const std::vector<std::string> args = {
      "-NoProfile",
      "-Command",
      R"($best=0; Get-ChildItem 'HKLM:\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}' )"
      R"(-ErrorAction SilentlyContinue | ForEach-Object { $v=$_.'x'; if ($v -is [long]) { $best=$v } }; "$best")",
      "Remove-Item Env:\\OLLAMA_KV_CACHE_TYPE -ErrorAction SilentlyContinue;",
      "",
      "two words",
      R"(say "hi" and 'bye')",
      R"(trailing\)",
      R"(trailing with blank \)",
      R"(C:\Users\me\qwen3.5-tuned.Modelfile)",
      R"(\\server\share\)",
      R"(\"already escaped\")",
      "line one\nline two",
      "tab\there",
      "caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC",
      "   ",
  };
  Result<Output> r = run_blocking("proc_echo_args", args);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(split_nul(r->out), args);
}

// PATH is `value` for the life of this object.
class PathAs {
 public:
  explicit PathAs(const std::wstring& value) {
    wchar_t buf[32 * 1024];
    DWORD n = GetEnvironmentVariableW(L"PATH", buf, static_cast<DWORD>(std::size(buf)));
    if (n > 0 && n < std::size(buf)) saved_ = std::wstring(buf, n);
    SetEnvironmentVariableW(L"PATH", value.c_str());
  }
  ~PathAs() { SetEnvironmentVariableW(L"PATH", saved_ ? saved_->c_str() : nullptr); }
  PathAs(const PathAs&) = delete;
  PathAs& operator=(const PathAs&) = delete;

 private:
  std::optional<std::wstring> saved_;
};

TEST_F(ProcWindowsTest, FindsProgramsTheDocumentedWay) {
  // A copy of the helper in the current directory only: a bare name must not
  // find it there, a path must.
  fs::copy_file(own_directory() / "proc_echo_args.exe", dir_ / "proc_cwd_only.exe");
  // Two PATH folders: the earlier one holds what must not hide a program in
  // the later one, a file of the bare name (the kind of shim a package
  // manager puts there) and a folder named name.exe.
  const fs::path earlier = dir_ / "earlier";
  const fs::path later = dir_ / "later";
  fs::create_directories(earlier / "proc_dir_first.exe");
  fs::create_directories(later);
  for (const char* name : {"proc_shim_first", "proc_shim_only"}) {
    std::ofstream(earlier / name, std::ios::binary) << "#!/bin/sh\nexec node \"$0.js\" \"$@\"\n";
  }
  for (const char* name : {"proc_shim_first.exe", "proc_dir_first.exe"}) {
    fs::copy_file(own_directory() / "proc_echo_args.exe", later / name);
  }
  PathAs path(earlier.wstring() + L";" + later.wstring());
  const std::vector<std::string> hi = {"hi"};

  struct Row {
    const char* name;
    std::string program;
    bool found;
  };
  const Row rows[] = {
      {"own directory, bare name", "proc_echo_args", true},
      {"own directory, with extension", "proc_echo_args.exe", true},
      {"current directory, bare name", "proc_cwd_only", false},
      {"current directory, as a path", ".\\proc_cwd_only", true},
      {"PATH, bare file earlier, name.exe later", "proc_shim_first", true},
      {"PATH, with extension", "proc_shim_first.exe", true},
      {"PATH, folder named name.exe earlier", "proc_dir_first", true},
      {"PATH, bare file only", "proc_shim_only", false},
      {"missing everywhere", "kelvane-no-such-program", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Output> r = run_blocking(row.program, hi);
    if (row.found) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(split_nul(r->out), hi);
    } else {
      ASSERT_FALSE(r.ok());
      // The system's own sentence for "file not found", then its number.
      EXPECT_GT(r.error().size(), std::string(" (os error 2)").size());
      EXPECT_TRUE(r.error().ends_with(" (os error 2)")) << r.error();
      EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
    }
  }
}

TEST_F(ProcWindowsTest, SystemDirectoryProgramAndExitCode) {
  Result<Output> r = run_blocking("cmd", {"/c", "exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 3);

  Result<Output> echo = run_blocking("cmd", {"/c", "echo hello"});
  ASSERT_TRUE(echo.ok()) << echo.error();
  EXPECT_EQ(echo->out, "hello\r\n");
  EXPECT_EQ(echo->exit_code, 0);
}

TEST_F(ProcWindowsTest, CapturesLargeOutputOnBothStreams) {
  Result<Output> r = run_blocking("proc_echo_args", {"--spew"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->out, std::string(1 << 20, 'o'));
  EXPECT_EQ(r->err, std::string(1 << 20, 'e'));
}

// Our standard input is `file` for the life of this object.
class StdinAs {
 public:
  explicit StdinAs(HANDLE file) : saved_(GetStdHandle(STD_INPUT_HANDLE)) { SetStdHandle(STD_INPUT_HANDLE, file); }
  ~StdinAs() { SetStdHandle(STD_INPUT_HANDLE, saved_); }
  StdinAs(const StdinAs&) = delete;
  StdinAs& operator=(const StdinAs&) = delete;

 private:
  HANDLE saved_;
};

HANDLE open_for_reading(const fs::path& file, BOOL inheritable) {
  SECURITY_ATTRIBUTES attrs{sizeof attrs, nullptr, inheritable};
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, &attrs, OPEN_EXISTING, 0, nullptr);
}

TEST_F(ProcWindowsTest, StandardInputIsInherited) {
  fs::path input = dir_ / "stdin.txt";
  std::ofstream(input, std::ios::binary) << "from the parent\r\n";
  struct Row {
    const char* name;
    bool open;
    BOOL inheritable;
    std::string want;
  };
  const Row rows[] = {
      {"our handle not inheritable", true, FALSE, "from the parent\r\n"},
      {"our handle inheritable", true, TRUE, "from the parent\r\n"},
      {"no standard input", false, FALSE, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HANDLE file = row.open ? open_for_reading(input, row.inheritable) : nullptr;
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    Result<Output> r = [&] {
      StdinAs in(file);
      return run_blocking("proc_echo_args", {"--cat"});
    }();
    if (file != nullptr) CloseHandle(file);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, row.want);
  }
}

TEST_F(ProcWindowsTest, ChildInheritsOnlyItsStandardHandles) {
  // A pipe whose write end we hold inheritable on purpose, the way a socket
  // is inheritable until it is marked otherwise. The child is told its value
  // and writes to it: only a child that inherited it can.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE leak_read = nullptr;
  HANDLE leak_write = nullptr;
  ASSERT_TRUE(CreatePipe(&leak_read, &leak_write, &inheritable, 0));
  fs::path input = dir_ / "stdin.txt";
  std::ofstream(input, std::ios::binary) << "in\r\n";
  HANDLE file = open_for_reading(input, FALSE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);

  Result<Output> r = [&] {
    StdinAs in(file);
    return run_blocking("proc_echo_args", {"--poke", std::to_string(reinterpret_cast<std::uintptr_t>(leak_write))});
  }();
  CloseHandle(file);
  // The child has ended and our write end goes now: the pipe holds whatever
  // a child with a copy of it wrote, and then reports its end.
  CloseHandle(leak_write);
  char buf[64];
  DWORD n = 0;
  BOOL read = ReadFile(leak_read, buf, sizeof buf, &n, nullptr);
  CloseHandle(leak_read);

  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "in\r\n");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(read && n > 0) << "the child wrote to a handle it should not have: " << std::string(buf, n);
}

Task<void> run_into(asio::io_context* io, std::vector<std::string> args, std::optional<Result<Output>>* out,
                    bool* on_io_thread) {
  out->emplace(co_await run("proc_echo_args", std::move(args)));
  *on_io_thread = io->get_executor().running_in_this_thread();
}

TEST_F(ProcWindowsTest, AsyncRunResumesOnTheCallersExecutor) {
  asio::io_context io(2);
  std::optional<Result<Output>> a;
  std::optional<Result<Output>> b;
  bool a_on_io = false;
  bool b_on_io = false;
  asio::co_spawn(io, run_into(&io, {"first"}, &a, &a_on_io), asio::detached);
  asio::co_spawn(io, run_into(&io, {"--spew"}, &b, &b_on_io), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ(split_nul((*a)->out), std::vector<std::string>{"first"});
  ASSERT_TRUE(b && b->ok());
  EXPECT_EQ((*b)->err.size(), 1u << 20);
  EXPECT_TRUE(a_on_io);
  EXPECT_TRUE(b_on_io);
}

}  // namespace
}  // namespace kelvane::proc
