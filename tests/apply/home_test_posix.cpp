// The home-directory rule and the "/" join used on POSIX builds.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apply/home.hpp"
#include "scoped_env.hpp"

namespace kelvane::apply {
namespace {

// Each case sets or removes both variables through ScopedEnv, whose destructors restore them when
// the iteration ends, so no case leaks into the next or into later tests. The expected values show
// that USERPROFILE is consulted first even on POSIX, that an empty one is returned as is instead
// of skipped, and that a value which is not valid UTF-8 counts as unset.
TEST(HomeDir, UserprofileThenHomeThenTheCurrentFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> userprofile;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"USERPROFILE wins", "/users/u", "/home/h", "/users/u"},
      {"HOME without USERPROFILE", std::nullopt, "/home/h", "/home/h"},
      {"an empty USERPROFILE still counts", "", "/home/h", ""},
      {"a USERPROFILE that is not UTF-8 falls through", "/users/\xff", "/home/h", "/home/h"},
      {"neither", std::nullopt, std::nullopt, "."},
      {"a HOME that is not UTF-8 falls through too", std::nullopt, "/home/\xc3", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv userprofile("USERPROFILE", c.userprofile);
    testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(home_dir(), c.expected);
  }
}

// A trailing slash is reused rather than doubled, an empty directory gives the bare name, and "/"
// yields "/m-tuned.Modelfile".
TEST(JoinPath, PutsOneSlashBetweenUnlessThereIsNothingToSeparate) {
  struct Case {
    const char* dir;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/home/h", "/home/h/m-tuned.Modelfile"},
      {"/home/h/", "/home/h/m-tuned.Modelfile"},
      {".", "./m-tuned.Modelfile"},
      {"", "m-tuned.Modelfile"},
      {"/", "/m-tuned.Modelfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(join_path(c.dir, "m-tuned.Modelfile"), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::apply
