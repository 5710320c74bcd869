// Drives the demo page in headless Chromium: types a sentence, presses
// Speak, waits until the audio element has played to its end, and prints
// what the page saw.
// usage: node page_driver.cjs PAGE_URL TEXT   (SABLE_NPM_DIR: node_modules' parent)
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { createRequire } = require("module");

const requireNpm = createRequire(path.resolve(process.env.SABLE_NPM_DIR, "package.json"));
const { chromium } = requireNpm("playwright-core");

async function main() {
  const [url, text] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "sable-page-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.SABLE_CHROMIUM || "/usr/bin/chromium", headless: true, args,
  });
  try {
    const page = browser.pages()[0] || (await browser.newPage());
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    await page.goto(url);
    await page.fill("#text", text);
    await page.click("#speak");
    await page.waitForFunction(() => window.sableRuns.length > 0 && (window.sableRuns[0].ended || window.sableRuns[0].error),
      null, { timeout: 240000 });
    const run = await page.evaluate(() => window.sableRuns[0]);
    run.status = await page.textContent("#status");
    run.mse = await page.evaluate(() => !!(window.MediaSource && MediaSource.isTypeSupported("audio/mpeg")));
    run.console = consoleLines;
    process.stdout.write(JSON.stringify(run));
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
