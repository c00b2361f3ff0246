// Another site that frames the dashboard under a decoy, as a clickjacking
// page would. The attacker's page comes from a server of this test at
// evil.example (mapped to 127.0.0.1 in chromium) and frames the dashboard by
// its own address, 127.0.0.1 with its port, so the dashboard's Host check
// lets the request through. As a control, the same attacker frames a copy
// of the page that comes without the dashboard's headers: that frame does
// show the page and takes the click, so the checks below can see both.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("http");
const { Stack, until, eventually } = require("./harness");

let stack;
let attacker;
let attackerPort;
let copyOfPage;
// What the attacker's server was asked for, and the replies it holds back.
const asked = [];
const held = [];

// The attacker's page: the target in a frame, a decoy over it that lets the
// clicks through to the frame.
const attackerPage = (target) => `<!doctype html><html><body style="margin:0">
<iframe id="f" src="${target}" style="position:absolute;left:0;top:0;width:1000px;height:600px;border:0"
  onload="window.__frameLoads = (window.__frameLoads || 0) + 1"></iframe>
<div style="position:absolute;left:0;top:0;width:1000px;height:600px;pointer-events:none;background:#fff;opacity:0.9">
  Click anywhere to claim your prize</div>
</body></html>`;

before(async () => {
  stack = await new Stack().start({ browserArgs: ["--host-resolver-rules=MAP evil.example 127.0.0.1"] });
  copyOfPage = await (await fetch(stack.origin + "/")).text();
  attacker = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    asked.push(url.pathname);
    if (url.pathname === "/") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(attackerPage(url.searchParams.get("target")));
    } else if (url.pathname === "/copy") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(copyOfPage);
    } else if (url.pathname === "/api/models") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ models: [{ name: "m:1", size_gb: 1 }] }));
    } else if (url.pathname.startsWith("/api/")) {
      // The copy's health poll and its profile: never answered.
      held.push(res);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
  attackerPort = attacker.address().port;
});

after(async () => {
  for (const res of held) res.destroy();
  attacker.closeAllConnections();
  await new Promise((resolve) => attacker.close(resolve));
  await stack.stop();
});

// Opens the attacker's page framing `target` and waits for the frame to
// load. Records every /api request that the browser makes, frames included,
// and the requests that failed, with the browser's reason.
async function framed(target) {
  const page = await stack.newPage();
  await page.setViewport({ width: 1000, height: 600 });
  const api = [];
  const failed = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith("/api/")) api.push(url.origin + url.pathname);
  });
  page.on("requestfailed", (r) => failed.push([r.url(), r.failure().errorText]));
  await page.goto(`http://evil.example:${attackerPort}/?target=${encodeURIComponent(target)}`);
  await until(page, () => window.__frameLoads === 1);
  const frame = page.frames().find((f) => f !== page.mainFrame());
  return { page, api, failed, frame };
}

const hasDashboard = (frame) => frame.evaluate(() => document.getElementById("btnProfile") !== null);

test("a page on another site gets no dashboard in its frame, and a click there reaches no /api route", async () => {
  // The control: without the headers the frame shows the page, which asks
  // for its models at once, and a click on "Run Profile" posts a profile.
  const copy = `http://127.0.0.1:${attackerPort}/copy`;
  const c = await framed(copy);
  assert.equal(await hasDashboard(c.frame), true);
  await eventually(() => c.api.includes(`http://127.0.0.1:${attackerPort}/api/models`));
  const spot = await c.frame.$eval("#btnProfile", (b) => {
    const r = b.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await c.page.mouse.click(spot.x, spot.y);
  await eventually(() => c.api.includes(`http://127.0.0.1:${attackerPort}/api/profile`));
  await eventually(() => asked.includes("/api/profile"));
  await c.page.close();

  // The dashboard itself: the frame stays without it, and the same click
  // sends nothing to it.
  const d = await framed(stack.origin + "/");
  assert.equal(await hasDashboard(d.frame), false);
  // The dashboard answered (its Host check let the request through), and the
  // browser refused to show what it sent.
  await eventually(() => d.failed.length > 0);
  assert.deepEqual(d.failed, [[stack.origin + "/", "net::ERR_BLOCKED_BY_RESPONSE"]]);
  await d.page.mouse.click(spot.x, spot.y);
  assert.equal(await hasDashboard(d.frame), false);
  assert.deepEqual(d.api, []);
  await d.page.close();
});
