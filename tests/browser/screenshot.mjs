// Writes a picture of the status page with one printer present: node screenshot.mjs FILE
// (run through run.sh --screenshot, which provides the namespace and the agent).
import { addFifoPrinter, launchBrowser, removeAllPrinters, startAgent } from "./harness.mjs";

const file = process.argv[2];
removeAllPrinters();
const printer = await addFifoPrinter("lp0");
const agent = await startAgent();
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(agent.base + "/");
  await page.locator("#log").filter({ hasText: "found 1 printer(s)" }).waitFor();
  await page.waitForLoadState("networkidle");
  await page.screenshot({ path: file, fullPage: true });
  console.log("wrote " + file);
} finally {
  await browser.close();
  await agent.stop();
  await printer.remove();
}
