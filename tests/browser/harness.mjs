// What the browser tests share: the agent under test on a free port, FIFO printers under
// /dev/usb that record what reaches them, small pages served from other loopback origins, a
// simulated public HTTPS site, and Debian's chromium and firefox-esr. Everything here expects
// run.sh's private namespaces, where /dev and /etc are throw-away and loopback is the test's own.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

// The client module that the web application imports, as the tests serve it to their pages.
export const clientModulePath = fileURLToPath(new URL("../../client/quelvaro-print.js", import.meta.url));

export const agentPath = process.env.QPA_AGENT;
if (!agentPath) throw new Error("QPA_AGENT must name the agent executable (run the tests through run.sh)");

// The 191-byte ESC/POS ticket that Test Print must put on the device, byte for byte.
export function expectedTestTicket() {
  return Buffer.concat([
    Buffer.from([0x1b, 0x40, 0x1b, 0x61, 0x01, 0x1b, 0x21, 0x30]),
    Buffer.from("Quelvaro\n"),
    Buffer.from([0x1b, 0x21, 0x00]),
    Buffer.from("Print Agent Test\nagent v0.8.0 / linux\n"),
    Buffer.from([0x1b, 0x61, 0x00]),
    Buffer.from("-".repeat(48) + "\n"),
    Buffer.from("If you can read this, raw printing\nworks end to end. No drivers involved.\n"),
    Buffer.from([0x0a, 0x0a, 0x0a, 0x0a, 0x1d, 0x56, 0x00]),
  ]);
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function waitUntil(what, timeoutMs, check) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

function getStatus(url) {
  return new Promise((resolve) => {
    const req = http.get(url, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", () => resolve(0));
    req.setTimeout(1000, () => req.destroy());
  });
}

// A printer as the agent sees one: a FIFO at /dev/usb/lpN. A reader holds the FIFO open for
// reading and writing, so it never sees end-of-file between jobs and every open by the agent
// succeeds at once; whatever arrives is appended to a file. hold() stops the reader, as a printer
// that takes no more data: a job larger than the FIFO's buffer (64 KiB) then stays in its write
// until release().
export async function addFifoPrinter(name = "lp0") {
  fs.mkdirSync("/dev/usb", { recursive: true });
  const device = path.join("/dev/usb", name);
  const record = path.join(tempDir("qpa-printer-"), name + ".bin");
  fs.writeFileSync(record, "");
  await run("mkfifo", ["-m", "0660", device]);
  const reader = spawn("bash", ["-c", 'exec cat <>"$1" >>"$2"', "reader", device, record], {
    stdio: "ignore",
  });
  return {
    device,
    received: () => fs.readFileSync(record),
    async waitForBytes(count, timeoutMs = 10000) {
      await waitUntil(`${count} bytes on ${device}`, timeoutMs, () => fs.statSync(record).size >= count);
      return fs.readFileSync(record);
    },
    hold: () => reader.kill("SIGSTOP"),
    release: () => reader.kill("SIGCONT"),
    async remove() {
      reader.kill("SIGCONT");
      reader.kill();
      fs.rmSync(device, { force: true });
    },
  };
}

export function removeAllPrinters() {
  fs.rmSync("/dev/usb", { recursive: true, force: true });
}

function run(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: "inherit" });
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${command} exited ${code}`))));
  });
}

// Runs the agent executable once with `args` (a command such as -browser-policy) and resolves to
// its exit code and output.
export function runAgentCommand(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(agentPath, args, { stdio: ["ignore", "pipe", "pipe"] });
    const output = [];
    child.stdout.on("data", (d) => output.push(d));
    child.stderr.on("data", (d) => output.push(d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, output: Buffer.concat(output).toString() }));
  });
}

// Starts the real agent on a free port and waits until its /health answers.
export async function startAgent({ origins = "" } = {}) {
  const port = await freePort();
  const logdir = tempDir("qpa-log-");
  const output = [];
  const child = spawn(agentPath, ["-port", String(port), "-logdir", logdir, "-origin", origins], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.on("data", (d) => output.push(d));
  child.stderr.on("data", (d) => output.push(d));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitUntil(`the agent on ${base}`, 15000, async () => {
      if (child.exitCode !== null) throw new Error(`agent exited with ${child.exitCode}`);
      return (await getStatus(base + "/health")) === 200;
    });
  } catch (err) {
    child.kill();
    throw new Error(`${err.message}\nagent output:\n${Buffer.concat(output)}`);
  }
  return {
    port,
    base,
    output: () => Buffer.concat(output).toString(),
    async stop() {
      if (child.exitCode === null) child.kill();
      await exited;
    },
  };
}

// A TCP relay on a free port in front of the agent at `port`, counting the bytes that callers send
// through it (what a browser let through to the agent, whether or not the agent logs it) and
// listing their requests as "METHOD /path".
export async function tapAgent(port) {
  let received = 0;
  let text = "";
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(port, "127.0.0.1");
    sockets.add(client).add(upstream);
    client.on("data", (d) => {
      received += d.length;
      text += d.toString("latin1");
    });
    client.pipe(upstream).pipe(client);
    const drop = () => { client.destroy(); upstream.destroy(); sockets.delete(client); sockets.delete(upstream); };
    client.on("error", drop).on("close", drop);
    upstream.on("error", drop).on("close", drop);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    received: () => received,
    // Request lines are found in the stream; the bodies that pass (JSON with base64) cannot hold one.
    requests: () => [...text.matchAll(/([A-Z]+) (\S+) HTTP\/1\.1\r\n/g)].map((m) => `${m[1]} ${m[2]}`),
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The client module's status check, run in a page of serveSite against the agent at `agentUrl`
// (a playwright or a puppeteer page).
export function clientStatus(page, agentUrl) {
  return page.evaluate((url) => window.qpa.createClient({ agentUrl: url }).status(), agentUrl);
}

// The client module's print call of `bytes` to /dev/usb/lp0, run in a page of serveSite:
// "printed", or the error's name, code and message.
export function clientPrint(page, agentUrl, bytes) {
  return page.evaluate(async ([url, data]) => {
    try {
      await window.qpa.createClient({ agentUrl: url }).print(new Uint8Array(data), { printer: "/dev/usb/lp0" });
      return "printed";
    } catch (err) {
      return { name: err.name, code: err.code, message: err.message };
    }
  }, [agentUrl, bytes]);
}

// Starts the client module's print call in a page of serveSite without waiting for it; the
// returned function tells whether it is still "pending", "printed", or "failed: " and the code.
export async function startClientPrint(page, agentUrl, bytes) {
  await page.evaluate(([url, data]) => {
    window.pending = "pending";
    window.qpa.createClient({ agentUrl: url }).print(new Uint8Array(data), { printer: "/dev/usb/lp0" })
      .then(() => { window.pending = "printed"; }, (err) => { window.pending = "failed: " + err.code; });
  }, [agentUrl, bytes]);
  return () => page.evaluate(() => window.pending);
}

// How many jobs the agent has logged as printed.
export function printedJobs(agent) {
  return agent.output().match(/printed \d+ bytes/g)?.length ?? 0;
}

// Serves one fixed HTML page at "/" on a free loopback port, as a page of another origin.
export async function servePage(html) {
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The simulated public site of the web application: its origin, and what makes chromium treat it
// as that. The name resolves to 127.0.0.1 (by these rules in chromium, by run.sh's /etc/hosts line
// in firefox), the certificate is a self-signed one made for the test run, and the address-space
// override makes the page public, as a page from the internet is, although it is served from
// loopback. The port must be named in the override, hence a fixed one.
export const sitePort = 8743;
export const siteOrigin = `https://hmis.example.test:${sitePort}`;
export const otherSiteOrigin = `https://other.example.test:${sitePort}`;
export const publicSiteArgs = [
  "--host-resolver-rules=MAP hmis.example.test 127.0.0.1, MAP other.example.test 127.0.0.1",
  "--ignore-certificate-errors",
  `--ip-address-space-overrides=127.0.0.1:${sitePort}=public`,
];

// Serves, over HTTPS on 127.0.0.1:8743 with a certificate made now for hmis.example.test and
// other.example.test, the client module at /quelvaro-print.js and at every other path a page that
// imports it as window.qpa.
export async function serveSite() {
  const dir = tempDir("qpa-site-");
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-days", "2", "-subj", "/CN=hmis.example.test",
    "-addext", "subjectAltName=DNS:hmis.example.test,DNS:other.example.test",
    "-keyout", key, "-out", cert], { stdio: ["ignore", "ignore", "pipe"] });
  const page = `<!doctype html>
<meta charset="utf-8">
<title>web application</title>
<script type="module">
import * as qpa from "/quelvaro-print.js";
window.qpa = qpa;
</script>`;
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    if (req.url === "/quelvaro-print.js") {
      res.setHeader("Content-Type", "text/javascript; charset=utf-8");
      res.end(fs.readFileSync(clientModulePath));
      return;
    }
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(page);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(sitePort, "127.0.0.1", resolve);
  });
  return { close: () => new Promise((resolve) => server.close(resolve)) };
}

// What most tests set up before they start, each piece made in this order and closed in reverse
// by close(): /dev/usb emptied with the FIFO printer `printer` in it (none when null), the
// simulated public site when `site`, the agent allowing `origins`, a tapAgent relay in front of it
// when `tap`, and chromium when `chromium` gives launchBrowser's options. When one piece fails,
// those made before it are closed again. The pieces are the result's printer, site, agent, tap
// and browser.
export async function setUp({ printer = "lp0", site = false, origins = "", tap = false, chromium } = {}) {
  const made = {};
  const undo = [];
  // A printer that a test holds is let go first, so that no job is left in its write.
  made.close = async () => {
    made.printer?.release();
    while (undo.length) await undo.pop()();
  };
  try {
    removeAllPrinters();
    if (printer) {
      made.printer = await addFifoPrinter(printer);
      undo.push(() => made.printer.remove());
    }
    if (site) {
      made.site = await serveSite();
      undo.push(() => made.site.close());
    }
    made.agent = await startAgent({ origins });
    undo.push(() => made.agent.stop());
    if (tap) {
      made.tap = await tapAgent(made.agent.port);
      undo.push(() => made.tap.close());
    }
    if (chromium) {
      made.browser = await launchBrowser(chromium);
      undo.push(() => made.browser.close());
    }
  } catch (err) {
    await made.close();
    throw err;
  }
  return made;
}

// Debian's chromium, headless, with a fresh profile and nothing that would reach the network;
// `args` adds to its command line.
export async function launchBrowser({ args = [] } = {}) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...args,
    ],
  });
}

// Sets the "loopback-network" permission of `origin` in the browser context of `page` to
// `setting` ("granted", "denied" or "prompt"), over the DevTools protocol, which knows the
// permission by its current name. The setting lasts while the protocol session that made it stays
// open, so the session stays open with the context.
export async function setLoopbackPermission(page, origin, setting) {
  const session = await page.context().newCDPSession(page);
  const { targetInfo } = await session.send("Target.getTargetInfo");
  await session.detach();
  const browserSession = await page.context().browser().newBrowserCDPSession();
  await browserSession.send("Browser.setPermission", {
    browserContextId: targetInfo.browserContextId,
    origin,
    permission: { name: "loopback-network" },
    setting,
  });
  page.context().once("close", () => browserSession.detach().catch(() => {}));
}

// What chromium's console says when Local Network Access blocks a request to loopback.
export const lnaDeniedText = "Permission was denied for this request to access the `loopback` address space.";

// Opens the site's page in a new browser context of its own (permissions belong to a context),
// after setting the loopback permission of the page's origin when `permission` is given.
export async function openSite(browser, { origin = siteOrigin, permission } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (msg) => { if (msg.type() === "error") consoleErrors.push(msg.text()); });
  if (permission) await setLoopbackPermission(page, origin, permission);
  await page.goto(origin + "/");
  await page.waitForFunction(() => window.qpa !== undefined);
  return { page, consoleErrors, close: () => context.close() };
}

export const firefoxPath = "/usr/lib/firefox-esr/firefox-esr";

// Debian's firefox-esr, headless, driven over WebDriver BiDi, with a fresh profile, where the
// simulated public site is public (firefox's own override of a page's address space) and its
// certificate is accepted.
export async function launchFirefox() {
  return puppeteer.launch({
    browser: "firefox",
    executablePath: firefoxPath,
    headless: true,
    acceptInsecureCerts: true,
    extraPrefsFirefox: { "network.lna.address_space.public.override": `127.0.0.1:${sitePort}` },
  });
}

// Opens the simulated public site's page in firefox and waits for the client module.
export async function openFirefoxSite(browser, origin = siteOrigin) {
  const page = await browser.newPage();
  await page.goto(origin + "/");
  await page.waitForFunction(() => window.qpa !== undefined);
  return page;
}

// Collects what a page reports as going wrong: console errors, uncaught exceptions and
// Content-Security-Policy violations (seen by a listener installed before any page script runs).
export async function watchPage(page) {
  const problems = [];
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} blocked ${e.blockedURI}`);
    });
  });
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push({ text: msg.text(), url: msg.location().url });
  });
  page.on("pageerror", (err) => problems.push({ text: "uncaught: " + err.message, url: "" }));
  return {
    problems,
    cspViolations: () => page.evaluate(() => window.__cspViolations),
  };
}
