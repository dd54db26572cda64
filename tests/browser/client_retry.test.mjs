// The client module's retries in chromium, from the public HTTPS page with the permission granted:
// every print carries an Idempotency-Key of its own, and a print whose connection is cut or whose
// reply never comes is sent again with the same key, so exactly one copy reaches the device. A
// relay between the page and the agent reads the requests and cuts or silences them; the FIFO
// printer's reader is stopped so that the job is still being written when that happens.
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import {
  openSite,
  publicSiteArgs,
  setUp,
  siteOrigin,
} from "./harness.mjs";

// Larger than the FIFO's 64 KiB buffer, so that a held printer keeps the job in its write; every
// byte value occurs, so a copy that arrives changed is noticed.
const job = Array.from({ length: 200003 }, (_, i) => (i * 7919 + (i >> 8)) & 0xff);

// A TCP relay in front of the agent at `port` that reads the requests passing through it.
// `fate(n, requests)` says what becomes of the n-th POST /print (from 0), given the request lines
// seen before it: "pass" relays it and its reply, "hold" relays it but never its reply (the page
// hears nothing until the test cuts it), "cut" relays it and then drops the connection at once.
async function jobRelay(port, fate = () => "pass") {
  const requests = [];
  const prints = [];
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(port, "127.0.0.1");
    sockets.add(client).add(upstream);
    let held = false;
    let unread = Buffer.alloc(0);
    const cut = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on("data", (data) => {
      upstream.write(data);
      unread = Buffer.concat([unread, data]);
      for (;;) {
        const end = unread.indexOf("\r\n\r\n");
        if (end < 0) return;
        const head = unread.subarray(0, end).toString("latin1");
        const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
        if (unread.length < end + 4 + length) return;
        unread = unread.subarray(end + 4 + length);
        const [method, target] = head.split(" ");
        if (method === "POST" && target === "/print") {
          const key = /\r\nidempotency-key: *([^\r]*)/i.exec(head)?.[1] ?? null;
          const what = fate(prints.length, [...requests]);
          prints.push({ key, cut });
          if (what === "hold") held = true;
          if (what === "cut") cut();
        }
        requests.push(`${method} ${target}`);
      }
    });
    upstream.on("data", (data) => {
      if (!held) client.write(data);
    });
    const drop = () => {
      cut();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    client.on("error", drop).on("close", drop);
    upstream.on("error", drop).on("close", drop);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    // The request lines seen, as "METHOD /path", and each POST /print's Idempotency-Key as sent.
    requests: () => [...requests],
    prints,
    async waitFor(check) {
      for (let i = 0; !check(); i++) {
        if (i > 400) throw new Error(`waited 20 s in vain; requests seen: ${requests}`);
        await sleep(50);
      }
    },
    async waitForPrints(count) {
      await this.waitFor(() => prints.length >= count);
      return prints[count - 1];
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// What the agent says became of the job of `key` (the header's value as the page sent it).
function jobState(agent, key) {
  return new Promise((resolve, reject) => {
    const req = http.request(agent.base + "/job", {
      method: "POST",
      headers: { Origin: siteOrigin, "X-Quelvaro-Print": "1", "Idempotency-Key": key },
    });
    req.on("response", (res) => {
      let body = "";
      res.on("data", (d) => (body += d)).on("end", () => resolve(JSON.parse(body).state));
    });
    req.on("error", reject);
    req.end();
  });
}

async function waitForState(agent, key, state) {
  for (let i = 0; (await jobState(agent, key)) !== state; i++) {
    if (i > 200) throw new Error(`the job of ${key} never became ${state}`);
    await sleep(50);
  }
}

// Starts the client module's print of `bytes` to /dev/usb/lp0 with `options` for createClient
// and `key` (when given) as the page's own key. The returned function tells what became of it:
// "pending", "printed", or the error's code and message.
async function startPrint(page, agentUrl, bytes, { options = {}, key } = {}) {
  const id = await page.evaluate(([url, data, opts, ownKey]) => {
    window.prints ??= [];
    const id = window.prints.push("pending") - 1;
    const client = window.qpa.createClient({ agentUrl: url, ...opts });
    const own = ownKey === null ? {} : { idempotencyKey: ownKey };
    client.print(new Uint8Array(data), { printer: "/dev/usb/lp0", ...own }).then(
      () => { window.prints[id] = "printed"; },
      (err) => { window.prints[id] = { code: err.code, message: err.message }; });
    return id;
  }, [agentUrl, bytes, options, key ?? null]);
  return () => page.evaluate((i) => window.prints[i], id);
}

// What became of a print started with startPrint, once it has ended.
async function outcome(result, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const r = await result();
    if (r !== "pending") return r;
    if (Date.now() > deadline) throw new Error("the print never ended");
    await sleep(50);
  }
}

describe("the client module's retries, from a public HTTPS page in chromium", () => {
  let rig, agent, browser, printer;
  before(async () => {
    rig = await setUp({ site: true, origins: siteOrigin, chromium: { args: publicSiteArgs } });
    ({ agent, browser, printer } = rig);
  });
  after(() => rig?.close());

  // The two ways a try gets no answer: the connection drops, or it stays open and stays silent
  // until the client's own time limit. Chromium itself sends a POST again, at once and with the
  // same headers, when a kept-alive connection drops before the reply; the relay cuts that one
  // too, as a network that stays down for a moment would, so that the client's own retry is seen.
  const lostReplies = [
    { name: "whose connection is cut", cut: true, options: {} },
    { name: "that hears nothing until the client's time limit", cut: false, options: { printTimeoutMs: 3000 } },
  ];
  for (const { name, cut, options } of lostReplies) {
    test(`a print ${name} mid-job is retried with its key and prints once`, async (t) => {
      const fate = (n, seen) => (n === 0 ? "hold" : seen.includes("POST /job") ? "pass" : "cut");
      const relay = await jobRelay(agent.port, fate);
      const { page, close } = await openSite(browser, { permission: "granted" });
      try {
        const bytesBefore = printer.received().length;
        printer.hold();
        const result = await startPrint(page, relay.base, job, { options });
        const first = await relay.waitForPrints(1);
        assert.match(first.key, /^"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"$/);
        // The agent is writing the job, and the page has heard nothing of it.
        await waitForState(agent, first.key, "printing");
        if (cut) first.cut();

        // The client asks what became of its key, then sends the job again with the same key; the
        // agent holds that request until the job it is writing ends.
        await relay.waitFor(() => relay.requests().at(-1) === "POST /print" && relay.requests().includes("POST /job"));
        assert.ok(relay.prints.every((p) => p.key === first.key), "every try has the job's key");
        assert.equal(await result(), "pending", "the retry waits for the job");
        printer.release();
        assert.equal(await outcome(result), "printed");

        const bytes = (await printer.waitForBytes(bytesBefore + job.length)).subarray(bytesBefore);
        await sleep(500);
        assert.equal(printer.received().length, bytesBefore + job.length, "exactly one copy");
        assert.ok(bytes.equals(Buffer.from(job)), "the copy arrives byte for byte");
        const posts = relay.requests().filter((r) => r.startsWith("POST"));
        t.diagnostic(`requests through the relay: ${posts.join(", ")}`);
        assert.deepEqual(posts.slice(-2), ["POST /job", "POST /print"]);
        assert.equal(posts.filter((r) => r === "POST /job").length, 1, "one retry");
        assert.equal(await jobState(agent, first.key), "printed");
      } finally {
        printer.release();
        await close();
        await relay.close();
      }
    });
  }

  test("a print whose every try is cut fails as a network error after its bounded tries", async () => {
    const relay = await jobRelay(agent.port, (n) => (n === 0 ? "hold" : "cut"));
    const { page, close } = await openSite(browser, { permission: "granted" });
    try {
      const bytesBefore = printer.received().length;
      printer.hold();
      const result = await startPrint(page, relay.base, job, { options: { printRetries: 2 } });
      const first = await relay.waitForPrints(1);
      await waitForState(agent, first.key, "printing");
      first.cut();
      const failed = await outcome(result);
      assert.equal(failed.code, "network");
      assert.match(failed.message, /^the request to the print agent failed: .* \(tried 3 times\)$/);
      // Three tries, each of which chromium may have sent twice, all with the job's key.
      assert.equal(relay.requests().filter((r) => r === "POST /job").length, 2);
      assert.ok(relay.prints.length >= 3);
      assert.ok(relay.prints.every((p) => p.key === first.key), "every try has the job's key");

      // The job the agent was writing all along still comes out, once.
      printer.release();
      await printer.waitForBytes(bytesBefore + job.length);
      await sleep(500);
      assert.equal(printer.received().length, bytesBefore + job.length);
    } finally {
      printer.release();
      await close();
      await relay.close();
    }
  });

  test("two prints of the same bytes are two jobs with two keys, and print twice", async () => {
    const relay = await jobRelay(agent.port);
    const { page, close } = await openSite(browser, { permission: "granted" });
    try {
      const bytesBefore = printer.received().length;
      const first = await startPrint(page, relay.base, job);
      const second = await startPrint(page, relay.base, job);
      const bytes = (await printer.waitForBytes(bytesBefore + 2 * job.length, 20000)).subarray(bytesBefore);
      assert.equal(await outcome(first), "printed");
      assert.equal(await outcome(second), "printed");
      assert.ok(bytes.equals(Buffer.from([...job, ...job])), "two whole copies");
      const [a, b] = relay.prints.map((p) => p.key);
      assert.notEqual(a, b);
      assert.equal(relay.prints.length, 2);
    } finally {
      await close();
      await relay.close();
    }
  });

  test("a page's own key kept in sessionStorage survives a reload and prints once", async () => {
    const relay = await jobRelay(agent.port);
    const { page, close } = await openSite(browser, { permission: "granted" });
    try {
      const bytesBefore = printer.received().length;
      const printKept = () => page.evaluate(async ([url, data]) => {
        const key = sessionStorage.getItem("ticket-17") ?? window.qpa.newJobKey();
        sessionStorage.setItem("ticket-17", key);
        await window.qpa.createClient({ agentUrl: url }).print(new Uint8Array(data), { printer: "/dev/usb/lp0", idempotencyKey: key });
        return key;
      }, [relay.base, job]);
      const key = await printKept();
      await page.reload();
      await page.waitForFunction(() => window.qpa !== undefined);
      assert.equal(await printKept(), key, "the reloaded page sends the key it kept");
      await printer.waitForBytes(bytesBefore + job.length);
      await sleep(500);
      assert.equal(printer.received().length, bytesBefore + job.length, "one copy");
      assert.deepEqual(relay.prints.map((p) => p.key), [`"${key}"`, `"${key}"`]);
      assert.match(agent.output(), /print not repeated: key "[^"]+" already printed/);

      // A key the agent could not read is refused in the page, before anything is sent.
      const refused = await page.evaluate(async (url) => {
        try {
          await window.qpa.createClient({ agentUrl: url }).print("x", { idempotencyKey: "ticket\u00e9" });
          return "sent";
        } catch (err) {
          return `${err.name}: ${err.message}`;
        }
      }, relay.base);
      assert.equal(refused, "TypeError: idempotencyKey must be 1 to 255 printable ASCII characters");
      assert.equal(relay.prints.length, 2);
    } finally {
      await close();
      await relay.close();
    }
  });
});
