"use strict";
// The status page's behaviour: it asks the agent it was served from for its state and sends the
// test ticket and the device check. Every text it shows goes in as plain text, never as markup.

function byId(id) {
  return document.getElementById(id);
}

function say(text) {
  byId("log").textContent = text;
}

function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

// Reads /health and shows the version line and the printer list. With keepMessage the message
// line is left alone unless the agent cannot be reached, so a message just shown stays readable.
async function refresh(keepMessage) {
  try {
    const res = await fetch("/health");
    const health = await res.json();
    byId("meta").textContent =
      "agent v" + health.version + " on " + health.platform + ", listening on 127.0.0.1";
    const printers = Array.isArray(health.printers) ? health.printers : [];
    const select = byId("printer");
    select.replaceChildren();
    for (const name of printers) {
      const option = document.createElement("option");
      option.value = name;
      option.textContent = name;
      select.append(option);
    }
    showStatus();
    if (keepMessage !== true) {
      say(
        printers.length === 0
          ? "no printers detected yet. If this is Windows, set up the queue below."
          : "found " + printers.length + " printer(s)"
      );
    }
  } catch (err) {
    say("agent unreachable: " + errorText(err));
    return;
  }
  await loadDetails();
}

// What the printer's status means to the person at the desk.
const statusTexts = {
  ready: "ready",
  "paper-out": "out of paper: load paper",
  offline: "off-line: switch it on and on-line, close its cover",
  error: "reports an error: look at the printer",
  unknown: "not known",
};

// The status of each printer by name, from the last /printer-details reply.
let printerStatus = new Map();

function showStatus() {
  const name = byId("printer").value;
  const status = printerStatus.get(name);
  byId("printer-status").textContent =
    status === undefined ? "" : "status: " + (statusTexts[status] ?? status);
}

// Labels each listed printer by its model ("EPSON TM-T20III — /dev/usb/lp0") and shows the chosen
// printer's status. The list itself comes from /health; without details it stays as it is.
async function loadDetails() {
  let details;
  try {
    const res = await fetch("/printer-details");
    if (!res.ok) return;
    details = await res.json();
  } catch {
    return;
  }
  const printers = Array.isArray(details?.printers) ? details.printers : [];
  printerStatus = new Map(printers.map((p) => [String(p.name), String(p.status)]));
  const labels = new Map(printers.map((p) => [String(p.name), String(p.label ?? p.name)]));
  for (const option of byId("printer").options) {
    option.textContent = labels.get(option.value) ?? option.value;
  }
  showStatus();
}

// Posts a JSON object to the agent and gives back its JSON reply; a reply outside the 200 range
// fails with the reply's "error" text or, when it has none (a plain-text refusal), the bare status.
async function post(path, body) {
  const res = await fetch(path, {
    method: "POST",
    headers: { "X-Quelvaro-Print": "1", "Content-Type": "application/json" },
    body: JSON.stringify(body === undefined ? {} : body),
  });
  let reply;
  try {
    reply = await res.json();
  } catch {
    reply = {};
  }
  if (reply === null || typeof reply !== "object") reply = {};
  if (!res.ok) {
    throw new Error(reply.error ? String(reply.error) : String(res.status));
  }
  return reply;
}

async function doTest() {
  say("sending test ticket...");
  try {
    await post("/test", { printer: byId("printer").value });
    say("test ticket sent. The printer should have produced a slip and cut it.");
  } catch (err) {
    say("test failed: " + errorText(err));
  }
}

async function doCheck() {
  say("checking...");
  let reply;
  try {
    reply = await post("/setup", {});
  } catch (err) {
    say(errorText(err));
    return;
  }
  say(String(reply.message ?? ""));
  await refresh(true);
}

// Shows the set-up card only when the agent has a set-up script to offer.
async function loadScript() {
  try {
    const res = await fetch("/setup-script");
    if (!res.ok) return;
    const text = await res.text();
    byId("script").textContent = text;
    byId("setup").hidden = false;
  } catch {
    // No script, no card: the page works without it.
  }
}

async function copyScript() {
  try {
    await navigator.clipboard.writeText(byId("script").textContent);
    say("copied. Paste it into PowerShell running as administrator.");
  } catch {
    say("could not copy automatically. Select the text below and copy it.");
  }
}

byId("refresh").addEventListener("click", () => refresh());
byId("printer").addEventListener("change", () => showStatus());
byId("test").addEventListener("click", () => doTest());
byId("check").addEventListener("click", () => doCheck());
byId("copy").addEventListener("click", () => copyScript());

refresh();
loadScript();
