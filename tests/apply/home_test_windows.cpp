// The home-directory rule and the backslash join used on Windows builds.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apply/home.hpp"

namespace kelvane::apply {
namespace {

// Sets or removes a variable of this process with the wide API, which is
// what home_dir reads, and restores it afterwards.
class ScopedWideEnv {
 public:
  ScopedWideEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    // Clears the thread's last error so that a leftover code from an earlier call cannot be
    // mistaken for this lookup's result below.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name_, nullptr, 0);
    // A zero size with any error other than ERROR_ENVVAR_NOT_FOUND is recorded as a variable that
    // exists with an empty value.
    if (n == 0 && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      old_ = std::wstring();
    } else if (n > 0) {
      // With no buffer, n is the size the value needs including its terminator; the second call
      // returns the length without it, and the resize drops the trailing terminator.
      std::wstring old(n, L'\0');
      old.resize(GetEnvironmentVariableW(name_, old.data(), n));
      old_ = old;
    }
    // A null value removes the variable for the scope.
    SetEnvironmentVariableW(name_, value ? value->c_str() : nullptr);
  }
  ~ScopedWideEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  const wchar_t* name_;
  // Stays empty when the variable did not exist, so the destructor removes it again instead of
  // setting it.
  std::optional<std::wstring> old_;
};

// Values are set as wide strings here: an unpaired surrogate cannot become UTF-8, so that
// USERPROFILE falls through to HOME, and a non-ASCII value is expected back converted to UTF-8.
TEST(HomeDir, UserprofileThenHomeThenTheCurrentFolder) {
  struct Case {
    const char* name;
    std::optional<std::wstring> userprofile;
    std::optional<std::wstring> home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"USERPROFILE wins", L"C:\\Users\\u", L"D:\\home", "C:\\Users\\u"},
      {"HOME without USERPROFILE", std::nullopt, L"D:\\home", "D:\\home"},
      {"an empty USERPROFILE still counts", L"", L"D:\\home", ""},
      {"a USERPROFILE with an unpaired surrogate falls through", std::wstring(L"C:\\Users\\") + wchar_t(0xD800),
       L"D:\\home", "D:\\home"},
      {"non-ASCII comes back as UTF-8", L"C:\\Users\\J\u00f6rg", std::nullopt, "C:\\Users\\J\xc3\xb6rg"},
      {"neither", std::nullopt, std::nullopt, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWideEnv userprofile(L"USERPROFILE", c.userprofile);
    ScopedWideEnv home(L"HOME", c.home);
    EXPECT_EQ(home_dir(), c.expected);
  }
}

// A trailing forward slash is reused as well, and a bare drive such as "C:" gets no separator,
// giving "C:m-tuned.Modelfile".
TEST(JoinPath, PutsOneBackslashBetweenUnlessThereIsNothingToSeparate) {
  struct Case {
    const char* dir;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\u", "C:\\Users\\u\\m-tuned.Modelfile"},
      {"C:\\Users\\u\\", "C:\\Users\\u\\m-tuned.Modelfile"},
      {"C:/Users/u/", "C:/Users/u/m-tuned.Modelfile"},
      {"C:", "C:m-tuned.Modelfile"},
      {".", ".\\m-tuned.Modelfile"},
      {"", "m-tuned.Modelfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(join_path(c.dir, "m-tuned.Modelfile"), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::apply
