// The main road in headless chromium, with nothing answered by the test:
// the page loads the simulator's models, runs a profile, the KV cache A/B
// (which restarts the simulator through the powershell stand-in) and the
// apply (`ollama create` from the stand-ins), and the real health poll runs
// every 5 seconds meanwhile. Ends with a screenshot of the dashboard,
// written to KELVANE_SCREENSHOT (and to docs/dashboard.png when
// KELVANE_UPDATE_SCREENSHOT=1).
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const { Stack, until } = require("./harness");

let stack;
before(async () => { stack = await new Stack().start(); });
after(async () => { await stack.stop(); });

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

test("load, profile, A/B and apply against the dashboard and the simulator", async () => {
  const p = await stack.open({ width: 1280 });
  const { page } = p;

  await until(page, () => document.getElementById("model").options.length > 0);
  const names = await page.$$eval("#model option", (os) => os.map((o) => o.textContent));
  const listed = (await (await fetch(`http://127.0.0.1:${stack.simPort}/api/tags`)).json()).models.map((m) => m.name);
  assert.deepEqual(names, listed);
  assert.ok(names.includes("qwen3.5:9b"), names.join());
  // Nothing listens where the serving proxy would.
  await until(page, () => document.getElementById("proxy").textContent !== "?");

  await page.select("#model", "qwen3.5:9b");
  await page.type("#ctx", "8192, 16384, 32768, 65536");
  await page.click("#btnProfile");
  await until(page, () => !document.getElementById("btnProfile").disabled);
  assert.deepEqual(p.dialogs, []);
  assert.deepEqual(p.sentTo("/api/profile").map((s) => s.body), [{ model: "qwen3.5:9b", ctx: [8192, 16384, 32768, 65536] }]);
  const sweep = await page.$$eval("#sweep tr", (rs) => rs.slice(1).map((r) => r.cells[0].textContent));
  assert.deepEqual(sweep, ["8192", "16384", "32768", "65536"]);
  assert.match(await text(page, "#summary"), /VRAM16\.0 GiB/);
  assert.ok((await page.$$("#findings li")).length > 0);
  // The bundled machine keeps this model on the GPU up to 32768 with f16.
  assert.equal(await text(page, "#applyPlan"), "Bake qwen3.5-tuned with num_ctx 32768, flash-attention on, and persist the env.");

  const starts = stack.simLines("serve-env.jsonl").length;
  await page.click("#btnDeep");
  await until(page, () => !document.getElementById("btnDeep").disabled);
  assert.deepEqual(p.dialogs.map((d) => d.type), ["confirm"]);
  assert.deepEqual(p.sentTo("/api/deep").map((s) => s.body), [{ model: "qwen3.5:9b", num_ctx: 32768 }]);
  assert.equal(await text(page, "#deep h2"), "KV cache A/B @ 32768 ctx");
  const kv = await page.$$eval("#deep tr", (rs) => rs.slice(1).map((r) => r.cells[0].textContent));
  assert.deepEqual(kv.map((k) => k.replace(" \u2B50", "")), ["f16", "q8_0"]);
  const best = await page.$eval("#deep tr.best td", (c) => c.textContent.replace(" \u2B50", ""));
  // One restart per type and the restore.
  assert.equal(stack.simLines("serve-env.jsonl").length - starts, 3);
  assert.equal(await text(page, "#applyPlan"),
    `Bake qwen3.5-tuned with num_ctx 32768, KV cache ${best}, flash-attention on, and persist the env.`);

  await page.click("#btnApply");
  await until(page, () => document.getElementById("applyResult").childElementCount > 0);
  assert.deepEqual(p.sentTo("/api/apply").map((s) => s.body), [{ model: "qwen3.5:9b", num_ctx: 32768, kv_type: best }]);
  assert.match(await text(page, "#applyResult"), /^DONE created qwen3\.5-tuned/);
  assert.ok((await page.$$("#applyResult li")).length > 0);
  const created = stack.simLines("create-calls.jsonl");
  assert.equal(created.length, 1);
  assert.deepEqual(created[0].argv.slice(0, 2), ["create", "qwen3.5-tuned"]);
  assert.match(created[0].modelfile, /PARAMETER num_ctx 32768/);
  assert.ok(fs.existsSync(path.join(stack.home, "qwen3.5-tuned.Modelfile")));
  assert.equal(p.dialogs.length, 1);
  // The page loads nothing from elsewhere.
  assert.deepEqual([...p.origins], [stack.origin]);

  // The real poll: a second health request about 5 seconds after the first,
  // timed in the page where the calls are made. The page makes its first
  // call before it sets its timer, so the gap is never short of 5000 ms; a
  // busy machine can only make the timer late, and the limit leaves it
  // almost a whole period for that, while a poll every 10 s or more fails.
  await until(page, () => window.__fetches.filter((c) => c.path === "/api/proxy").length >= 2);
  const [first, second] = (await p.fetches("/api/proxy")).map((c) => c.at);
  const gap = second - first;
  assert.ok(gap > 4500 && gap < 9500, `${gap} ms between health polls`);

  const shot = process.env.KELVANE_SCREENSHOT;
  if (shot) {
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
    if (process.env.KELVANE_UPDATE_SCREENSHOT === "1") {
      fs.copyFileSync(shot, path.join(__dirname, "..", "..", "docs", "dashboard.png"));
    }
  }
  await page.close();
});
