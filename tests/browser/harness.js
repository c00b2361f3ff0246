// Shared set-up of the browser tests: the `ollama` simulator and `kelvane
// serve` as child processes in a temporary folder of their own, headless
// chromium driven through puppeteer-core, and a page wrapper that records
// what the dashboard page sends and which dialogs it opens, and can answer
// its /api requests from the test.
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");

let puppeteer;
try {
  puppeteer = require("puppeteer-core");
} catch (e) {
  console.error("puppeteer-core is not installed: run `npm ci` in tests/browser (scripts/setup.sh does)");
  process.exit(1);
}

const KELVANE = process.env.KELVANE_BINARY;
const TOOLS_BIN = process.env.KELVANE_TOOLS_BIN;
const CHROMIUM = process.env.KELVANE_CHROMIUM || "/usr/bin/chromium";
if (!KELVANE || !TOOLS_BIN) {
  console.error("KELVANE_BINARY and KELVANE_TOOLS_BIN must name the program and the stand-ins' folder");
  process.exit(1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A random port below the kernel's ephemeral range (32768 and up), so a
// parallel test's bind to port 0 cannot be handed the same one.
async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12768);
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.once("error", () => resolve(false));
      s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

// How long the tests wait for what they start: each stand-in and `kelvane
// serve` to answer, and chromium to come up. Far above what a start takes
// with every core busy; a start that does not finish in it has failed.
const START_MS = 5 * 60 * 1000;
// Puppeteer's own limits on one step (a navigation, a page to open, a
// message to the browser and its answer), which it sets to 30 s or 180 s.
const BROWSER_MS = 5 * 60 * 1000;
// How long `until` and `eventually` wait. A wait may be for one job of the
// dashboard against the stand-ins, and the longest, the A/B, can spend 3
// restarts of 30 readiness tries of up to 5 s each before it answers; the
// limit stays above that, so the program's own answer shows first.
const UNTIL_MS = 10 * 60 * 1000;

// The end of the output that a child wrote to its log.
function logTail(log) {
  try {
    return fs.readFileSync(log, "utf8").slice(-4000);
  } catch (e) {
    return "";
  }
}

// Polls `url` until it answers with any status; fails at once when the child
// ends first, and after START_MS at the latest, with the child's output.
async function waitForHttp(url, child, log) {
  const end = Date.now() + START_MS;
  const what = child.spawnargs.join(" ");
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${what} ended with ${child.exitCode ?? child.signalCode} before ${url} answered; its output:\n${logTail(log)}`);
    }
    try {
      await fetch(url);
      return;
    } catch (e) {
      if (Date.now() > end) {
        throw new Error(`${url} of ${what} did not answer within ${START_MS} ms; its output:\n${logTail(log)}`);
      }
      await sleep(50);
    }
  }
}

// The processes and the browser of one test file. `stop` ends them all; it
// also runs when the Node process exits, so a failing test leaves nothing.
// `browserArgs` are further chromium switches.
class Stack {
  async start({ browserArgs = [] } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "kelvane-browser-"));
    this.state = path.join(this.dir, "sim");
    this.home = path.join(this.dir, "home");
    fs.mkdirSync(this.state);
    fs.mkdirSync(this.home);
    this.children = [];
    process.on("exit", () => this.killAll());

    this.simPort = await freePort();
    this.env = {
      ...process.env,
      PATH: TOOLS_BIN + path.delimiter + process.env.PATH,
      HOME: this.home,
      USERPROFILE: this.home,
      KELVANE_SIM_STATE: this.state,
      KELVANE_SIM_REALTIME: "0",
      KELVANE_SIM_STOP_PAUSE_MS: "20",
      OLLAMA_HOST: `127.0.0.1:${this.simPort}`,
    };
    for (const v of ["KELVANE_SIM_MACHINE", "OLLAMA_FLASH_ATTENTION", "OLLAMA_KV_CACHE_TYPE"]) delete this.env[v];

    const sim = this.spawn(path.join(TOOLS_BIN, "ollama"), ["serve"]);
    await waitForHttp(`http://127.0.0.1:${this.simPort}/api/version`, sim.child, sim.log);
    this.port = await freePort();
    const serve = this.spawn(KELVANE, ["serve", "--port", String(this.port), "--ollama", `http://127.0.0.1:${this.simPort}`]);
    this.origin = `http://127.0.0.1:${this.port}`;
    await waitForHttp(this.origin + "/", serve.child, serve.log);

    this.browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: START_MS,
      protocolTimeout: BROWSER_MS,
      userDataDir: path.join(this.dir, "chromium"),
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", ...browserArgs],
    });
    this.children.push(this.browser.process());
    // Opening a page waits inside puppeteer for the page's target, with a
    // fixed 30 s that newPage takes no option for; that wait gets our limit.
    const waitForTarget = this.browser.waitForTarget.bind(this.browser);
    this.browser.waitForTarget = (predicate, options = {}) => waitForTarget(predicate, { timeout: BROWSER_MS, ...options });
    return this;
  }

  // A fresh page whose navigations and waits have our limit, not puppeteer's 30 s.
  async newPage() {
    const page = await this.browser.newPage();
    page.setDefaultTimeout(BROWSER_MS);
    return page;
  }

  // Their output goes to a log in the temporary folder, shown when a start fails.
  spawn(file, args) {
    const log = path.join(this.dir, path.basename(file) + ".log");
    const fd = fs.openSync(log, "a");
    const child = spawn(file, args, { env: this.env, stdio: ["ignore", fd, fd] });
    fs.closeSync(fd);
    this.children.push(child);
    return { child, log };
  }

  // Every simulator server, those that the A/B's restarts started included
  // (each leaves a serve-<pid>.pid in the state folder), and our children.
  killAll() {
    if (this.state && fs.existsSync(this.state)) {
      for (const name of fs.readdirSync(this.state)) {
        const m = /^serve-(\d+)\.pid$/.exec(name);
        if (!m) continue;
        try {
          const pid = Number(m[1]);
          if (fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "ollama") process.kill(pid, "SIGKILL");
        } catch (e) {
          // Already gone.
        }
      }
    }
    for (const child of this.children || []) {
      if (child && child.exitCode === null && child.signalCode === null) {
        try { child.kill("SIGKILL"); } catch (e) { /* already gone */ }
      }
    }
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    this.killAll();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // The lines of a JSON-lines file of the simulator's state folder.
  simLines(name) {
    const file = path.join(this.state, name);
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  }

  // Opens the dashboard in a fresh page. `routes` maps an /api path to its
  // answer: an object (sent as JSON), {status, type, body} (sent as given),
  // a function of the request body returning either (or a promise of it),
  // "fail" (the request does not complete) or "real" (it goes through to
  // the dashboard). Paths without a route fail, unless `routes` is null,
  // in which case every request goes through. `fakeTimers` replaces
  // setInterval with a clock that the test advances. `fetches(path)` lists
  // the page's own calls to that path (FETCH_LOG).
  async open({ routes = null, confirm = true, fakeTimers = false, width = 1000 } = {}) {
    const page = await this.newPage();
    await page.setViewport({ width, height: 800 });
    const sent = [];
    const dialogs = [];
    page.on("dialog", async (d) => {
      dialogs.push({ type: d.type(), message: d.message() });
      if (d.type() === "confirm" && !confirm) await d.dismiss();
      else await d.accept();
    });
    // Everything the page asks for, that must come from the dashboard.
    const origins = new Set();
    page.on("request", (r) => {
      const url = new URL(r.url());
      origins.add(url.origin);
      if (!url.pathname.startsWith("/api/")) return;
      const body = r.postData();
      sent.push({ at: Date.now(), path: url.pathname, origin: url.origin, method: r.method(), headers: r.headers(),
        body: body === undefined ? undefined : JSON.parse(body) });
    });
    if (routes) {
      await page.setRequestInterception(true);
      page.on("request", async (r) => {
        const url = new URL(r.url());
        if (!url.pathname.startsWith("/api/")) return r.continue();
        let answer = routes[url.pathname];
        if (typeof answer === "function") {
          const body = r.postData();
          answer = await answer(body === undefined ? undefined : JSON.parse(body), r);
        }
        if (answer === undefined || answer === "fail") return r.abort("failed");
        if (answer === "real") return r.continue();
        if (answer === "handled") return undefined;
        if (answer.status !== undefined) {
          return r.respond({ status: answer.status, contentType: answer.type, body: answer.body });
        }
        return r.respond({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
      });
    }
    await page.evaluateOnNewDocument(FETCH_LOG);
    if (fakeTimers) await page.evaluateOnNewDocument(FAKE_TIMERS);
    await page.goto(this.origin + "/");
    return { page, sent, dialogs, origins, sentTo: (p) => sent.filter((s) => s.path === p),
      fetches: (p) => page.evaluate((p) => window.__fetches.filter((c) => c.path === p), p) };
  }
}

// The page's fetch calls, recorded in the page as it makes them: the path,
// the time of the call on the page's clock, and once the call has settled
// "ok" or "failed". A count read from here holds every call made so far,
// where the browser's request events may still be on their way to the test.
// The record's handlers are the first on the reply, and a rejection reaches
// the page's own handlers in the same turn, so once a look from the test
// sees a call failed, the page has done all it does about that failure.
const FETCH_LOG = `(() => {
  const calls = [];
  window.__fetches = calls;
  const fetch = window.fetch;
  window.fetch = (input, init) => {
    const call = { path: new URL(String(input), location.href).pathname, at: performance.now(), settled: null };
    calls.push(call);
    const reply = fetch.call(window, input, init);
    reply.then(() => { call.settled = "ok"; }, () => { call.settled = "failed"; });
    return reply;
  };
})();`;

// setInterval under the test's control: intervals are recorded and run only
// when the test calls window.__advance(ms).
const FAKE_TIMERS = `(() => {
  let now = 0;
  const timers = [];
  window.__intervals = timers;
  window.setInterval = (fn, ms) => { timers.push({ fn, ms, next: ms }); return timers.length; };
  window.__advance = (ms) => {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.next <= end).sort((a, b) => a.next - b.next)[0];
      if (!due) break;
      now = due.next;
      due.next += due.ms;
      due.fn();
    }
    now = end;
  };
})();`;

// A promise with its resolver outside, for holding a reply back.
function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// Waits until `fn` run in the page yields a truthy value. Polled from here,
// so that the page's own timers, which a test may have replaced, play no part.
async function until(page, fn, ...args) {
  const end = Date.now() + UNTIL_MS;
  while (!(await page.evaluate(fn, ...args))) {
    if (Date.now() > end) throw new Error(`waited ${UNTIL_MS} ms in the page for ${fn}`);
    await sleep(20);
  }
}

// Waits until `fn` in this process yields a truthy value.
async function eventually(fn) {
  const end = Date.now() + UNTIL_MS;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`waited ${UNTIL_MS} ms for ${fn}`);
    await sleep(10);
  }
}

module.exports = { Stack, deferred, until, eventually, sleep };
