// The dashboard page in headless chromium, served by `kelvane serve`, with
// its /api requests answered from the test where exact values matter: what
// each control sends, how the replies are rendered and how they look, and
// how failures show.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Stack, deferred, until, eventually } = require("./harness");

let stack;
before(async () => { stack = await new Stack().start(); });
after(async () => { await stack.stop(); });

const MODELS = { models: [{ name: "qwen3.5:9b", size_gb: 6.6 }, { name: "llama3.1:8b", size_gb: 4.9 }] };
const HARDWARE = { backend: "Vulkan", gpu_name: "AMD Radeon RX 6800", unified_memory: false, vram_bytes: 17179869184 };
const MODEL = { family: "qwen3", native_ctx: 262144, params: "9B", quant: "Q4_K_M", thinking: true, tools: false };
const PROFILE = {
  bench: {
    prefill_prompt_tokens: 4000, prefill_tps: 1234.5,
    samples: [
      { gen_tps: 40.04, gpu_fraction: 0.994, load_s: 2.25, num_ctx: 8192 },
      { gen_tps: 12.96, gpu_fraction: 0.5, load_s: 10, num_ctx: 65536 },
    ],
  },
  findings: [
    { detail: "fits", severity: "Good", title: "On GPU" },
    { detail: "about it", severity: "Info", title: "Note" },
    { detail: "careful", severity: "Warn", title: "Close" },
    { detail: "spills", severity: "Critical", title: "Spills" },
  ],
  hardware: HARDWARE,
  model: MODEL,
  recommendation: { flash_attention: true, model: "qwen3.5:9b", needs_serving_layer: false, optimal_ctx: 8192 },
};
const DEEP = {
  best: 1, best_kv: "q8_0", num_ctx: 8192,
  samples: [
    { gen_tps: 30, gpu_fraction: 0.5, kv_type: "f16", note: "gen failed: x", prefill_tps: 100.4 },
    { gen_tps: 41.25, gpu_fraction: 1, kv_type: "q8_0", note: null, prefill_tps: 2000 },
  ],
};
const APPLY = { steps: ["wrote Modelfile", "created qwen3.5-tuned"], tuned_model: "qwen3.5-tuned" };
const routes = (extra = {}) => ({ "/api/models": MODELS, "/api/proxy": { healthy: true }, ...extra });

// Colours as the browser computes them.
const rgb = (hex) => {
  const n = (i) => parseInt(hex.length === 4 ? hex[i].repeat(2) : hex.slice(2 * i - 1, 2 * i + 1), 16);
  return `rgb(${n(1)}, ${n(2)}, ${n(3)})`;
};
const PAGE_TEXT = rgb("#e6e6e6");
const look = (page, selector) => page.$eval(selector, (e) => {
  const s = getComputedStyle(e);
  return [s.backgroundColor, s.color];
});

// The text of a table, one array of cell texts per row.
const cells = (page, selector) => page.$$eval(selector + " tr", (rows) =>
  rows.map((r) => [...r.children].map((c) => c.textContent)));

async function click(page, id) { await page.click("#" + id); }
async function profile(p) {
  await click(p.page, "btnProfile");
  await until(p.page, () => !document.getElementById("btnProfile").disabled);
}
async function abTest(p) {
  await click(p.page, "btnDeep");
  await until(p.page, () => !document.getElementById("btnDeep").disabled);
}
async function loaded(p) {
  await until(p.page, () => document.getElementById("model").options.length > 0);
}
// The alert for an item of the ladder box that is not a size.
const unreadable = (item) => `cannot read "${item}" in the ctx ladder: ` +
  "each size must be a whole number of at least 1, separated by commas (e.g. 2048,8192,16384)";
const buttons = (page) => page.evaluate(() => ({
  profile: document.getElementById("btnProfile").disabled,
  deep: document.getElementById("btnDeep").disabled,
  apply: document.getElementById("btnApply").disabled,
  spin: !document.getElementById("spin").hidden,
}));

describe("the dashboard page", () => {
  test("the load state, then the model list and the health pill", async () => {
    const models = deferred();
    const health = deferred();
    const p = await stack.open({ routes: routes({ "/api/models": () => models.promise, "/api/proxy": () => health.promise }) });
    const { page } = p;
    assert.equal(await page.title(), "kelvane");
    assert.equal(await page.$eval("header", (e) => e.innerText.replace(/\s+/g, " ").trim()),
      "kelvane measure · compare · apply proxy: ?");
    assert.deepEqual(await look(page, "#proxy"), [rgb("#222"), PAGE_TEXT]);
    assert.equal(await page.$eval("#model", (e) => e.options.length), 0);
    assert.equal(await page.$eval("#ctx", (e) => e.placeholder), "ctx ladder e.g. 2048,8192,16384,32768");
    assert.deepEqual(await page.$$eval("button", (bs) => bs.map((b) => b.textContent)),
      ["Run Profile", "Run KV A/B (restarts Ollama)", "Create tuned model & persist config"]);
    assert.equal(await page.$eval("#spin", (e) => e.checkVisibility()), false);
    assert.equal(await page.$eval("#applyBox", (e) => e.checkVisibility()), false);
    for (const id of ["summary", "sweep", "findings", "deep"]) {
      assert.equal(await page.$eval("#" + id, (e) => e.childElementCount), 0, id);
    }
    assert.deepEqual(await buttons(page), { profile: false, deep: false, apply: false, spin: false });

    models.resolve(MODELS);
    health.resolve({ healthy: true });
    await loaded(p);
    await until(page, () => document.getElementById("proxy").textContent !== "?");
    assert.deepEqual(await page.$$eval("#model option", (os) => os.map((o) => [o.textContent, o.value])),
      [["qwen3.5:9b", "qwen3.5:9b"], ["llama3.1:8b", "llama3.1:8b"]]);
    assert.equal(await page.$eval("#model", (e) => e.value), "qwen3.5:9b");
    assert.equal(await page.$eval("#proxy", (e) => e.textContent), "healthy");
    assert.deepEqual(await look(page, "#proxy"), [rgb("#12351d"), rgb("#7ee29a")]);
    // Requests go to the serving dashboard by relative path, GET without a body.
    for (const s of p.sent) {
      assert.equal(s.origin, stack.origin);
      assert.equal(s.method, "GET");
      assert.equal(s.body, undefined);
    }
    await page.close();
  });

  test("the health poll runs every 5000 ms, whatever else runs", async () => {
    const answers = [{ healthy: false }, { healthy: true }, "fail", { healthy: false }];
    let n = 0;
    const held = deferred();
    const p = await stack.open({
      fakeTimers: true,
      routes: routes({ "/api/proxy": () => answers[Math.min(n++, answers.length - 1)], "/api/profile": () => held.promise }),
    });
    const { page } = p;
    await until(page, () => document.getElementById("proxy").textContent === "down");
    assert.deepEqual(await page.evaluate(() => window.__intervals.map((t) => t.ms)), [5000]);
    // Counted in the page, so that a poll made too early is seen at once.
    const polls = async () => (await p.fetches("/api/proxy")).length;
    assert.equal(await polls(), 1);
    await page.evaluate(() => window.__advance(4999));
    assert.equal(await polls(), 1);
    await page.evaluate(() => window.__advance(1));
    await until(page, () => document.getElementById("proxy").textContent === "healthy");
    assert.equal(await polls(), 2);
    // A failed poll leaves the pill as it was, looked at once the page has
    // seen the poll fail.
    await page.evaluate(() => window.__advance(5000));
    await until(page, () => window.__fetches.filter((c) => c.path === "/api/proxy")[2]?.settled === "failed");
    assert.equal(await page.$eval("#proxy", (e) => e.className + " " + e.textContent), "pill ok healthy");
    // The poll goes on while a profile runs.
    await click(page, "btnProfile");
    await page.evaluate(() => window.__advance(5000));
    await until(page, () => document.getElementById("proxy").textContent === "down");
    assert.equal(await polls(), 4);
    assert.deepEqual(await look(page, "#proxy"), [rgb("#3a1720"), rgb("#f2889b")]);
    held.resolve(PROFILE);
    await page.close();
  });

  test("the ladder box as the profile sends it", async () => {
    const p = await stack.open({ routes: routes({ "/api/profile": PROFILE }) });
    await loaded(p);
    const cases = [
      ["", null],
      ["   ", null],
      // Nothing but separators reads as an empty box: the page never sends [].
      [" , ,, ", null],
      [" 4096 ,, 2048,16384 ,", [4096, 2048, 16384]],
      ["008192", [8192]],
      // The largest size the server takes, written with leading zeros too.
      ["1, 4294967295, 0004294967295", [1, 4294967295, 4294967295]],
    ];
    for (const [text, ctx] of cases) {
      await p.page.$eval("#ctx", (e, t) => { e.value = t; }, text);
      await profile(p);
      const sent = p.sentTo("/api/profile").at(-1);
      assert.equal(sent.method, "POST");
      assert.equal(sent.headers["content-type"], "application/json");
      assert.deepEqual(sent.body, { model: "qwen3.5:9b", ctx }, JSON.stringify(text));
    }
    assert.deepEqual(p.dialogs, []);

    // An item that is not a whole number of at least 1: the alert names the
    // first such item, nothing is sent and the cards stay as they were. The
    // profiles are counted in the page, where a request just made shows at once.
    const page = await p.page.$eval("main", (e) => e.innerHTML);
    const profiles = (await p.fetches("/api/profile")).length;
    const bad = [
      ["abc, x", "abc"],
      ["2048, 8k, -5, 0, 16384x", "8k"],
      ["1e3", "1e3"],
      ["2048.9", "2048.9"],
      ["4096, 0", "0"],
      ["-5", "-5"],
      ["16384x", "16384x"],
      ["+8192", "+8192"],
      ["0x2000", "0x2000"],
      ["8 192", "8 192"],
      // Past what the server takes, and past what a double holds exactly.
      ["2048, 4294967296", "4294967296"],
      ["0004294967296", "0004294967296"],
      ["99999999999999999999", "99999999999999999999"],
      ["18446744073709551617", "18446744073709551617"],
    ];
    for (const [text, item] of bad) {
      await p.page.$eval("#ctx", (e, t) => { e.value = t; }, text);
      const n = p.dialogs.length;
      await click(p.page, "btnProfile");
      await eventually(() => p.dialogs.length === n + 1);
      assert.deepEqual(p.dialogs.at(-1), { type: "alert", message: unreadable(item) }, JSON.stringify(text));
      assert.deepEqual(await buttons(p.page), { profile: false, deep: false, apply: false, spin: false });
      assert.equal(await p.page.$eval("main", (e) => e.innerHTML), page);
    }
    assert.equal((await p.fetches("/api/profile")).length, profiles);
    await p.page.close();
  });

  test("the A/B's context size, and its confirmation", async () => {
    // [optimal_ctx of an earlier profile or none, ladder box, num_ctx sent
    // or the item that the alert names]
    const cases = [
      [null, "2048,8192", 8192],
      [null, "4294967295", 4294967295],
      [null, "", 32768],
      [null, " , ", 32768],
      [16384, "2048", 16384],
      [0, "4096", 4096],
      // A size settled by a profile: the box plays no part.
      [16384, "8k", 16384],
      // A box that cannot be read: an alert before the confirmation, and no A/B.
      [null, "8192, 0, x", { bad: "0" }],
      [null, "abc", { bad: "abc" }],
      [0, "8k", { bad: "8k" }],
      [null, "2048, 4294967296", { bad: "4294967296" }],
      [null, "99999999999999999999", { bad: "99999999999999999999" }],
    ];
    for (const [optimal, box, numCtx] of cases) {
      const reply = { ...PROFILE, recommendation: { ...PROFILE.recommendation, optimal_ctx: optimal } };
      const p = await stack.open({ routes: routes({ "/api/profile": reply, "/api/deep": { ...DEEP, samples: [] } }) });
      await loaded(p);
      await p.page.select("#model", "llama3.1:8b");
      if (optimal !== null) await profile(p);
      await p.page.type("#ctx", box);
      const what = `${optimal} ${JSON.stringify(box)}`;
      if (numCtx.bad === undefined) {
        await abTest(p);
        assert.deepEqual(p.dialogs, [{ type: "confirm",
          message: "KV A/B restarts Ollama several times (disrupts the running proxy). Continue?" }], what);
        assert.deepEqual(p.sentTo("/api/deep").map((s) => s.body), [{ model: "llama3.1:8b", num_ctx: numCtx }], what);
      } else {
        const page = await p.page.$eval("main", (e) => e.innerHTML);
        await click(p.page, "btnDeep");
        await eventually(() => p.dialogs.length === 1);
        assert.deepEqual(p.dialogs, [{ type: "alert", message: unreadable(numCtx.bad) }], what);
        assert.deepEqual(await buttons(p.page), { profile: false, deep: false, apply: false, spin: false });
        assert.equal(await p.page.$eval("main", (e) => e.innerHTML), page);
        assert.equal((await p.fetches("/api/deep")).length, 0, what);
      }
      await p.page.close();
    }

    // Declined: nothing is sent and nothing on the page changes.
    const p = await stack.open({ confirm: false, routes: routes({ "/api/profile": PROFILE, "/api/deep": DEEP }) });
    await loaded(p);
    await profile(p);
    const before = await p.page.$eval("main", (e) => e.innerHTML);
    await click(p.page, "btnDeep");
    await eventually(() => p.dialogs.length === 1);
    assert.deepEqual(await buttons(p.page), { profile: false, deep: false, apply: false, spin: false });
    assert.equal(await p.page.$eval("main", (e) => e.innerHTML), before);
    assert.equal((await p.fetches("/api/deep")).length, 0);
    await p.page.close();
  });

  test("the profile cards and how they look", async () => {
    const p = await stack.open({ routes: routes({ "/api/profile": PROFILE }) });
    const { page } = p;
    await loaded(p);
    await profile(p);
    assert.deepEqual(await page.$$eval(".card h2", (hs) => hs.map((h) => h.innerText)),
      ["SYSTEM & MODEL", "CONTEXT SWEEP", "FINDINGS", "APPLY BEST"]);
    assert.equal(await page.$eval(".card h2", (h) => getComputedStyle(h).color), rgb("#9aa4b2"));
    assert.deepEqual(await cells(page, "#summary"), [
      ["GPU", "AMD Radeon RX 6800", "VRAM", "16.0 GiB", "Backend", "Vulkan"],
      ["Model", "9B qwen3", "Quant", "Q4_K_M", "Native ctx", "262144"],
      ["Thinking", "true", "Tools", "false", "", ""],
    ]);
    assert.deepEqual(await cells(page, "#sweep"), [
      ["num_ctx", "on-GPU", "gen tok/s", "load"],
      ["8192", "99%", "40.0", "2.3s"],
      ["65536", "50%", "13.0", "10.0s"],
    ]);
    assert.equal(await page.$eval("#sweep .muted", (e) => e.textContent), "prefill ~1235 tok/s over 4000 tokens");
    assert.equal(await page.$eval("#sweep .muted", (e) => getComputedStyle(e).color), rgb("#8892a0"));
    assert.deepEqual(await page.$$eval("#findings li", (ls) => ls.map((l) => [
      l.querySelector(".tag").textContent, l.querySelector("b").textContent, l.querySelector(".muted").textContent,
      getComputedStyle(l.querySelector(".tag")).backgroundColor, getComputedStyle(l.querySelector(".tag")).color])), [
      ["Good", "On GPU", "fits", rgb("#12351d"), rgb("#7ee29a")],
      ["Info", "Note", "about it", rgb("#1b2740"), rgb("#8fb6ff")],
      ["Warn", "Close", "careful", rgb("#3a3413"), rgb("#e7d27e")],
      ["Critical", "Spills", "spills", rgb("#3a1720"), rgb("#f2889b")],
    ]);
    assert.equal(await page.$eval("#findings ul", (e) => getComputedStyle(e).listStyleType), "none");

    // Facts the server did not know show as "?".
    const unknown = { ...PROFILE, hardware: { backend: "", gpu_name: null, unified_memory: false, vram_bytes: 0 },
      model: { ...MODEL, native_ctx: null } };
    const q = await stack.open({ routes: routes({ "/api/profile": unknown }) });
    await loaded(q);
    await profile(q);
    assert.deepEqual((await cells(q.page, "#summary")).map((r) => [r[1], r[3], r[5]]),
      [["?", "?", "?"], ["9B qwen3", "Q4_K_M", "?"], ["true", "false", ""]]);
    await q.page.close();
    await page.close();
  });

  test("the KV cache A/B card and its best row", async () => {
    const p = await stack.open({ routes: routes({ "/api/profile": PROFILE, "/api/deep": DEEP }) });
    const { page } = p;
    await loaded(p);
    await profile(p);
    await abTest(p);
    assert.equal(await page.$eval("#deep h2", (h) => h.textContent), "KV cache A/B @ 8192 ctx");
    assert.deepEqual(await cells(page, "#deep"), [
      ["KV type", "on-GPU", "gen tok/s", "prefill tok/s", "note"],
      ["f16", "50%", "30.0", "100", "gen failed: x"],
      ["q8_0 \u2B50", "100%", "41.3", "2000", ""],
    ]);
    const rowLooks = await page.$$eval("#deep tr", (rows) => rows.slice(1).map((r) =>
      [...r.cells].map((c) => getComputedStyle(c).backgroundColor + "/" + getComputedStyle(c).color)));
    assert.ok(rowLooks[1].every((l) => l === `${rgb("#12351d")}/${PAGE_TEXT}`), JSON.stringify(rowLooks[1]));
    assert.ok(rowLooks[0].every((l) => !l.startsWith(rgb("#12351d"))), JSON.stringify(rowLooks[0]));
    assert.equal(await page.$eval("#deep td:last-child", (e) => getComputedStyle(e).color), rgb("#8892a0"));
    assert.equal(await page.$eval("#deep > .card > .muted", (e) => e.textContent),
      "Best = fastest that stays fully on GPU. On RDNA2/Vulkan, q8_0 often loses to f16.");
    // The A/B leaves the profile's cards and the apply card in place.
    assert.equal(await page.$eval("#summary", (e) => e.childElementCount), 1);
    assert.equal(await page.$eval("#applyBox", (e) => e.checkVisibility()), true);
    await page.close();
  });

  test("an A/B in which nothing was measured stars no row and leaves the KV type out", async () => {
    // No row has a generation measurement: "best" is past the last row.
    const nothing = { best: 2, best_kv: null, num_ctx: 8192, samples: DEEP.samples.map((s) => (
      { ...s, gen_tps: 0, gpu_fraction: 0, note: "gen failed: status 500", prefill_tps: 0 })) };
    let reply = DEEP;
    const p = await stack.open({ routes: routes({ "/api/profile": PROFILE, "/api/deep": () => reply, "/api/apply": APPLY }) });
    const { page } = p;
    await loaded(p);
    await profile(p);
    // An earlier A/B with a winner, whose type the empty one must not keep.
    await abTest(p);
    assert.match(await page.$eval("#applyPlan", (e) => e.textContent), /KV cache q8_0/);
    reply = nothing;
    await abTest(p);
    assert.deepEqual(await cells(page, "#deep"), [
      ["KV type", "on-GPU", "gen tok/s", "prefill tok/s", "note"],
      ["f16", "0%", "0.0", "0", "gen failed: status 500"],
      ["q8_0", "0%", "0.0", "0", "gen failed: status 500"],
    ]);
    assert.equal(await page.$$eval("#deep tr.best", (rs) => rs.length), 0);
    assert.equal(await page.$eval("#applyPlan", (e) => e.textContent),
      "Bake qwen3.5-tuned with num_ctx 8192, flash-attention on, and persist the env.");
    await click(page, "btnApply");
    await until(page, () => document.getElementById("applyResult").childElementCount > 0);
    assert.deepEqual(p.sentTo("/api/apply").map((s) => s.body), [{ model: "qwen3.5:9b", num_ctx: 8192, kv_type: null }]);
    await page.close();
  });

  test("the plan sentence and the apply request it leads to", async () => {
    const plan = (page) => page.$eval("#applyPlan", (e) =>
      [e.textContent, e.querySelector("code").textContent, [...e.querySelectorAll("b")].map((b) => b.textContent)]);
    // [steps: "profile" or "deep", with the reply's best_kv; plan; apply body]
    const cases = [
      [["profile"], ["Bake qwen3.5-tuned with num_ctx 8192, flash-attention on, and persist the env.", "qwen3.5-tuned", ["8192"]],
        { model: "qwen3.5:9b", num_ctx: 8192, kv_type: null }],
      [["profile", "q8_0"], ["Bake qwen3.5-tuned with num_ctx 8192, KV cache q8_0, flash-attention on, and persist the env.",
        "qwen3.5-tuned", ["8192", "q8_0"]], { model: "qwen3.5:9b", num_ctx: 8192, kv_type: "q8_0" }],
      // An A/B without a winner, before any profile.
      [[null], ["Bake qwen3.5-tuned with num_ctx 32768, flash-attention on, and persist the env.", "qwen3.5-tuned", ["32768"]],
        { model: "qwen3.5:9b", num_ctx: 32768, kv_type: null }],
      // A later profile keeps the earlier A/B's winner.
      [["profile", "f16", "profile"], ["Bake qwen3.5-tuned with num_ctx 8192, KV cache f16, flash-attention on, and persist the env.",
        "qwen3.5-tuned", ["8192", "f16"]], { model: "qwen3.5:9b", num_ctx: 8192, kv_type: "f16" }],
    ];
    for (const [steps, want, body] of cases) {
      let bestKv;
      const p = await stack.open({ routes: routes({ "/api/profile": PROFILE, "/api/deep": () => ({ ...DEEP, best_kv: bestKv }),
        "/api/apply": APPLY }) });
      await loaded(p);
      for (const step of steps) {
        if (step === "profile") await profile(p);
        else { bestKv = step; await abTest(p); }
      }
      assert.deepEqual(await plan(p.page), want, JSON.stringify(steps));
      await click(p.page, "btnApply");
      await until(p.page, () => document.getElementById("applyResult").childElementCount > 0);
      assert.deepEqual(p.sentTo("/api/apply").map((s) => s.body), [body], JSON.stringify(steps));
      await p.page.close();
    }

    // The tuned name is the tag up to its first ":".
    for (const [model, tuned] of [["hf.co/org/m:Q4_K_M:x", "hf.co/org/m-tuned"], ["plain", "plain-tuned"]]) {
      const p = await stack.open({ routes: routes({ "/api/models": { models: [{ name: model, size_gb: 1 }] }, "/api/profile": PROFILE }) });
      await loaded(p);
      await profile(p);
      assert.equal((await plan(p.page))[1], tuned);
      await p.page.close();
    }
  });

  test("apply results: DONE with its steps, ERROR with its message", async () => {
    let reply = APPLY;
    const p = await stack.open({ routes: routes({ "/api/profile": PROFILE, "/api/apply": () => reply }) });
    const { page } = p;
    await loaded(p);
    await profile(p);
    await click(page, "btnApply");
    await until(page, () => document.getElementById("applyResult").childElementCount > 0);
    assert.equal(await page.$eval("#applyResult", (e) => e.firstChild.textContent + e.childNodes[1].textContent +
      e.querySelector("code").textContent), "DONE created qwen3.5-tuned");
    assert.deepEqual(await look(page, "#applyResult .tag"), [rgb("#12351d"), rgb("#7ee29a")]);
    assert.deepEqual(await look(page, "#applyResult code"), [rgb("#0d1017"), PAGE_TEXT]);
    assert.deepEqual(await page.$$eval("#applyResult li", (ls) => ls.map((l) => [l.textContent, getComputedStyle(l).color])),
      [["wrote Modelfile", rgb("#8892a0")], ["created qwen3.5-tuned", rgb("#8892a0")]]);

    reply = { error: "ollama create failed: boom" };
    await click(page, "btnApply");
    await until(page, () => document.getElementById("applyResult").textContent.startsWith("ERROR"));
    assert.equal(await page.$eval("#applyResult", (e) => e.textContent), "ERROR ollama create failed: boom");
    assert.deepEqual(await look(page, "#applyResult .tag"), [rgb("#3a1720"), rgb("#f2889b")]);
    // A reply that is not JSON shows its status and its own text, markup as text.
    for (const [answer, text] of [
      [{ status: 413, type: "text/plain; charset=utf-8", body: "Failed to buffer the request body: length limit exceeded" },
        "ERROR 413 Failed to buffer the request body: length limit exceeded"],
      [{ status: 504, type: "text/html", body: "<h1>Gateway Timeout</h1>" }, "ERROR 504 <h1>Gateway Timeout</h1>"],
    ]) {
      reply = answer;
      await click(page, "btnApply");
      await until(page, (t) => document.getElementById("applyResult").textContent === t, text);
      assert.equal(await page.$$eval("#applyResult h1", (hs) => hs.length), 0);
    }
    // A new profile hides the card and empties its result.
    await profile(p);
    assert.equal(await page.$eval("#applyResult", (e) => e.childNodes.length), 0);
    await page.close();
  });

  test("markup in names, texts and messages is shown as text", async () => {
    const evil = (s) => `<img src=x onerror="window.__pwned=1">${s}<b>`;
    const name = evil("m") + ":1";
    const profileReply = { ...PROFILE,
      hardware: { ...HARDWARE, gpu_name: evil("gpu"), backend: evil("be") },
      model: { ...MODEL, params: evil("p"), family: evil("f"), quant: evil("q") },
      findings: [{ detail: evil("d"), severity: evil("s"), title: evil("t") }] };
    const deepReply = { best: 0, best_kv: evil("kv"), num_ctx: 8192,
      samples: [{ gen_tps: 1, gpu_fraction: 1, kv_type: evil("kv"), note: evil("n"), prefill_tps: 1 }] };
    let applyReply = { steps: [evil("step")], tuned_model: evil("tuned") };
    const p = await stack.open({ routes: routes({ "/api/models": { models: [{ name, size_gb: 1 }] },
      "/api/profile": profileReply, "/api/deep": deepReply, "/api/apply": () => applyReply }) });
    const { page } = p;
    await loaded(p);
    assert.equal(await page.$eval("#model option", (o) => o.textContent), name);
    await profile(p);
    await abTest(p);
    await click(page, "btnApply");
    await until(page, () => document.getElementById("applyResult").childElementCount > 0);
    const texts = await page.evaluate(() => ({
      summary: document.getElementById("summary").textContent,
      findings: document.getElementById("findings").textContent,
      deep: document.getElementById("deep").textContent,
      plan: document.getElementById("applyPlan").textContent,
      result: document.getElementById("applyResult").textContent,
    }));
    for (const s of ["gpu", "be", "p", "f", "q"]) assert.ok(texts.summary.includes(evil(s)), s);
    for (const s of ["s", "t", "d"]) assert.ok(texts.findings.includes(evil(s)), s);
    for (const s of ["kv", "n"]) assert.ok(texts.deep.includes(evil(s)), s);
    assert.ok(texts.plan.includes(evil("m") + "-tuned") && texts.plan.includes(evil("kv")), texts.plan);
    assert.ok(texts.result.includes(evil("tuned")) && texts.result.includes(evil("step")), texts.result);

    applyReply = { error: evil("message") };
    await click(page, "btnApply");
    await until(page, () => document.getElementById("applyResult").textContent.startsWith("ERROR"));
    assert.equal(await page.$eval("#applyResult", (e) => e.textContent), "ERROR " + evil("message"));
    assert.equal(await page.$$eval("main img", (is) => is.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });

  test("a direction control in a text from outside moves nothing around it", async () => {
    // U+202E shows everything after it right to left, up to the end of its
    // isolate, or of the whole line when there is none. The values also
    // leave an isolate of their own open (U+2067).
    const RLO = "\u202E";
    const odd = (s) => RLO + s + "\u2067";
    const name = RLO + "qwen:9b";
    const profileReply = { ...PROFILE,
      hardware: { ...HARDWARE, gpu_name: odd("gpu"), backend: odd("be") },
      model: { ...MODEL, params: odd("p"), family: odd("f"), quant: odd("q") },
      findings: [{ detail: odd("d"), severity: odd("s"), title: odd("t") }],
      recommendation: { ...PROFILE.recommendation, optimal_ctx: 4096 } };
    const deepReply = { best: 0, best_kv: odd("kv"), num_ctx: 4096,
      samples: [{ gen_tps: 1, gpu_fraction: 1, kv_type: odd("kv"), note: odd("n"), prefill_tps: 1 }] };
    let applyReply = { steps: [odd("step")], tuned_model: odd("tuned") };
    const p = await stack.open({ routes: routes({ "/api/models": { models: [{ name, size_gb: 1 }] },
      "/api/profile": profileReply, "/api/deep": deepReply, "/api/apply": () => applyReply }) });
    const { page } = p;
    await loaded(p);
    await profile(p);

    // The characters of `digits` in the element, in the order they show from
    // left to right.
    const shown = (selector, digits) => page.$eval(selector, (root, digits) => {
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      let node;
      while ((node = walk.nextNode()) && !node.data.includes(digits));
      const at = node.data.indexOf(digits);
      return [...digits].map((c, i) => {
        const r = document.createRange();
        r.setStart(node, at + i);
        r.setEnd(node, at + i + 1);
        return [r.getBoundingClientRect().left, c];
      }).sort((x, y) => x[0] - y[0]).map(([, c]) => c).join("");
    }, digits);
    assert.equal(await shown("#applyPlan", "4096"), "4096");
    // The control: the same sentence with the name not isolated shows the size reversed.
    await page.evaluate((n) => {
      const d = document.createElement("div");
      d.id = "control";
      d.className = "muted";
      d.innerHTML = "Bake <code></code> with num_ctx <b>4096</b>, flash-attention on, and persist the env.";
      d.querySelector("code").textContent = n;
      document.body.appendChild(d);
    }, RLO + "qwen-tuned");
    assert.equal(await shown("#control", "4096"), "6904");
    await page.$eval("#control", (e) => e.remove());

    await abTest(p);
    await click(page, "btnApply");
    await until(page, () => document.getElementById("applyResult").childElementCount > 0);
    assert.equal(await shown("#applyPlan", "4096"), "4096");
    // Every text from outside sits in an isolate that holds it alone.
    const check = () => page.evaluate(() => {
      const out = [];
      const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node; (node = walk.nextNode());) {
        if (!node.data.includes("\u202E")) continue;
        let e = node.parentElement;
        while (e && getComputedStyle(e).unicodeBidi !== "isolate") e = e.parentElement;
        out.push([node.data, e ? e.textContent : null]);
      }
      return out;
    });
    const fromOutside = ["gpu", "be", "p", "f", "q", "s", "t", "d", "kv", "n", "kv", "tuned", "step"].map(odd);
    const seen = await check();
    for (const [text, isolate] of seen) assert.equal(isolate, text);
    assert.deepEqual(seen.map(([text]) => text).sort(),
      [name, RLO + "qwen-tuned", ...fromOutside].sort());

    // An error message in the result area.
    applyReply = { error: odd("message") };
    await click(page, "btnApply");
    await until(page, () => document.getElementById("applyResult").textContent.startsWith("ERROR"));
    assert.deepEqual((await check()).filter(([text]) => text === odd("message")), [[odd("message"), odd("message")]]);
    await page.close();
  });

  test("failures show as alerts and leave the page as it was", async () => {
    const rejection = { status: 422, type: "text/plain; charset=utf-8",
      body: "Failed to deserialize the JSON body into the target type: model: invalid type" };
    const deserialize = "422 Failed to deserialize the JSON body into the target type: model: invalid type";
    // An error page of something between the page and the dashboard.
    const errorPage = { status: 502, type: "text/html", body: "<html><body>Bad Gateway</body></html>\n" };
    // [button, its reply, the alert's text]
    const cases = [
      ["btnProfile", { error: "status 404 Not Found: nope" }, "profile failed: status 404 Not Found: nope"],
      ["btnProfile", { status: 502, type: "application/json", body: '{"error":"boom"}' }, "profile failed: boom"],
      ["btnProfile", rejection, "profile failed: " + deserialize],
      ["btnProfile", errorPage, "profile failed: 502 <html><body>Bad Gateway</body></html>"],
      ["btnProfile", { status: 404, type: "text/plain", body: "" }, "profile failed: 404"],
      ["btnProfile", "fail", "profile failed: Failed to fetch"],
      ["btnDeep", { error: "restart failed: x" }, "deep A/B failed: restart failed: x"],
      ["btnDeep", rejection, "deep A/B failed: " + deserialize],
      ["btnDeep", { status: 200, type: "text/plain", body: "ok" }, "deep A/B failed: 200 ok"],
    ];
    for (const [button, reply, alert] of cases) {
      let n = 0;
      // The first profile succeeds, so the page has cards and state to keep.
      const p = await stack.open({ routes: routes({ "/api/profile": () => (n++ === 0 ? PROFILE : reply), "/api/deep": reply }) });
      const { page } = p;
      await loaded(p);
      await profile(p);
      await click(page, button);
      await until(page, () => !document.getElementById("btnProfile").disabled);
      const alerts = p.dialogs.filter((d) => d.type === "alert").map((d) => d.message);
      assert.deepEqual(alerts, [alert]);
      assert.deepEqual(await buttons(page), { profile: false, deep: false, apply: false, spin: false });
      if (button === "btnProfile") {
        for (const id of ["summary", "sweep", "findings", "deep"]) {
          assert.equal(await page.$eval("#" + id, (e) => e.childElementCount), 0, id);
        }
        assert.equal(await page.$eval("#applyBox", (e) => e.checkVisibility()), false);
      } else {
        assert.equal(await page.$eval("#deep", (e) => e.childElementCount), 0);
        assert.equal(await page.$eval("#applyBox", (e) => e.checkVisibility()), true);
      }
      // The state keeps the earlier profile's values: an A/B still uses its size.
      if (button === "btnProfile") {
        await page.$eval("#ctx", (e) => { e.value = "2048"; });
        await abTest(p);
        assert.equal(p.sentTo("/api/deep").at(-1).body.num_ctx, 8192);
      }
      await page.close();
    }
  });

  test("without a model list the profile sends an empty model, and the server's refusal shows", async () => {
    const p = await stack.open({ routes: routes({ "/api/models": "fail", "/api/profile": "real" }) });
    await until(p.page, () => document.getElementById("proxy").textContent === "healthy");
    assert.equal(await p.page.$eval("#model", (e) => e.options.length), 0);
    await profile(p);
    assert.deepEqual(p.sentTo("/api/profile").map((s) => s.body), [{ model: "", ctx: null }]);
    const alerts = p.dialogs.map((d) => d.type + " " + d.message);
    assert.equal(alerts.length, 1);
    assert.match(alerts[0], /^alert profile failed: \S/);
    await p.page.close();
  });

  test("the dashboard's own plain-text rejections show with their status", async () => {
    // Each request goes through to the dashboard with a size past what it
    // takes in its body; the alert must carry what the dashboard answers to
    // that body.
    const cases = [
      ["btnProfile", "/api/profile", { model: "qwen3.5:9b", ctx: [2048, 4294967296] }, "profile failed: "],
      ["btnDeep", "/api/deep", { model: "qwen3.5:9b", num_ctx: 4294967296 }, "deep A/B failed: "],
    ];
    for (const [button, path, body, prefix] of cases) {
      const postData = JSON.stringify(body);
      const direct = await fetch(stack.origin + path,
        { method: "POST", headers: { "content-type": "application/json" }, body: postData });
      const text = await direct.text();
      assert.equal(direct.status, 422);
      assert.match(text, /^Failed to deserialize the JSON body into the target type: .*4294967296/);
      const p = await stack.open({ routes: routes({ [path]: (_, r) => { r.continue({ postData }); return "handled"; } }) });
      await loaded(p);
      await click(p.page, button);
      await until(p.page, () => !document.getElementById("btnProfile").disabled);
      assert.deepEqual(p.dialogs.filter((d) => d.type === "alert").map((d) => d.message), [prefix + "422 " + text]);
      await p.page.close();
    }
  });

  test("which buttons are disabled while each job runs", async () => {
    const held = {};
    const hold = (name) => () => { held[name] = deferred(); return held[name].promise; };
    const p = await stack.open({ routes: routes({ "/api/profile": hold("profile"), "/api/deep": hold("deep"), "/api/apply": hold("apply") }) });
    const { page } = p;
    await loaded(p);
    const waitHeld = (name) => eventually(() => held[name]);

    await click(page, "btnProfile");
    await waitHeld("profile");
    assert.deepEqual(await buttons(page), { profile: true, deep: true, apply: false, spin: true });
    held.profile.resolve(PROFILE);
    await until(page, () => document.getElementById("spin").hidden);
    assert.deepEqual(await buttons(page), { profile: false, deep: false, apply: false, spin: false });

    // An apply may start while an A/B runs, and each keeps only its own buttons disabled.
    await click(page, "btnDeep");
    await waitHeld("deep");
    assert.deepEqual(await buttons(page), { profile: true, deep: true, apply: false, spin: true });
    await click(page, "btnApply");
    await waitHeld("apply");
    assert.deepEqual(await buttons(page), { profile: true, deep: true, apply: true, spin: true });
    held.deep.resolve(DEEP);
    await until(page, () => document.getElementById("spin").hidden);
    assert.deepEqual(await buttons(page), { profile: false, deep: false, apply: true, spin: false });
    held.apply.resolve(APPLY);
    await until(page, () => !document.getElementById("btnApply").disabled);
    assert.deepEqual(await buttons(page), { profile: false, deep: false, apply: false, spin: false });
    // The disabled look: half opacity.
    delete held.apply;
    await click(page, "btnApply");
    await waitHeld("apply");
    assert.equal(await page.$eval("#btnApply", (e) => getComputedStyle(e).opacity), "0.5");
    assert.equal(await page.$eval("#btnProfile", (e) => getComputedStyle(e).opacity), "1");
    held.apply.resolve(APPLY);
    await page.close();
  });
});
