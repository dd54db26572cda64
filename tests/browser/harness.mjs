// What the browser tests share: the agent under test on a free port, FIFO printers under
// /dev/usb that record what reaches them, small pages served from other loopback origins, and
// Debian's chromium. Everything here expects run.sh's private mount namespace, where /dev is a
// throw-away tmpfs.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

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
// succeeds at once; whatever arrives is appended to a file.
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
    async remove() {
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

// Debian's chromium, headless, with a fresh profile and nothing that would reach the network.
export async function launchBrowser() {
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
    ],
  });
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
