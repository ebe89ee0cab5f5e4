// The queue view as a host shows it: a host built on the official ext-apps host bridge
// (AppBridge, driving a v2 SDK client of the real tablora-mcp against the sandbox, which
// books every entry after 3 s), and the view in a sandboxed frame of a page in Debian's
// Chromium, the bridge's messages relayed between the two. A person previews a join,
// clicks Confirm, sees the entry waiting and then booked, adds it to the calendar, and
// clicks Leave. The view makes no request of its own, and the model never sees the
// person's buttons.
// Usage: node app_view.mjs BIN_DIR SANDBOX_ORIGIN SCRATCH
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { AppBridge, getToolUiResourceUri, isToolVisibilityAppOnly, RESOURCE_MIME_TYPE } from '@modelcontextprotocol/ext-apps/app-bridge';
import { check, report } from './checks.mjs';
import { host } from './host.mjs';

const [binDir, origin, scratch] = process.argv.slice(2);
const bin = `${binDir}/tablora-mcp`;
const env = { ...process.env, TABLORA_API_URL: origin, XDG_STATE_HOME: `${scratch}/state` };
const apps = { extensions: { 'io.modelcontextprotocol/ui': { mimeTypes: [RESOURCE_MIME_TYPE] } } };
execFileSync(`${binDir}/tablora`, ['auth', 'login', '--no-browser'], { env, stdio: 'ignore' });

// A client that shows no views never sees the person's buttons, nor the view.
for (const era of ['legacy', 'modern']) {
  const plain = await host({ bin, sdk: 'v2', era, env, label: `no views (${era})` });
  check(`no views (${era}): no app-only tool, no view linked`, plain.tools.every((t) => !t.name.endsWith('_by_person')
    && !getToolUiResourceUri(t)), plain.tools.map((t) => t.name));
  const resources = (await plain.client.listResources()).resources.map((r) => r.uri);
  check(`no views (${era}): the view is not listed`, !resources.includes('ui://tablora/queue'), resources);
  try {
    await plain.client.callTool({ name: 'queues_leave_by_person', arguments: { queue_entry_ids: [1], confirm: true } });
    check(`no views (${era}): a button of the view is refused`, false);
  } catch (e) {
    check(`no views (${era}): a button of the view is refused`, e.code === -32602, e.message);
  }
  await plain.close();
}

// With --require-person, a client that shows views but cannot ask gets the view's confirm.
{
  const strict = await host({ bin, sdk: 'v2', env, capabilities: apps, args: ['--require-person'], label: 'views, strict' });
  const names = strict.tools.map((t) => t.name);
  check('--require-person, views: the model gets no change tool, the view its buttons',
    !names.includes('queues_join_confirm') && !names.includes('queues_leave') && names.includes('queues_join_confirm_by_person')
    && names.includes('queues_leave_by_person'), names);
  check('--require-person, views: the instructions send the user to the view', /in the view/.test(strict.instructions), strict.instructions);
  await strict.close();
}

// In 2026-07-28 the client declares the extension with each request: the same offer.
{
  const modern = await host({ bin, sdk: 'v2', era: 'modern', env, capabilities: apps, label: 'views (2026-07-28)' });
  const resources = (await modern.client.listResources()).resources.map((r) => r.uri);
  check('views (2026-07-28): the buttons, the links and the view are offered',
    isToolVisibilityAppOnly(modern.tool('queues_leave_by_person') ?? {}) && getToolUiResourceUri(modern.tool('queues_list')) === 'ui://tablora/queue'
    && resources.includes('ui://tablora/queue'), { tools: modern.tools.map((t) => t.name), resources });
  await modern.close();
}

const h = await host({ bin, sdk: 'v2', env, capabilities: apps, args: ['--watch-interval', '0.5'], label: 'views' });
const modelTools = h.tools.filter((t) => !isToolVisibilityAppOnly(t)).map((t) => t.name);
check('the tools the model sees hold no button of the view', modelTools.every((n) => !n.endsWith('_by_person')), modelTools);
check('the buttons are app-only tools', ['queues_join_confirm_by_person', 'queues_leave_by_person'].every(
  (n) => isToolVisibilityAppOnly(h.tool(n) ?? {})), h.tools.filter((t) => t.name.endsWith('_by_person')));
for (const name of ['queues_join_preview', 'queues_list', 'queues_wait'])
  check(`${name} shows its answer in the view`, getToolUiResourceUri(h.tool(name)) === 'ui://tablora/queue', h.tool(name)?._meta);

// The model previews a join; the host reads the view the tool names and shows it.
const args = { venue: 101, dates: '2027-09-01', start: '18:00', end: '20:00', party_size: 3 };
const preview = await h.call('queues_join_preview', args);
check('the preview keeps a text answer for hosts that show no view', JSON.parse(preview.content[0].text).data?.confirmation_token,
  preview.content);
const read = await h.client.readResource({ uri: 'ui://tablora/queue' });
const view = read.contents?.[0];
check('the view is one HTML document of the apps MIME type', view?.mimeType === RESOURCE_MIME_TYPE && /^<!DOCTYPE html>/.test(view.text ?? ''),
  view?.mimeType);
check('the view loads nothing from elsewhere', !/\s(src|href)\s*=\s*["']?(https?:|\/\/)/i.test(view.text) && !/@import|url\(/.test(view.text));

// The page of the host: the view in a sandboxed frame, its messages relayed to the bridge.
const page0 = `<!DOCTYPE html><html><body style="margin:0"><iframe id="view" sandbox="allow-scripts" style="width:700px;height:560px;border:0"></iframe>
<script>
  const frame = document.getElementById('view');
  window.addEventListener('message', (e) => { if (e.source === frame.contentWindow) window.toHost(e.data); });
  window.toView = (m) => frame.contentWindow.postMessage(m, '*');
  window.show = (html) => new Promise((res) => { frame.onload = () => res(true); frame.srcdoc = html; });
</script></body></html>`;
const server = createServer((req, res) => res.end(page0));
await new Promise((res) => server.listen(0, '127.0.0.1', res));
const pageUrl = `http://127.0.0.1:${server.address().port}/`;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 720, height: 580 } });
  const requests = [];
  page.on('request', (r) => { if (r.url() !== pageUrl) requests.push(r.url()); });
  page.on('pageerror', (e) => check('the view throws nothing', false, e.message));
  // The relay: what the view posts goes to the bridge, what the bridge sends to the view.
  const relay = {
    async start() {},
    async send(message) { await page.evaluate((m) => window.toView(m), message); },
    async close() { this.onclose?.(); },
  };
  await page.exposeFunction('toHost', (m) => relay.onmessage?.(m));
  await page.goto(pageUrl);
  const downloads = [];
  const bridge = new AppBridge(h.client, { name: 'tablora-test-host', version: '1.0.0' },
    { serverTools: {}, serverResources: {}, downloadFile: {} });
  bridge.ondownloadfile = async ({ contents }) => { downloads.push(...contents); return {}; };
  const initialized = new Promise((res) => { bridge.oninitialized = res; });
  await bridge.connect(relay);
  await page.evaluate((html) => window.show(html), view.text);
  await initialized;
  await bridge.sendToolInput({ arguments: args });
  await bridge.sendToolResult(preview);
  const frame = page.frameLocator('#view');

  // The person reads the preview and confirms.
  await frame.locator('#preview').waitFor({ state: 'visible' });
  const shown = await frame.locator('#preview').innerText();
  check('the preview shows the restaurant, date, window, party and what the service will do',
    /Harbor Sushi Bar/.test(shown) && /2027-09-01, 18:00 to 20:00, party of 3/.test(shown) && /book a table/.test(shown), shown);
  await page.screenshot({ path: `${scratch}/view-preview.png` });
  await frame.getByRole('button', { name: 'Confirm' }).click();
  await frame.getByText('Waiting for a table').waitFor({ timeout: 15000 });
  check('after Confirm the entry is waiting', true);
  const joined = JSON.parse(execFileSync(`${binDir}/tablora`, ['--json', 'queues', 'list'], { env }).toString())
    .data.queues.data.filter((e) => e.date === '2027-09-01');
  check('the join is the preview the person saw', joined.length === 1 && joined[0].party_size === 3, joined);

  // The service books it; the view hears it.
  await frame.getByText(/Booked: 2027-09-01 at 18:00, party of 3, confirmation TB-/).waitFor({ timeout: 30000 });
  check('the booking shows in the view', true);
  await page.screenshot({ path: `${scratch}/view-booked.png` });
  await frame.getByRole('button', { name: 'Add to calendar' }).click();
  for (let t = 0; t < 100 && downloads.length === 0; ++t) await new Promise((res) => setTimeout(res, 100));
  const event = downloads[0]?.resource;
  check('Add to calendar hands the host the event', event?.mimeType === 'text/calendar' && /BEGIN:VEVENT/.test(event?.text ?? ''),
    downloads);
  if (event?.text) writeFileSync(`${scratch}/view-event.ics`, event.text);

  // The person leaves.
  await frame.getByRole('button', { name: 'Leave' }).click();
  await frame.getByText('Left', { exact: true }).waitFor({ timeout: 15000 });
  const after = JSON.parse(execFileSync(`${binDir}/tablora`, ['--json', 'queues', 'list'], { env }).toString())
    .data.queues.data.filter((e) => e.id === joined[0]?.id);
  check('after Leave the entry is gone', after.length === 0, after);
  check('the view made no request of its own', requests.length === 0, requests);
  await bridge.close();
} finally {
  await browser.close();
  server.close();
}
await h.close();
report('app view');
