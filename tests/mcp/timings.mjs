// The booking is never missed, in the timings hosts and people really make: queues_wait
// through the official SDKs' hosts (v1, and v2 without a handshake), against tablora-mcp
// and the sandbox, whose entries the test books: booked before the wait is called, waits
// shorter than the watch's interval, a wait right after a join while another listener runs,
// an entry that is not the user's, a sign-out elsewhere while a wait is pending, a task
// whose input ends; and the rate: listeners that come and go, waits back to back and a
// rate limit never bring a reading forward (the sandbox counts the status reads).
// Usage: node timings.mjs BIN_DIR SANDBOX_ORIGIN
import { execFileSync } from 'node:child_process';
import { check, report } from './checks.mjs';
import { host } from './host.mjs';

const [binDir, origin] = process.argv.slice(2);
const bin = `${binDir}/tablora-mcp`;
const env = { ...process.env, TABLORA_API_URL: origin };
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const cli = (...args) => JSON.parse(execFileSync(`${binDir}/tablora`, ['--json', ...args], { env }).toString());
const sandbox = async (path, body) => (await fetch(`${origin}${path}`, { method: 'POST', body })).status;
const stats = async () => (await (await fetch(`${origin}/_sandbox/stats`)).json()).data;
const reads = async () => (await stats()).status_reads;
const apiRequests = async () => (await stats()).api_requests;
let day = 1;
// A new queue entry joined through the host: its ID and the state the join answered.
async function join(h) {
  const date = `2027-08-${String(day++).padStart(2, '0')}`;
  const preview = await h.data('queues_join_preview', { venue: 101, dates: date, start: '18:00', end: '20:00' });
  const joined = await h.call('queues_join_confirm', { confirmation_token: preview.data.confirmation_token });
  return { id: joined.structuredContent.data.joined[0].id, state: joined._meta?.['com.tablora/state'], text: joined.content };
}

execFileSync(`${binDir}/tablora`, ['auth', 'login', '--no-browser'], { env, stdio: 'ignore' });

for (const { sdk, era, label } of [{ sdk: 'v1', era: 'legacy', label: 'v1' }, { sdk: 'v2', era: 'modern', label: 'v2 2026-07-28' }]) {
  // Reading every 2 s: long enough that a wait of 1 s may see no reading.
  const h = await host({ bin, sdk, era, env, args: ['--watch-interval', '2'], label });
  const wait = (args) => h.data('queues_wait', args);
  check(`${label}: a plain wait answers within a host's minute by default`,
    h.tool('queues_wait')?.inputSchema?.properties?.timeout_seconds?.default === 50, h.tool('queues_wait')?.inputSchema);

  // The join hands over its state, as data the model sees and as _meta.
  const a = await join(h);
  check(`${label}: the join answers a state for queues_wait`, typeof a.state === 'string'
    && a.text.some((c) => c.type === 'text' && c.text.includes(a.state)), a);

  // Booked before the wait is called: answered at once, by entry and by state.
  await sandbox(`/_sandbox/queues/${a.id}/book`);
  let r = await wait({ since: a.state, timeout_seconds: 30 });
  check(`${label}: booked before the wait (since the join): the booking`, r.timed_out === false && r.changes.length === 1
    && r.changes[0].id === a.id && r.changes[0].before?.status === 'waiting' && r.changes[0].after?.status === 'booked', r);
  check(`${label}: the answer carries the entry as it is and a state`, r.entries.length === 1 && r.entries[0].status === 'booked'
    && typeof r.state === 'string', r);
  r = await wait({ entry_id: a.id, timeout_seconds: 30 });
  check(`${label}: a wait for a booked entry answers at once with it`, r.timed_out === false && r.entries[0]?.status === 'booked', r);

  // Waits shorter than the interval, each handing on its state: the booking is heard once.
  const b = await join(h);
  await sandbox(`/_sandbox/queues/${b.id}/book`);
  let state = b.state;
  const heard = [];
  for (let i = 0; i < 8; ++i) {
    r = await wait({ since: state, timeout_seconds: 1 });
    heard.push(...r.changes.map((c) => `${c.id} ${c.after?.status}`));
    state = r.state;
  }
  check(`${label}: waits of 1 s at a 2 s interval hear the booking once`, JSON.stringify(heard) === JSON.stringify([`${b.id} booked`]), heard);

  // Right after a join, with another listener running: not the join itself, but the booking.
  await h.client.subscribeResource?.({ uri: 'tablora://queues' }).catch(() => {});
  await sleep(2500);
  const c = await join(h);
  r = await wait({ since: c.state, timeout_seconds: 1 });
  check(`${label}: a wait right after a join does not answer the join`, r.timed_out === true && r.changes.length === 0, r);
  setTimeout(() => sandbox(`/_sandbox/queues/${c.id}/book`), 300);
  r = await wait({ since: r.state, timeout_seconds: 20 });
  check(`${label}: it answers the booking`, r.changes.length === 1 && r.changes[0].after?.status === 'booked', r);

  // An entry that is not the user's: an error at once, not a wait.
  const started = Date.now();
  const missing = await h.call('queues_wait', { entry_id: 987654321, timeout_seconds: 40 });
  check(`${label}: an unknown entry is an error, not a wait`, missing.isError === true
    && missing.structuredContent?.error?.code === 'not_found' && Date.now() - started < 15000, missing.structuredContent);

  // A state from before the server started: every entry, at once.
  r = await wait({ since: 'q-from-another-run', timeout_seconds: 20 });
  check(`${label}: a state the server does not know answers every entry at once`, r.timed_out === false
    && r.changes.length === r.entries.length && r.changes.every((x) => x.before === null), r);

  cli('queues', 'leave', String(a.id), String(b.id), String(c.id), '--confirm');
  await h.close();
}

// Signed out elsewhere while a wait is pending: it answers the error at once; a subscribed
// host hears that the queues changed, reads why, and hears again when they are back.
{
  const h = await host({ bin, env, args: ['--watch-interval', '0.2'], label: 'sign-out' });
  await h.client.subscribeResource({ uri: 'tablora://queues' });
  const pending = h.call('queues_wait', { timeout_seconds: 40 });
  await sleep(800);
  const started = Date.now();
  execFileSync(`${binDir}/tablora`, ['auth', 'logout'], { env, stdio: 'ignore' });
  const r = await pending;
  check('sign-out elsewhere: a pending wait answers authentication_required at once',
    r.structuredContent?.error?.code === 'authentication_required' && Date.now() - started < 5000, r.structuredContent);
  const until = async (what) => { for (let t = 0; t < 5000 && !what(); t += 50) await sleep(50); return what(); };
  check('sign-out elsewhere: the subscribed host hears of it', await until(() => h.updated.length === 1), h.updated);
  try {
    await h.client.readResource({ uri: 'tablora://queues' });
    check('sign-out elsewhere: reading the queues says why', false);
  } catch (e) {
    check('sign-out elsewhere: reading the queues says why, as a tool would', e.data?.code === 'authentication_required'
      && /auth_login_start/.test(e.message ?? '') && e.data?.exit_status === 3, { code: e.code, data: e.data, message: e.message });
  }
  execFileSync(`${binDir}/tablora`, ['auth', 'login', '--no-browser'], { env, stdio: 'ignore' });
  check('signed in again: the subscribed host hears that the queues are back', await until(() => h.updated.length === 2), h.updated);
  await sleep(600);
  check('signed in again: and nothing more while nothing changes', h.updated.length === 2, h.updated);
  await h.close();
}

// The rate: one reading per interval, whatever listeners come and go.
{
  const h = await host({ bin, env, args: ['--watch-interval', '30'], label: 'rate' });
  await h.data('queues_wait', { timeout_seconds: 1 });
  let before = await reads();
  for (let i = 0; i < 20; ++i) {
    await h.client.subscribeResource({ uri: 'tablora://queues' });
    await h.client.unsubscribeResource({ uri: 'tablora://queues' });
  }
  check('churn: 20 subscribe/unsubscribe pairs read nothing more', (await reads()) - before === 0, (await reads()) - before);
  before = await reads();
  for (let i = 0; i < 10; ++i) await h.data('queues_wait', { timeout_seconds: 1 });
  check('10 waits of 1 s back to back read nothing more', (await reads()) - before === 0, (await reads()) - before);
  await h.close();
}
{
  // A rate limit's Retry-After holds whatever listeners come and go.
  const h = await host({ bin, env, args: ['--watch-interval', '0.2'], label: 'storm' });
  await sandbox('/_sandbox/storm', new URLSearchParams({ seconds: '3', retry_after: '60' }));
  await h.data('queues_wait', { timeout_seconds: 1 });
  const before = await apiRequests();
  for (let i = 0; i < 40; ++i) {
    await h.client.subscribeResource({ uri: 'tablora://queues' });
    await h.client.unsubscribeResource({ uri: 'tablora://queues' });
    await h.data('queues_wait', { timeout_seconds: 1 }).catch(() => {});
  }
  check('storm: with Retry-After: 60, 40 listeners coming and going ask nothing', (await apiRequests()) - before === 0,
    (await apiRequests()) - before);
  await h.close();
  await sleep(3000);
}

// A wait run as a task when input ends: the server ends at once.
{
  const h = await host({ bin, env, args: ['--watch-interval', '30'], label: 'task at the end' });
  const stream = h.client.experimental.tasks.callToolStream({ name: 'queues_wait', arguments: { timeout_seconds: 600 } },
    undefined, { task: { ttl: 60000 } });
  const created = (await stream.next()).value;
  check('a wait as a task is created', typeof created?.task?.taskId === 'string', created);
  check('its poll interval is the watch\'s', created?.task?.pollInterval === 30000, created?.task);
  const closing = Date.now();
  await h.close();
  check('input ended with a task pending: the server ends within a second', Date.now() - closing < 1500, Date.now() - closing);
}
report('timings');
