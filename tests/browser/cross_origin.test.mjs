// The web application's own path: a page of another origin posts a job to the agent with fetch,
// and the browser enforces the agent's cross-origin answers.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  addFifoPrinter,
  launchBrowser,
  removeAllPrinters,
  servePage,
  startAgent,
} from "./harness.mjs";

// The caller's page: sendJob posts one job the way the web application does.
const callerPage = `<!doctype html>
<meta charset="utf-8">
<title>caller</title>
<script>
async function sendJob(agentBase, printer, bytes) {
  const dataBase64 = btoa(String.fromCharCode(...bytes));
  try {
    const res = await fetch(agentBase + "/print", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quelvaro-Print": "1" },
      body: JSON.stringify({ printer, dataBase64 }),
    });
    return { status: res.status, body: await res.text() };
  } catch (err) {
    return { failed: String(err) };
  }
}
</script>`;

// Every byte value, so a job that arrives changed in any way is noticed.
const job = Array.from({ length: 256 }, (_, i) => i);

describe("cross-origin printing from another loopback origin", () => {
  let agent, browser, printer, listed, unlisted, listedOrigin;
  before(async () => {
    removeAllPrinters();
    printer = await addFifoPrinter("lp0");
    listed = await servePage(callerPage);
    unlisted = await servePage(callerPage);
    listedOrigin = `http://localhost:${listed.port}`;
    agent = await startAgent({ origins: `https://app.example, ${listedOrigin}` });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    await listed?.close();
    await unlisted?.close();
    await printer?.remove();
  });

  // Opens the caller's page and records the preflights that the browser sends for it.
  async function openCaller(port) {
    const page = await browser.newPage();
    const cdp = await page.context().newCDPSession(page);
    const preflights = new Map();
    await cdp.send("Network.enable");
    cdp.on("Network.requestWillBeSent", (e) => {
      if (e.request.method === "OPTIONS") {
        preflights.set(e.requestId, { url: e.request.url, status: 0, headers: {} });
      }
    });
    // The preflight's answer as it came off the wire, whatever the browser then made of it.
    cdp.on("Network.responseReceivedExtraInfo", (e) => {
      const p = preflights.get(e.requestId);
      if (!p) return;
      p.status = e.statusCode;
      for (const [name, value] of Object.entries(e.headers)) p.headers[name.toLowerCase()] = value;
    });
    await page.goto(`http://localhost:${port}/`);
    return { page, preflights };
  }

  test("a listed origin passes the preflight and its job reaches the device unchanged", async () => {
    const { page, preflights } = await openCaller(listed.port);
    const before = printer.received().length;
    const result = await page.evaluate(([base, bytes]) => sendJob(base, "/dev/usb/lp0", bytes),
      [agent.base, job]);
    // The page can read the reply only because the agent allowed its origin.
    assert.deepEqual(result, { status: 200, body: '{"status":"printed"}\n' });
    const preflight = [...preflights.values()].filter((p) => p.url === agent.base + "/print");
    assert.equal(preflight.length, 1, "the browser sent one preflight");
    assert.equal(preflight[0].status, 204);
    assert.equal(preflight[0].headers["access-control-allow-origin"], listedOrigin);
    assert.equal(preflight[0].headers["access-control-allow-headers"], "Content-Type, X-Quelvaro-Print");
    const bytes = (await printer.waitForBytes(before + job.length)).subarray(before);
    assert.deepEqual([...bytes], job);
    await page.close();
  });

  test("an unlisted origin is blocked by the browser and nothing reaches the device", async () => {
    const { page, preflights } = await openCaller(unlisted.port);
    const blocked = [];
    page.on("console", (msg) => { if (msg.type() === "error") blocked.push(msg.text()); });
    const before = printer.received().length;
    const printedLines = agent.output().match(/printed \d+ bytes/g)?.length ?? 0;
    const result = await page.evaluate(([base, bytes]) => sendJob(base, "/dev/usb/lp0", bytes),
      [agent.base, job]);
    assert.match(result.failed ?? "", /^TypeError: Failed to fetch/);
    assert.ok(blocked.some((t) => t.includes("CORS policy")), "the browser names the CORS policy");
    const preflight = [...preflights.values()].filter((p) => p.url === agent.base + "/print");
    assert.deepEqual(preflight.map((p) => p.status), [403], "the agent refused the preflight");
    assert.equal(preflight[0].headers["access-control-allow-origin"], undefined);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(printer.received().length, before, "nothing may arrive");
    assert.equal(agent.output().match(/printed \d+ bytes/g)?.length ?? 0, printedLines,
      "the agent printed nothing");
    await page.close();
  });
});
