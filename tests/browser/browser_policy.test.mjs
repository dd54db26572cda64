// The browser policy that the agent's own -browser-policy command writes, read by the browsers
// themselves: with it, a public HTTPS page of a listed origin prints with no grant and no prompt,
// in chromium and in firefox-esr, while other origins stay blocked. The files land in run.sh's
// private /etc and are removed after each browser's tests.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  clientPrint,
  clientStatus,
  launchBrowser,
  launchFirefox,
  lnaDeniedText,
  openFirefoxSite,
  openSite,
  otherSiteOrigin,
  printedJobs,
  publicSiteArgs,
  runAgentCommand,
  setUp,
  siteOrigin,
  startClientPrint,
} from "./harness.mjs";

// Every byte value, so a job that arrives changed in any way is noticed.
const job = Array.from({ length: 256 }, (_, i) => i);
const chromiumPolicyDir = "/etc/chromium/policies/managed";
const firefoxPolicyFile = "/etc/firefox/policies/policies.json";

function removePolicies() {
  fs.rmSync("/etc/chromium/policies", { recursive: true, force: true });
  fs.rmSync("/etc/firefox/policies", { recursive: true, force: true });
}

describe("the browser policy that the agent's -browser-policy command writes", () => {
  let rig, agent, tap, printer, written;
  before(async () => {
    rig = await setUp({ site: true, origins: siteOrigin, tap: true });
    ({ agent, tap, printer } = rig);
    removePolicies();
    written = await runAgentCommand(["-browser-policy", "-origin", siteOrigin]);
  });
  after(async () => {
    await rig?.close();
    removePolicies();
  });

  test("the command writes chromium's managed policy and firefox's policies for the origin", () => {
    assert.equal(written.code, 0, written.output);
    const files = fs.readdirSync(chromiumPolicyDir).map((f) => path.join(chromiumPolicyDir, f));
    assert.ok(
      files.some((f) => fs.readFileSync(f, "utf8").includes(JSON.stringify(siteOrigin))),
      `a policy file in ${chromiumPolicyDir} names ${siteOrigin}: ${files}`,
    );
    const firefox = JSON.parse(fs.readFileSync(firefoxPolicyFile, "utf8"));
    assert.deepEqual(firefox.policies.LocalNetworkAccess.SkipDomains, ["hmis.example.test"]);
  });

  describe("in chromium", () => {
    let browser;
    // Chromium reads its managed policy when it starts.
    before(async () => { browser = await launchBrowser({ args: publicSiteArgs }); });
    after(async () => { await browser?.close(); });

    test("a listed origin, with no grant, is ready and prints without a prompt", async () => {
      const { page, consoleErrors, close } = await openSite(browser);
      assert.equal((await clientStatus(page, agent.base)).state, "ready");
      const bytesBefore = printer.received().length;
      assert.equal(await clientPrint(page, agent.base, job), "printed");
      const bytes = (await printer.waitForBytes(bytesBefore + job.length)).subarray(bytesBefore);
      assert.deepEqual([...bytes], job);
      assert.ok(!consoleErrors.some((t) => t.includes(lnaDeniedText)), `no denial: ${consoleErrors}`);
      await close();
    });

    test("an origin that is not on the list stays blocked even so", async () => {
      const { page, consoleErrors, close } = await openSite(browser, { origin: otherSiteOrigin });
      const bytesBefore = printer.received().length;
      const printedBefore = printedJobs(agent);
      const tapped = tap.received();
      assert.equal((await clientStatus(page, tap.base)).state, "permission-prompt");
      const result = await clientPrint(page, tap.base, job);
      assert.equal(result.code, "permission-denied");
      assert.ok(consoleErrors.some((t) => t.includes(lnaDeniedText)), `chromium names the denial: ${consoleErrors}`);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(tap.received(), tapped, "no request reached the agent");
      assert.equal(printer.received().length, bytesBefore, "nothing may arrive");
      assert.equal(printedJobs(agent), printedBefore);
      await close();
    });
  });

  describe("in firefox-esr", () => {
    let browser;
    // Firefox reads its policies when it starts.
    before(async () => { browser = await launchFirefox(); });
    after(async () => { await browser?.close(); });

    test("a listed origin prints without a prompt", async () => {
      const page = await openFirefoxSite(browser);
      const bytesBefore = printer.received().length;
      const states = await page.evaluate(async (url) => {
        const client = window.qpa.createClient({ agentUrl: url });
        // A prompt would hold the request for minutes: ten seconds tell that apart.
        const asked = client.requestAccess({ signal: AbortSignal.timeout(10000) });
        return [(await client.status()).state, await asked.then((r) => r.state, (e) => e.code)];
      }, agent.base);
      // Firefox's permission reads "prompt" even where its policy lets the page through, so only
      // the real request, which asks nobody here, shows the page ready.
      assert.deepEqual(states, ["permission-prompt", "ready"]);
      assert.equal(await clientPrint(page, agent.base, job), "printed");
      const bytes = (await printer.waitForBytes(bytesBefore + job.length)).subarray(bytesBefore);
      assert.deepEqual([...bytes], job);
      await page.close();
    });

    test("an origin that is not on the list still waits on the prompt, and nothing reaches the agent", async () => {
      const page = await openFirefoxSite(browser, otherSiteOrigin);
      const bytesBefore = printer.received().length;
      const tapped = tap.received();
      const outcome = await startClientPrint(page, tap.base, job);
      await new Promise((r) => setTimeout(r, 3000));
      assert.equal(await outcome(), "pending");
      assert.equal(tap.received(), tapped, "no request reached the agent");
      assert.equal(printer.received().length, bytesBefore, "nothing may arrive");
      await page.close();
    });
  });
});
