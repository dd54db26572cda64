// The web application's side of the print agent: a dependency-free ES module that a page imports
// to learn whether it can print on this workstation, and to print.
//
//   import { createClient, AgentState } from "./quelvaro-print.js";
//   const agent = createClient();                 // http://127.0.0.1:9110 unless told otherwise
//   const { state, health } = await agent.status(); // never makes the browser ask the user
//   await agent.print(bytes, { printer: "/dev/usb/lp0" });
//
// Each print sends an Idempotency-Key of its own. A print that gets no answer (the connection
// dropped, no reply in time) is sent again with the same key, and the agent prints a job at most
// once per key, so a retry never makes a second copy.
//
// A browser that gates pages' requests to this computer (Local Network Access) fails a blocked
// request exactly as it fails a request to an agent that is not running. The permission's state,
// read without asking, is what tells the two apart; a no-cors request, whose answer the page cannot
// read but which succeeds whenever something answers, then tells a running agent from none; and only
// the real request shows whether the agent accepts the page's origin.

export const AgentState = Object.freeze({
  // The agent answers and accepts this page's origin.
  READY: "ready",
  // The browser blocks this page from reaching the agent (the user or a policy said no).
  PERMISSION_DENIED: "permission-denied",
  // The browser will ask the user at the page's first request to the agent.
  PERMISSION_PROMPT: "permission-prompt",
  // Nothing answers on the agent's address.
  AGENT_NOT_RUNNING: "agent-not-running",
  // The agent answers but does not accept this page's origin (its -origin list).
  ORIGIN_NOT_ALLOWED: "origin-not-allowed",
});

// What a failed print carries besides its message: `code` is one of the AgentState values above
// when the agent could not be reached or refused the page, "rejected" when the agent answered with
// an error (then `status` holds the HTTP status and the message is the agent's own text),
// "aborted" when the caller's signal ended the call, and "network" when the request failed although
// the agent then looked ready (for a print: on every try).
export class PrintAgentError extends Error {
  constructor(code, message, { status = 0, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "PrintAgentError";
    this.code = code;
    this.status = status;
  }
}

const DEFAULT_AGENT_URL = "http://127.0.0.1:9110";
const DEFAULT_PROBE_TIMEOUT_MS = 3000;
// A bit longer than the agent takes to cut off a reply that it could not finish (60 s), so that
// a long job's first try normally ends by the agent's doing, and this limit only catches a
// connection that went silent.
const DEFAULT_PRINT_TIMEOUT_MS = 70000;
const DEFAULT_PRINT_RETRIES = 3;
// The pause before the first retry; each further one doubles it (0.5 s, 1 s, 2 s, ...).
const FIRST_RETRY_DELAY_MS = 500;
// What the agent accepts as a key: 1 to 255 printable ASCII characters.
const KEY_PATTERN = /^[\x20-\x7e]{1,255}$/;

const explanations = {
  [AgentState.PERMISSION_DENIED]:
    "the browser blocks this page from reaching the print agent on this computer; " +
    "allow the site's access to apps and services on this device, or ask IT to approve the site",
  [AgentState.PERMISSION_PROMPT]:
    "the browser has not yet been allowed to let this page reach the print agent on this computer",
  [AgentState.AGENT_NOT_RUNNING]: "the print agent is not running on this computer",
  [AgentState.ORIGIN_NOT_ALLOWED]:
    "the print agent does not accept this page's origin; add it to the agent's -origin list",
};

// Creates a client for the agent at `agentUrl`. `probeTimeoutMs` bounds each request of the status
// check, so that a browser that holds a request back cannot stall it. `printTimeoutMs` bounds each
// try of a print, and `printRetries` is how many times a print that got no answer is sent again.
export function createClient({
  agentUrl = DEFAULT_AGENT_URL,
  probeTimeoutMs = DEFAULT_PROBE_TIMEOUT_MS,
  printTimeoutMs = DEFAULT_PRINT_TIMEOUT_MS,
  printRetries = DEFAULT_PRINT_RETRIES,
} = {}) {
  const base = String(agentUrl).replace(/\/+$/, "");

  // Tells the five states apart without making the browser ask the user. Resolves to
  // { state, health, detail }: `health` is the agent's /health answer when the state is READY,
  // `detail` a sentence for people otherwise.
  async function status() {
    const permission = await permissionState();
    if (permission === "prompt" && !pageIsLoopback()) return result(AgentState.PERMISSION_PROMPT);
    return probe(permission);
  }

  // Like status(), but it sends the real request first, so the browser may ask the user (call it
  // from a user's action, such as a "Connect to the printer" button). A browser that lets the page
  // through without asking (a policy, or a page served from the local network) answers READY here
  // while status() still reports PERMISSION_PROMPT.
  async function requestAccess({ signal } = {}) {
    try {
      // No time limit of its own: the browser may hold the request while the user decides.
      const health = await getHealth(fetch(base + "/health", { cache: "no-store", signal }));
      return { state: AgentState.READY, health, detail: "" };
    } catch (err) {
      if (signal?.aborted) {
        throw new PrintAgentError("aborted", "the check was cancelled", { cause: err });
      }
      return status();
    }
  }

  // Prints `data` (a Uint8Array, ArrayBuffer, another typed array or DataView, or a string sent as
  // UTF-8) on `printer` (a device path as the agent's /health lists it; empty for the agent's
  // default). Resolves when the agent reports the job printed; rejects with a PrintAgentError.
  // The browser may ask the user at the first print of a page.
  //
  // The job goes with `idempotencyKey`, a fresh one unless the page passes its own (one that it
  // kept to send the same job again after a reload). A try that gets no answer while the agent
  // still looks ready is retried with the same key after a pause, up to `printRetries` times;
  // before each retry the agent is asked what became of the key, so a job that printed meanwhile
  // is not sent again. A try that gets an answer is never retried: the answer is the job's.
  async function print(data, { printer = "", signal, idempotencyKey } = {}) {
    const key = idempotencyKey === undefined ? newJobKey() : checkedKey(idempotencyKey);
    const body = JSON.stringify({ printer, dataBase64: toBase64(toBytes(data)) });
    const init = { method: "POST", headers: jobHeaders(key), body };
    for (let tries = 1; ; tries++) {
      let response;
      try {
        // While the browser may be asking the user, the request takes as long as the user does.
        const asking = (await permissionState()) === "prompt" && !pageIsLoopback();
        const limit = asking ? Infinity : printTimeoutMs;
        response = await fetchWithin(base + "/print", init, limit, signal);
      } catch (err) {
        const failure = await unreachable(err, signal, tries);
        if (failure.code !== "network" || tries > printRetries) throw failure;
        await pause(FIRST_RETRY_DELAY_MS * 2 ** (tries - 1), signal);
        if ((await jobState(key, signal)) === "printed") return;
        continue;
      }
      if (response.ok) return;
      throw new PrintAgentError("rejected", await refusalText(response), { status: response.status });
    }
  }

  // The headers of one job. The key is sent as a quoted string, the form the agent and the
  // header's draft standard both read.
  function jobHeaders(key) {
    return {
      "Content-Type": "application/json",
      "X-Quelvaro-Print": "1",
      "Idempotency-Key": '"' + key.replace(/[\\"]/g, "\\$&") + '"',
    };
  }

  // What the agent says became of the job of `key` ("unknown", "queued", "printing", "printed",
  // "failed"), or "" when it could not be asked: then the job is simply sent again.
  async function jobState(key, signal) {
    try {
      const init = { method: "POST", headers: jobHeaders(key), cache: "no-store" };
      const response = await fetchWithin(base + "/job", init, probeTimeoutMs, signal);
      if (!response.ok) return "";
      return (await response.json()).state ?? "";
    } catch (err) {
      if (signal?.aborted) {
        throw new PrintAgentError("aborted", "the print was cancelled", { cause: err });
      }
      return "";
    }
  }

  // A request that failed without an answer: the status check says why, as a page cannot see it.
  async function unreachable(err, signal, tries = 1) {
    if (signal?.aborted) {
      return new PrintAgentError("aborted", "the print was cancelled", { cause: err });
    }
    const { state } = await status();
    if (state === AgentState.READY) {
      let message = "the request to the print agent failed: " + err.message;
      if (tries > 1) message += ` (tried ${tries} times)`;
      return new PrintAgentError("network", message, { cause: err });
    }
    return new PrintAgentError(state, explanations[state], { cause: err });
  }

  async function probe(permission) {
    try {
      await timedFetch(base + "/health", { mode: "no-cors", cache: "no-store" });
    } catch {
      // A denied page sees every request fail, whether or not the agent runs.
      const denied = permission === "denied";
      return result(denied ? AgentState.PERMISSION_DENIED : AgentState.AGENT_NOT_RUNNING);
    }
    let health;
    try {
      health = await getHealth(timedFetch(base + "/health", { cache: "no-store" }));
    } catch {
      // Something answered the no-cors request, so the failure is the agent's refusal of the
      // origin, which the browser hides behind the same error as every other failure.
      return result(AgentState.ORIGIN_NOT_ALLOWED);
    }
    return { state: AgentState.READY, health, detail: "" };
  }

  async function getHealth(request) {
    const response = await request;
    if (!response.ok) throw new Error(`/health answered ${response.status}`);
    return response.json();
  }

  function timedFetch(url, init) {
    return fetchWithin(url, init, probeTimeoutMs);
  }

  return { agentUrl: base, status, requestAccess, print };
}

// A key for one job: a random UUID. Where crypto.randomUUID is missing (it exists only in secure
// contexts, and a page on a plain http:// address of the local network is none), the same kind of
// UUID is made from crypto.getRandomValues.
export function newJobKey() {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40; // version 4
  b[8] = (b[8] & 0x3f) | 0x80; // the RFC 4122 variant
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join("-");
}

function checkedKey(key) {
  if (typeof key !== "string" || !KEY_PATTERN.test(key)) {
    throw new TypeError("idempotencyKey must be 1 to 255 printable ASCII characters");
  }
  return key;
}

// fetch() with a time limit (none when Infinity) besides the caller's `signal`. When the limit
// passes, the request is abandoned and the error says so; when `signal` ends it, the error is the
// browser's own.
async function fetchWithin(url, init, limitMs, signal) {
  const controller = new AbortController();
  const cancel = () => controller.abort(signal.reason);
  if (signal?.aborted) cancel();
  signal?.addEventListener("abort", cancel, { once: true });
  let timedOut = false;
  const timer =
    limitMs === Infinity
      ? undefined
      : setTimeout(() => {
          timedOut = true;
          controller.abort();
        }, limitMs);
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } catch (err) {
    if (timedOut && !signal?.aborted) {
      throw new Error(`no reply within ${limitMs / 1000} s`, { cause: err });
    }
    throw err;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", cancel);
  }
}

// Waits `ms`, or rejects with an "aborted" PrintAgentError as soon as `signal` ends the call.
function pause(ms, signal) {
  return new Promise((resolve, reject) => {
    const cancelled = () => {
      clearTimeout(timer);
      reject(new PrintAgentError("aborted", "the print was cancelled", { cause: signal.reason }));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", cancelled);
      resolve();
    }, ms);
    if (signal?.aborted) cancelled();
    else signal?.addEventListener("abort", cancelled, { once: true });
  });
}

function result(state) {
  return { state, health: null, detail: explanations[state] };
}

// The page's permission to reach this computer, read without asking: "granted", "denied",
// "prompt", or null where the browser has no such permission (and so no such gate). Browsers that
// predate the "loopback-network" name know the permission as "local-network-access".
async function permissionState() {
  if (!globalThis.navigator?.permissions?.query) return null;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // Not a permission this browser knows: try the older name.
    }
  }
  return null;
}

// A page served from this computer by a loopback name is never asked about loopback requests,
// although the permission reads "prompt" there.
function pageIsLoopback() {
  const host = globalThis.location?.hostname ?? "";
  return (
    host === "localhost" ||
    host.endsWith(".localhost") ||
    host === "[::1]" ||
    /^127\.\d+\.\d+\.\d+$/.test(host)
  );
}

function toBytes(data) {
  if (typeof data === "string") return new TextEncoder().encode(data);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("print data must be a string, an ArrayBuffer or a typed array");
}

// Standard base64 with padding. The bytes go through String.fromCharCode in slices, since one call
// with a whole job of megabytes would exceed the engine's argument limit.
function toBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// The agent's reason for refusing a job: the "error" text of its JSON answers, or its plain text.
async function refusalText(response) {
  const text = await response.text().catch(() => "");
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed.error === "string") return parsed.error;
  } catch {
    // A plain-text refusal, such as "POST only".
  }
  return text.trim() || `the print agent answered ${response.status}`;
}
