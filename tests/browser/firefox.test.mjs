// The real path in Debian's firefox-esr, driven headless over WebDriver BiDi: a public HTTPS page
// of the web application is held back by Local Network Access until the user answers a prompt.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  clientStatus,
  launchFirefox,
  openFirefoxSite,
  printedJobs,
  setUp,
  siteOrigin,
  startClientPrint,
} from "./harness.mjs";

const job = Array.from({ length: 256 }, (_, i) => i);

describe("a public HTTPS page of the web application, in firefox-esr", () => {
  let rig, agent, tap, printer;
  before(async () => {
    rig = await setUp({ site: true, origins: siteOrigin, tap: true });
    ({ agent, tap, printer } = rig);
  });
  after(() => rig?.close());

  test("by default a print waits on the browser's prompt and nothing reaches the agent", async () => {
    const browser = await launchFirefox();
    try {
      const page = await openFirefoxSite(browser);
      const bytesBefore = printer.received().length;
      const printedBefore = printedJobs(agent);
      const status = await clientStatus(page, tap.base);
      assert.equal(status.state, "permission-prompt");

      // The prompt would stand for minutes; a print that has neither finished nor sent a byte to
      // the agent after a few seconds is one that the browser holds back.
      const outcome = await startClientPrint(page, tap.base, job);
      await new Promise((r) => setTimeout(r, 3000));
      assert.equal(await outcome(), "pending");
      assert.equal(tap.received(), 0, "no request reached the agent");
      assert.equal(printer.received().length, bytesBefore, "nothing may arrive");
      assert.equal(printedJobs(agent), printedBefore);
    } finally {
      await browser.close();
    }
  });
});
