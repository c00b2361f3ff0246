// The page's script run in Node against stand-in DOM elements and a
// scripted fetch: what each button sends, how replies are rendered, and the
// edge cases of the ladder box. Usage: node page_script_test.js page.html
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const html = fs.readFileSync(process.argv[2], "utf8");
const script = html.slice(html.indexOf("<script>") + 8, html.indexOf("</script>"));

// One page load: elements by id, a fetch that answers from `routes`, and
// the dialogs.
async function load(routes, options = {}) {
  const elements = {};
  const element = (id) => (elements[id] ||= {
    id, value: "", innerHTML: "", textContent: "", className: "", hidden: false, disabled: false, children: [],
    appendChild(child) { this.children.push(child); if (this.children.length === 1) this.value = child.value; },
  });
  // The markup's initial state that the script depends on.
  element("applyBox").hidden = true;
  element("spin").hidden = true;
  element("proxy").textContent = "?";
  const sent = [];
  const alerts = [];
  const sandbox = {
    document: { getElementById: element, createElement: () => ({ value: "", textContent: "" }) },
    fetch: async (url, init = {}) => {
      sent.push({ url, method: init.method || "GET", headers: init.headers, body: init.body && JSON.parse(init.body) });
      const answer = routes[url];
      if (!answer) throw new TypeError("Failed to fetch");
      const text = typeof answer === "function" ? answer(init.body && JSON.parse(init.body)) : answer;
      return { json: async () => JSON.parse(text) };
    },
    alert: (m) => alerts.push(m),
    confirm: () => options.confirm !== false,
    setInterval: () => 0,
    console,
  };
  vm.createContext(sandbox);
  vm.runInContext(script, sandbox);
  await new Promise((r) => setImmediate(r));
  const run = async (code) => { await vm.runInContext(code, sandbox); await new Promise((r) => setImmediate(r)); };
  const get = (code) => vm.runInContext(code, sandbox);
  return { elements, element, sent, alerts, run, get };
}

const MODELS = JSON.stringify({ models: [{ name: "qwen3.5:9b", size_gb: 6.6 }, { name: "llama3.1:8b", size_gb: 4.9 }] });
const PROFILE = JSON.stringify({
  bench: { prefill_prompt_tokens: 4000, prefill_tps: 1234.4, samples: [{ gen_tps: 40.04, gpu_fraction: 0.994, load_s: 2.25, num_ctx: 8192 }] },
  findings: [{ detail: "a <i>detail</i>", severity: "Critical", title: "Spills" }],
  hardware: { backend: "Vulkan", gpu_name: null, unified_memory: false, vram_bytes: 17179869184 },
  model: { family: "qwen3", native_ctx: null, params: "9B", quant: "Q4_K_M", thinking: true, tools: false },
  recommendation: { flash_attention: true, model: "qwen3.5:9b", needs_serving_layer: false, optimal_ctx: 8192 },
});
const base = () => ({ "/api/models": MODELS, "/api/proxy": '{"healthy":true}' });

const tests = {
  async "load fills the picker and the pill"() {
    const p = await load(base());
    assert.deepStrictEqual(p.element("model").children.map((o) => o.textContent), ["qwen3.5:9b", "llama3.1:8b"]);
    assert.strictEqual(p.element("model").value, "qwen3.5:9b");
    assert.strictEqual(p.element("proxy").textContent, "healthy");
    assert.strictEqual(p.element("proxy").className, "pill ok");
  },

  async "a failed model list leaves the picker empty and the proxy down"() {
    const p = await load({ "/api/proxy": '{"healthy":false}' });
    assert.strictEqual(p.element("model").children.length, 0);
    assert.strictEqual(p.element("proxy").textContent, "down");
    assert.strictEqual(p.element("proxy").className, "pill bad");
  },

  async "the ladder box"() {
    const p = await load(base());
    const rows = [["", null], ["   ", null], ["abc, x", []], ["2048, 8k, -5, 0, 16384x", [2048, 8, 16384]]];
    for (const [text, want] of rows) {
      p.element("ctx").value = text;
      // Compared as text: the array comes from the page's own realm.
      assert.strictEqual(JSON.stringify(p.get("ctxLadder()")), JSON.stringify(want), text);
    }
  },

  async "KV A/B before any profile takes its size from the box, else 32768"() {
    const routes = { ...base(), "/api/deep": '{"best":0,"best_kv":"q8_0","num_ctx":8192,"samples":[]}' };
    const p = await load(routes);
    p.element("ctx").value = "2048,8192";
    await p.run("runDeep()");
    p.element("ctx").value = "";
    p.get("state.optimalCtx = null");
    await p.run("runDeep()");
    const deep = p.sent.filter((s) => s.url === "/api/deep").map((s) => s.body);
    assert.deepStrictEqual(deep, [{ model: "qwen3.5:9b", num_ctx: 8192 }, { model: "qwen3.5:9b", num_ctx: 32768 }]);
  },

  async "declining the confirmation sends and changes nothing"() {
    const p = await load(base(), { confirm: false });
    p.element("deep").innerHTML = "kept";
    await p.run("runDeep()");
    assert.ok(!p.sent.some((s) => s.url === "/api/deep"));
    assert.strictEqual(p.element("deep").innerHTML, "kept");
  },

  async "a profile renders its cards and offers apply without a KV type"() {
    const routes = { ...base(), "/api/profile": PROFILE, "/api/apply": '{"steps":["wrote <x>"],"tuned_model":"qwen3.5-tuned"}' };
    const p = await load(routes);
    await p.run("runProfile()");
    const post = p.sent.find((s) => s.url === "/api/profile");
    assert.deepStrictEqual(post.body, { model: "qwen3.5:9b", ctx: null });
    assert.strictEqual(post.method, "POST");
    assert.strictEqual(post.headers["content-type"], "application/json");
    const summary = p.element("summary").innerHTML;
    assert.ok(summary.includes("<th>VRAM</th><td>16.0 GiB</td>"), summary);
    assert.ok(summary.includes("<th>GPU</th><td>?</td>"), summary);
    assert.ok(summary.includes("<th>Native ctx</th><td>?</td>"), summary);
    assert.ok(summary.includes("<th>Model</th><td>9B qwen3</td>"), summary);
    assert.ok(summary.includes("<th>Thinking</th><td>true</td><th>Tools</th><td>false</td><th></th><td></td>"), summary);
    const sweep = p.element("sweep").innerHTML;
    assert.ok(sweep.includes("<td>8192</td><td>99%</td><td>40.0</td><td>2.3s</td>"), sweep);
    assert.ok(sweep.includes("prefill ~1234 tok/s over 4000 tokens"), sweep);
    const findings = p.element("findings").innerHTML;
    assert.ok(findings.includes('<span class="tag crit">Critical</span> <b>Spills</b>'), findings);
    assert.ok(findings.includes("a &lt;i&gt;detail&lt;/i&gt;"), findings);
    assert.strictEqual(p.element("applyBox").hidden, false);
    assert.strictEqual(p.element("applyPlan").innerHTML,
      "Bake <code>qwen3.5-tuned</code> with num_ctx <b>8192</b>, flash-attention on, and persist the env.");
    assert.strictEqual(p.element("btnProfile").disabled, false);
    assert.strictEqual(p.element("spin").hidden, true);

    await p.run("runApply()");
    const apply = p.sent.find((s) => s.url === "/api/apply");
    assert.deepStrictEqual(apply.body, { model: "qwen3.5:9b", num_ctx: 8192, kv_type: null });
    const result = p.element("applyResult").innerHTML;
    assert.ok(result.startsWith('<span class="tag ok">DONE</span> created <code>qwen3.5-tuned</code>'), result);
    assert.ok(result.includes('<li class="muted">wrote &lt;x&gt;</li>'), result);
  },

  async "an A/B after a profile keeps its size and adds its winner to the plan"() {
    const deepReply = JSON.stringify({ best: 1, best_kv: "q8_0", num_ctx: 8192, samples: [
      { gen_tps: 30, gpu_fraction: 0.5, kv_type: "f16", note: "gen failed: x", prefill_tps: 100.4 },
      { gen_tps: 41.25, gpu_fraction: 1, kv_type: "q8_0", note: null, prefill_tps: 2000 }] });
    const p = await load({ ...base(), "/api/profile": PROFILE, "/api/deep": deepReply });
    await p.run("runProfile()");
    await p.run("runDeep()");
    assert.deepStrictEqual(p.sent.find((s) => s.url === "/api/deep").body, { model: "qwen3.5:9b", num_ctx: 8192 });
    const deep = p.element("deep").innerHTML;
    assert.ok(deep.includes("KV cache A/B @ 8192 ctx"), deep);
    assert.ok(deep.includes('<tr class="best"><td>q8_0 &#11088;</td><td>100%</td><td>41.3</td><td>2000</td><td class="muted"></td></tr>'), deep);
    assert.ok(deep.includes('<tr><td>f16</td><td>50%</td><td>30.0</td><td>100</td><td class="muted">gen failed: x</td></tr>'), deep);
    assert.ok(p.element("summary").innerHTML !== "", "an A/B leaves the profile cards");
    assert.ok(p.element("applyPlan").innerHTML.includes(", KV cache <b>q8_0</b>, flash-attention on"));
  },

  async "a failed profile alerts and leaves the page empty"() {
    const p = await load({ ...base(), "/api/profile": '{"error":"status 404 Not Found: nope"}' });
    await p.run("runProfile()");
    assert.deepStrictEqual(p.alerts, ["profile failed: status 404 Not Found: nope"]);
    for (const id of ["summary", "sweep", "findings", "deep"]) assert.strictEqual(p.element(id).innerHTML, "");
    assert.strictEqual(p.element("applyBox").hidden, true);
    assert.strictEqual(p.get("state.model"), null);
  },

  async "a plain-text rejection fails with the parser's message"() {
    const p = await load({ ...base(), "/api/profile": "Failed to parse the request body as JSON: x" });
    await p.run("runProfile()");
    assert.strictEqual(p.alerts.length, 1);
    assert.ok(p.alerts[0].startsWith("profile failed: ") && p.alerts[0].length > "profile failed: ".length, p.alerts[0]);
  },

  async "a failed apply shows its error as text"() {
    const p = await load({ ...base(), "/api/profile": PROFILE, "/api/apply": '{"error":"ollama create failed: <oops>"}' });
    await p.run("runProfile()");
    await p.run("runApply()");
    assert.strictEqual(p.element("applyResult").innerHTML, '<span class="tag crit">ERROR</span> ollama create failed: &lt;oops&gt;');
    assert.strictEqual(p.element("btnApply").disabled, false);
  },
};

(async () => {
  let failed = 0;
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log("ok   " + name);
    } catch (e) {
      failed++;
      console.log("FAIL " + name + "\n" + e.stack);
    }
  }
  process.exit(failed ? 1 : 0);
})();
