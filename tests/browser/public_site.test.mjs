// The real path in chromium: a page of the web application served over HTTPS from a public
// address prints through the agent on loopback, which the browser's Local Network Access gate
// allows only with the user's permission or a managed policy. The page uses the client module
// (client/quelvaro-print.js), whose status check must tell apart each way this can fail.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  clientPrint,
  clientStatus,
  freePort,
  lnaDeniedText,
  openSite,
  printedJobs,
  publicSiteArgs,
  setUp,
  siteOrigin,
  startAgent,
} from "./harness.mjs";

// Every byte value, so a job that arrives changed in any way is noticed.
const job = Array.from({ length: 256 }, (_, i) => i);

describe("a public HTTPS page of the web application, in chromium", () => {
  let rig, agent, tap, browser, printer;
  before(async () => {
    rig = await setUp({ site: true, origins: siteOrigin, tap: true, chromium: { args: publicSiteArgs } });
    ({ agent, tap, browser, printer } = rig);
  });
  after(() => rig?.close());

  test("with neither permission nor policy the page is blocked and nothing reaches the device", async () => {
    const { page, consoleErrors, close } = await openSite(browser);
    const bytesBefore = printer.received().length;
    const printedBefore = printedJobs(agent);

    // Not asked yet: the check says so without sending anything that could make the browser ask.
    const fresh = await clientStatus(page, tap.base);
    assert.equal(fresh.state, "permission-prompt");
    assert.equal(tap.received(), 0, "the status check sent nothing to the agent");

    // Headless chromium answers its own prompt with a denial, as a user's "Block" would.
    const result = await clientPrint(page, tap.base, job);
    assert.equal(result.name, "PrintAgentError");
    assert.equal(result.code, "permission-denied");
    assert.match(result.message, /browser blocks this page/);
    assert.ok(consoleErrors.some((t) => t.includes(lnaDeniedText)), `chromium names the denial: ${consoleErrors}`);
    assert.equal((await clientStatus(page, tap.base)).state, "permission-denied");

    await new Promise((r) => setTimeout(r, 300));
    assert.equal(tap.received(), 0, "no request reached the agent");
    assert.equal(printer.received().length, bytesBefore, "nothing may arrive");
    assert.equal(printedJobs(agent), printedBefore, "the agent printed nothing");
    await close();
  });

  test("requestAccess asks the browser and reports its answer", async () => {
    const unasked = await openSite(browser);
    const asked = await unasked.page.evaluate(
      (url) => window.qpa.createClient({ agentUrl: url }).requestAccess().then((r) => r.state), agent.base);
    // Headless chromium answers the prompt with a denial.
    assert.equal(asked, "permission-denied");
    await unasked.close();

    const granted = await openSite(browser, { permission: "granted" });
    const ready = await granted.page.evaluate(
      (url) => window.qpa.createClient({ agentUrl: url }).requestAccess(), agent.base);
    assert.equal(ready.state, "ready");
    assert.equal(ready.health.status, "ok");
    await granted.close();
  });

  test("a permission denied beforehand is reported as such, not as a missing agent", async () => {
    const { page, close } = await openSite(browser, { permission: "denied" });
    assert.equal((await clientStatus(page, tap.base)).state, "permission-denied");
    assert.equal(tap.received(), 0);
    await close();
  });

  test("with the permission granted the page is ready and the job reaches the device byte for byte", async () => {
    const { page, close } = await openSite(browser, { permission: "granted" });
    const ready = await clientStatus(page, agent.base);
    assert.equal(ready.state, "ready");
    assert.deepEqual(ready.health.printers, ["/dev/usb/lp0"]);
    const bytesBefore = printer.received().length;
    assert.equal(await clientPrint(page, agent.base, job), "printed");
    const bytes = (await printer.waitForBytes(bytesBefore + job.length)).subarray(bytesBefore);
    assert.deepEqual([...bytes], job);

    // A job larger than the slices in which the client encodes it keeps its bytes and order too.
    const large = Array.from({ length: 100003 }, (_, i) => (i * 7919 + (i >> 8)) & 0xff);
    const largeBefore = printer.received().length;
    assert.equal(await clientPrint(page, agent.base, large), "printed");
    const largeBytes = (await printer.waitForBytes(largeBefore + large.length)).subarray(largeBefore);
    assert.ok(largeBytes.equals(Buffer.from(large)), "the large job arrives unchanged");
    await close();
  });

  test("a busy page pays for one preflight, not one per job", async () => {
    const { page, close } = await openSite(browser, { permission: "granted" });
    const before = tap.requests().length;
    assert.equal(await clientPrint(page, tap.base, job), "printed");
    // Longer than chromium keeps a preflight's answer when the answer names no maximum age.
    await new Promise((r) => setTimeout(r, 6000));
    assert.equal(await clientPrint(page, tap.base, job), "printed");
    assert.deepEqual(tap.requests().slice(before), ["OPTIONS /print", "POST /print", "POST /print"]);
    await close();
  });

  test("with the permission granted and nothing listening, the agent is reported not running", async () => {
    const { page, close } = await openSite(browser, { permission: "granted" });
    const nowhere = `http://127.0.0.1:${await freePort()}`;
    assert.equal((await clientStatus(page, nowhere)).state, "agent-not-running");
    const result = await clientPrint(page, nowhere, job);
    assert.equal(result.code, "agent-not-running");
    assert.match(result.message, /not running/);
    await close();
  });

  test("an agent that does not list the page's origin is told apart, and prints nothing", async () => {
    const elsewhere = await startAgent({ origins: "https://elsewhere.example.test" });
    try {
      const { page, close } = await openSite(browser, { permission: "granted" });
      const bytesBefore = printer.received().length;
      const printedBefore = printedJobs(elsewhere);
      assert.equal((await clientStatus(page, elsewhere.base)).state, "origin-not-allowed");
      const result = await clientPrint(page, elsewhere.base, job);
      assert.equal(result.code, "origin-not-allowed");
      assert.match(result.message, /-origin list/);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(printer.received().length, bytesBefore, "nothing may arrive");
      assert.equal(printedJobs(elsewhere), printedBefore);
      await close();
    } finally {
      await elsewhere.stop();
    }
  });

  test("an error that the agent answers reaches the page as the agent's own text", async () => {
    const { page, close } = await openSite(browser, { permission: "granted" });
    const result = await clientPrint(page, agent.base, []);
    assert.deepEqual(result, { name: "PrintAgentError", code: "rejected", message: "dataBase64 missing or invalid" });
    await close();
  });
});
