// The status page in a real browser, served by the real agent, with a FIFO standing in for the
// printer device.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  expectedTestTicket,
  setUp,
  watchPage,
} from "./harness.mjs";

const noPrinterText = "no printers detected yet. If this is Windows, set up the queue below.";

// Opens the status page and waits until its first refresh has filled in the version line.
async function openStatusPage(browser, agent, viewport = { width: 1280, height: 800 }) {
  const page = await browser.newPage({ viewport });
  const watch = await watchPage(page);
  const response = await page.goto(agent.base + "/");
  await page.locator("#meta").filter({ hasText: "agent v" }).waitFor();
  return { page, watch, response };
}

function messageLine(page) {
  return page.locator("#log");
}

describe("status page with a printer", () => {
  let rig, agent, browser, printer;
  before(async () => {
    rig = await setUp({ chromium: {} });
    ({ agent, browser, printer } = rig);
  });
  after(() => rig?.close());

  test("loads cleanly and shows the agent and its printer", async () => {
    const { page, watch, response } = await openStatusPage(browser, agent);
    assert.equal(response.status(), 200);
    const headers = response.headers();
    assert.equal(headers["content-type"], "text/html; charset=utf-8");
    assert.match(headers["content-security-policy"], /^default-src 'none'; script-src 'self';/);

    assert.equal(await page.title(), "Quelvaro Print Agent");
    assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), "Quelvaro Print Agent");
    assert.equal(await page.locator("#meta").textContent(),
      "agent v0.8.0 on linux, listening on 127.0.0.1");
    await page.waitForFunction(() => document.querySelector("#log").textContent !== "ready");
    assert.equal(await messageLine(page).textContent(), "found 1 printer(s)");
    const select = page.getByRole("combobox", { name: "Printer" });
    assert.deepEqual(await select.locator("option").allTextContents(), ["/dev/usb/lp0"]);
    assert.equal(await select.inputValue(), "/dev/usb/lp0");
    // A FIFO has no model to label it by and no status to read.
    await page.locator("#printer-status").filter({ hasText: "status: not known" }).waitFor();
    assert.deepEqual(await select.locator("option").allTextContents(), ["/dev/usb/lp0"]);

    // This edition has no set-up script: the agent answers 404 and the card stays hidden.
    await page.waitForLoadState("networkidle");
    assert.equal(await page.locator("#setup").isHidden(), true);
    assert.equal(await page.locator("#script").textContent(), "loading...");

    // The only complaints allowed are the browser's notes about the two 404s that the agent
    // gives by design: the set-up script and the icon that the browser asks for by itself.
    const expected404 = (p) =>
      (p.url.endsWith("/setup-script") || p.url.endsWith("/favicon.ico")) &&
      p.text === "Failed to load resource: the server responded with a status of 404 (Not Found)";
    const unexpected = watch.problems.filter((p) => !expected404(p));
    assert.deepEqual(unexpected, []);
    assert.deepEqual(await watch.cspViolations(), []);
    await page.close();
  });

  test("Test Print puts the 191-byte ticket on the device and says so", async () => {
    const { page } = await openStatusPage(browser, agent);
    const before = printer.received().length;
    const request = page.waitForRequest((r) => r.url().endsWith("/test"));
    await page.getByRole("button", { name: "Test Print" }).click();
    const sent = await request;
    assert.equal(sent.method(), "POST");
    assert.equal(sent.headers()["x-quelvaro-print"], "1");
    assert.equal(sent.headers()["content-type"], "application/json");
    assert.deepEqual(JSON.parse(sent.postData()), { printer: "/dev/usb/lp0" });

    await page.locator("#log")
      .filter({ hasText: "test ticket sent. The printer should have produced a slip and cut it." })
      .waitFor();
    const bytes = (await printer.waitForBytes(before + 191)).subarray(before);
    assert.equal(bytes.length, 191);
    assert.deepEqual(bytes, expectedTestTicket());
    await page.close();
  });

  test("opened as localhost, Test Print and Check Printer work as from 127.0.0.1", async () => {
    const page = await browser.newPage();
    await page.goto(agent.base.replace("127.0.0.1", "localhost") + "/");
    await page.locator("#meta").filter({ hasText: "agent v" }).waitFor();
    const before = printer.received().length;
    const test = page.waitForResponse((r) => r.url().endsWith("/test"));
    await page.getByRole("button", { name: "Test Print" }).click();
    assert.equal((await test).status(), 200);
    const bytes = (await printer.waitForBytes(before + 191)).subarray(before);
    assert.deepEqual(bytes, expectedTestTicket());
    const setup = page.waitForResponse((r) => r.url().endsWith("/setup"));
    await page.getByRole("button", { name: "Check Printer" }).click();
    assert.equal((await setup).status(), 200);
    await page.close();
  });

  test("Check Printer shows the ready message and fetches the list again", async () => {
    const { page } = await openStatusPage(browser, agent);
    await page.waitForLoadState("networkidle");
    const requests = [];
    page.on("request", (r) => requests.push(new URL(r.url()).pathname));
    const setupDone = page.waitForResponse((r) => r.url().endsWith("/setup"));
    const before = printer.received().length;
    await page.getByRole("button", { name: "Check Printer" }).click();
    const setup = await setupDone;
    assert.equal(setup.status(), 200);
    assert.equal(setup.request().headers()["x-quelvaro-print"], "1");
    await page.waitForFunction(() => document.querySelector("#log").textContent !== "checking...");
    await page.waitForLoadState("networkidle");
    assert.deepEqual(requests, ["/setup", "/health", "/printer-details"]);
    await page.waitForLoadState("networkidle");
    assert.equal(await messageLine(page).textContent(),
      "ready: /dev/usb/lp0 is present and writable, nothing to set up");
    assert.deepEqual(await page.locator("#printer option").allTextContents(), ["/dev/usb/lp0"]);
    assert.equal(printer.received().length, before, "the check must print nothing");
    await page.close();
  });

  test("Refresh fetches the list again", async () => {
    const { page } = await openStatusPage(browser, agent);
    await page.waitForLoadState("networkidle");
    await page.evaluate(() => { document.querySelector("#log").textContent = "-"; });
    const health = page.waitForRequest((r) => r.url().endsWith("/health") && r.method() === "GET");
    await page.getByRole("button", { name: "Refresh" }).click();
    await health;
    await page.locator("#log").filter({ hasText: "found 1 printer(s)" }).waitFor();
    assert.equal(await page.locator("#printer option").count(), 1);
    await page.close();
  });

  test("a call the agent refuses in plain text shows the bare status number", async () => {
    const { page } = await openStatusPage(browser, agent);
    await page.waitForLoadState("networkidle");
    const before = printer.received().length;

    // Without its header the agent refuses the job with a plain-text 403.
    await page.route("**/test", (route) => {
      const headers = { ...route.request().headers() };
      delete headers["x-quelvaro-print"];
      route.continue({ headers });
    });
    const refused = page.waitForResponse((r) => r.url().endsWith("/test"));
    await page.getByRole("button", { name: "Test Print" }).click();
    const reply = await refused;
    assert.equal(reply.status(), 403);
    assert.equal(await reply.text(), "missing X-Quelvaro-Print header\n");
    await page.locator("#log").filter({ hasText: /^test failed: 403$/ }).waitFor();

    // Sent as a GET the check is refused with the plain-text 405.
    await page.route("**/setup", (route) => route.continue({ method: "GET" }));
    const notAllowed = page.waitForResponse((r) => r.url().endsWith("/setup"));
    await page.getByRole("button", { name: "Check Printer" }).click();
    assert.equal((await notAllowed).status(), 405);
    await page.locator("#log").filter({ hasText: /^405$/ }).waitFor();

    await new Promise((r) => setTimeout(r, 300));
    assert.equal(printer.received().length, before, "a refused call must print nothing");
    await page.close();
  });

  test("reads well on a narrow screen and at 1280x800, with visible focus", async () => {
    for (const viewport of [{ width: 360, height: 740 }, { width: 1280, height: 800 }]) {
      const { page } = await openStatusPage(browser, agent, viewport);
      const layout = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        return {
          scrollWidth: document.documentElement.scrollWidth,
          clientWidth: document.documentElement.clientWidth,
          controls: [...document.querySelectorAll("button, select")]
            .filter((el) => el.offsetParent !== null)
            .map((el) => ({ id: el.id, left: box(el).left, right: box(el).right })),
        };
      });
      const where = `at ${viewport.width}px`;
      assert.ok(layout.scrollWidth <= layout.clientWidth, `no sideways scrolling ${where}`);
      assert.equal(layout.controls.length, 4, where);
      for (const c of layout.controls) {
        assert.ok(c.left >= 0 && c.right <= layout.clientWidth, `#${c.id} fits ${where}`);
      }

      // Keyboard focus moves through the controls in order and is drawn.
      const order = [];
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press("Tab");
        order.push(await page.evaluate(() => {
          const el = document.activeElement;
          const style = getComputedStyle(el);
          return { id: el.id, outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
        }));
      }
      assert.deepEqual(order.map((o) => o.id), ["printer", "refresh", "test", "check"], where);
      for (const o of order) {
        assert.ok(o.outline !== "none" && o.width >= 2, `#${o.id} shows focus ${where}`);
      }
      await page.close();
    }
  });
});

describe("status page without a printer device", () => {
  let rig, agent, browser;
  before(async () => {
    rig = await setUp({ printer: null, chromium: {} });
    ({ agent, browser } = rig);
  });
  after(() => rig?.close());

  test("says no printer is detected and reports both actions' failures", async () => {
    const { page } = await openStatusPage(browser, agent);
    await page.locator("#log").filter({ hasText: noPrinterText }).waitFor();
    assert.equal(await page.locator("#printer option").count(), 0);

    const request = page.waitForRequest((r) => r.url().endsWith("/test"));
    await page.getByRole("button", { name: "Test Print" }).click();
    assert.deepEqual(JSON.parse((await request).postData()), { printer: "" });
    await page.locator("#log").filter({
      hasText: "test failed: no printer device found under /dev/usb. " +
        "Is the printer plugged in and powered on?",
    }).waitFor();

    await page.getByRole("button", { name: "Check Printer" }).click();
    await page.locator("#log").filter({
      hasText: /^no \/dev\/usb\/lp\* device present\. Plug in and power on the printer, then check that the usblp module is loaded \(lsmod \| grep usblp\)$/,
    }).waitFor();
    await page.close();
  });

  test("says the agent is unreachable once it has gone", async () => {
    const { page } = await openStatusPage(browser, agent);
    await page.waitForLoadState("networkidle");
    await agent.stop();
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.locator("#log").filter({ hasText: /^agent unreachable: \S/ }).waitFor();
    // The rest of the page stays as it was.
    assert.equal(await page.locator("#meta").textContent(),
      "agent v0.8.0 on linux, listening on 127.0.0.1");
    await page.close();
  });
});

describe("status page with a device name that looks like markup", () => {
  const name = "lp<img src=x onerror=window.injected=1>";
  let rig, agent, browser, printer;
  before(async () => {
    rig = await setUp({ printer: name, chromium: {} });
    ({ agent, browser, printer } = rig);
  });
  after(() => rig?.close());

  test("shows names and messages as text, never as markup", async () => {
    const { page } = await openStatusPage(browser, agent);
    const device = "/dev/usb/" + name;
    assert.deepEqual(await page.locator("#printer option").allTextContents(), [device]);
    // The agent refuses the name (it is not lp and digits) and quotes it back in its message.
    await page.getByRole("button", { name: "Test Print" }).click();
    await page.locator("#log").filter({ hasText: "test failed: printer " }).waitFor();
    assert.equal(await page.locator("#log").textContent(),
      `test failed: printer "${device}" is not a USB printer on this computer. ` +
      "Only /dev/usb/lp* devices can be printed to.");
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await page.close();
  });
});
