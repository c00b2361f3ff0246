// The embedded page: the elements and handlers its script and the jobs
// rely on, and the fixed texts a user sees.

#include <gtest/gtest.h>

#include <string>

#include "dashboard/page.hpp"

namespace kelvane::dashboard {
namespace {

// Checks the page by substring only: each fragment must appear verbatim somewhere in
// DASHBOARD_HTML, with no parsing of its HTML or script.
TEST(DashboardPage, HoldsItsElementsHandlersAndTexts) {
  const std::string page(DASHBOARD_HTML);
  // Matching is exact, so whitespace and entity spelling count; the summary fragment, for one,
  // needs a newline and two spaces between its divs.
  const char* fragments[] = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<meta charset=\"utf-8\">",
      "content=\"width=device-width",
      "<title>kelvane</title>",
      "measure &middot; compare &middot; apply",
      "proxy: <span id=\"proxy\" class=\"pill\">?</span>",
      "<select id=\"model\"></select>",
      "<input id=\"ctx\" size=\"34\" placeholder=\"ctx ladder e.g. 2048,8192,16384,32768\">",
      "id=\"btnProfile\" onclick=\"runProfile()\">Run Profile</button>",
      "id=\"btnDeep\" class=\"secondary\" onclick=\"runDeep()\">Run KV A/B (restarts Ollama)</button>",
      "<span id=\"spin\" hidden>&#9203; working&hellip;</span>",
      "<div id=\"summary\"></div>\n  <div id=\"sweep\"></div>\n  <div id=\"findings\"></div>\n  <div id=\"deep\"></div>",
      "<div id=\"applyBox\" class=\"card\" hidden>",
      "<h2>Apply best</h2>",
      "<div id=\"applyPlan\" class=\"muted\"></div>",
      "id=\"btnApply\" onclick=\"runApply()\">Create tuned model &amp; persist config</button>",
      "<div id=\"applyResult\"></div>",
      "async function j(url, body)",
      "function ctxLadder()",
      "function showApply()",
      "async function loadModels()",
      "async function loadProxy()",
      "setInterval(loadProxy, 5000)",
      "\"content-type\": \"application/json\"",
      "\"KV A/B restarts Ollama several times (disrupts the running proxy). Continue?\"",
      "\"profile failed: \"",
      "\"deep A/B failed: \"",
      "Best = fastest that stays fully on GPU. On RDNA2/Vulkan, q8_0 often loses to f16.",
      "\"System &amp; model\"",
      "\"Context sweep\"",
      "\"Findings\"",
      "\"KV cache A/B @ \"",
  };
  // Each fragment is checked on its own under SCOPED_TRACE, so a failure names every missing
  // fragment rather than stopping at the first.
  for (const char* f : fragments) {
    SCOPED_TRACE(f);
    EXPECT_NE(page.find(f), std::string::npos);
  }
  // Self-contained: nothing is loaded from elsewhere.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::dashboard
