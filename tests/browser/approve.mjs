// Plays the person at the browser: opens the sign-in page that tablora handed to
// xdg-open, keeps a screenshot, and clicks Approve. Usage: node approve.mjs URL OUTDIR
import { chromium } from 'playwright-core';
import { writeFileSync } from 'node:fs';

const [url, outDir] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // This machine has no network beyond loopback: keep Chromium from reaching out.
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.goto(url);
  const code = (await page.locator('#user-code').textContent()).trim();
  writeFileSync(`${outDir}/shown-code`, code);
  await page.screenshot({ path: `${outDir}/device-page.png` });
  await page.getByRole('button', { name: 'Approve' }).click();
  await page.getByRole('heading', { name: 'Device approved' }).waitFor();
  await page.screenshot({ path: `${outDir}/approved-page.png` });
} finally {
  await browser.close();
}
