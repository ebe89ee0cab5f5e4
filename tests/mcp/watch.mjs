// The person hears when a table is booked, through the official SDKs' clients as hosts
// use them, against tablora-mcp (reading every 0.2 s) and the sandbox, whose entries a
// test books and expires: the resources listed, read and subscribed to (resources/subscribe
// with a handshake, subscriptions/listen without), one notification per change and none
// for the baseline; queues_wait answering what changed, with progress, or timed_out, or as
// a task (2025-11-25's, and the tasks extension's through its own requester); and,
// with --notify, one desktop notification per booking or ending, recorded by a
// notification server on the private bus.
// Usage: node watch.mjs BIN_DIR SANDBOX_ORIGIN SCRATCH
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, existsSync, mkdirSync, writeFileSync, statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { check, report } from './checks.mjs';
import { createTaskSessionFromClient, resultFromTaskOutcome } from '@modelcontextprotocol/ext-tasks/client';
import { host, hosts } from './host.mjs';
import { queuesRound } from './rounds.mjs';
import { account } from './account.mjs';

const [binDir, origin, scratch] = process.argv.slice(2);
const bin = `${binDir}/tablora-mcp`;
const env = { ...process.env, TABLORA_API_URL: origin };
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const { cli, sandbox, join: joined } = account(binDir, origin, { env });
// A new queue entry, joined through the command line: its ID.
const join = () => joined().id;
const reads = async () => (await (await fetch(`${origin}/_sandbox/stats`)).json()).data.status_reads;
// Changes an entry once the service has served a reading since `since`: a server whose only
// listener is a new wait has then taken that wait's baseline, however slow the machine.
async function afterReading(since, path) {
  for (let t = 0; t < 10000 && (await reads()) <= since; t += 50) await sleep(50);
  return sandbox(path);
}
async function until(what, ms = 5000) {
  for (let t = 0; t < ms && !what(); t += 50) await sleep(50);
  return what();
}


for (const { sdk, era, label } of hosts) {
  const h = await host({ bin, sdk, era, env, args: ['--watch-interval', '0.2'], label });
  await queuesRound(h, { sdk, era, label }, { join, sandbox, cli });
  await h.close();
}

// --- queues_wait as a task the client polls (2025-11-25) --------------------------------------
{
  const h = await host({ bin, sdk: 'v1', env, args: ['--watch-interval', '0.2'], label: 'tasks' });
  const tasks = h.client.experimental.tasks;
  check('tasks: the server offers tool calls as tasks', h.client.getServerCapabilities()?.tasks?.requests?.tools?.call !== undefined,
    h.client.getServerCapabilities());
  check('tasks: queues_wait may run as one', h.tool('queues_wait')?.execution?.taskSupport === 'optional', h.tool('queues_wait'));
  const entry = join();
  const booked = afterReading(await reads(), `/_sandbox/queues/${entry}/book`);
  const seen = [];
  let result;
  for await (const message of tasks.callToolStream({ name: 'queues_wait', arguments: { entry_id: entry, timeout_seconds: 30 } },
    undefined, { task: { ttl: 60000 } })) {
    seen.push(message.type === 'result' ? 'result' : message.type === 'error' ? `error ${message.error?.message}` : message.task?.status);
    if (message.type === 'result') result = message.result;
  }
  await booked;
  check('tasks: created working, polled, then completed', seen[0] === 'working' && seen.includes('completed') && seen.at(-1) === 'result', seen);
  const change = result?.structuredContent?.changes?.[0];
  check('tasks: the result is the booking', change?.id === entry && change.after?.status === 'booked', result);
  check('tasks: the result names its task', typeof result?._meta?.['io.modelcontextprotocol/related-task']?.taskId === 'string', result?._meta);

  // One the client cancels: it ends there, changing nothing.
  const stream = tasks.callToolStream({ name: 'queues_wait', arguments: { timeout_seconds: 60 } }, undefined, { task: { ttl: 60000 } });
  const created = (await stream.next()).value;
  const taskId = created?.task?.taskId;
  check('tasks: a second one is created', typeof taskId === 'string', created);
  const listed = await tasks.listTasks();
  check('tasks: both are listed', listed.tasks?.length === 2 && listed.tasks.some((t) => t.taskId === taskId && t.status === 'working'), listed);
  const cancelled = await tasks.cancelTask(taskId);
  check('tasks: cancelled', cancelled.status === 'cancelled', cancelled);
  check('tasks: and stays so', (await tasks.getTask(taskId)).status === 'cancelled');
  await h.close();
}

// --- queues_wait as a task of the tasks extension (2026-07-28) ------------------------------
// The extension's own requester (@modelcontextprotocol/ext-tasks) drives the task, as a host
// of the revision does: the SDK client's codecs know no task, so the requester sends the
// extension's requests itself on the host's connection (rawDispatch).
{
  const name = { name: 'tablora-test-host', version: '1.0.0' };
  const h = await host({ bin, sdk: 'v2', era: 'modern', env, args: ['--watch-interval', '0.2'], label: 'extension' });
  check('extension: the server declares it', JSON.stringify(h.client.getServerCapabilities()?.extensions?.['io.modelcontextprotocol/tasks']) === '{}',
    h.client.getServerCapabilities());
  const waiting = new Map();
  let next = 0;
  const onmessage = h.transport.onmessage;
  h.transport.onmessage = (message, extra) => {
    if (!('method' in message) && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    } else {
      onmessage?.(message, extra);
    }
  };
  const sent = [];
  const rawDispatch = async (request) => {
    const id = `raw-${++next}`;
    sent.push(request.method);
    const response = await new Promise((res) => {
      waiting.set(id, res);
      h.transport.send({ ...request, jsonrpc: '2.0', id });
    });
    return response.error ? { kind: 'error', error: response.error } : { kind: 'result', result: response.result };
  };
  const session = createTaskSessionFromClient(h.client, {
    endpointId: 'tablora-test',
    rawDispatch,
    v2RequestFraming: { protocolVersion: '2026-07-28', clientInfo: name, clientCapabilities: {} },
  });
  const entry = join();
  const since = await reads();
  const execution = await session.callTool('queues_wait', { entry_id: entry, timeout_seconds: 30 });
  check('extension: queues_wait comes back as a task', execution.kind === 'task' && typeof execution.handle?.taskId === 'string', execution.kind);
  await afterReading(since, `/_sandbox/queues/${entry}/book`);
  const { outcome } = await execution.settle();
  const result = resultFromTaskOutcome(outcome);
  const change = result?.structuredContent?.changes?.[0];
  check('extension: polled until it completed with the booking', change?.id === entry && change.after?.status === 'booked'
    && sent.filter((m) => m === 'tasks/get').length >= 1, { result, sent });
  check('extension: the result is what its outputSchema allows', h.validators.queues_wait(result?.structuredContent), h.validators.queues_wait.errors);

  // One the host cancels: the task says so, and its wait ends.
  const quiet = await session.callTool('queues_wait', { timeout_seconds: 60 });
  await quiet.cancel();
  const meta = (capabilities) => ({ 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': capabilities });
  const after = await rawDispatch({ method: 'tasks/get', params: { taskId: quiet.handle?.taskId,
    _meta: meta({ extensions: { 'io.modelcontextprotocol/tasks': {} } }) } });
  check('extension: cancelled, and stays so', after.result?.status === 'cancelled' && after.result?.resultType === 'complete', after);
  // The extension's methods are for a client that declares it.
  for (const method of ['tasks/get', 'tasks/cancel', 'tasks/update']) {
    const refused = await rawDispatch({ method, params: { taskId: quiet.handle?.taskId, inputResponses: {}, _meta: meta({}) } });
    check(`extension: ${method} without the extension declared: -32021, naming it`, refused.error?.code === -32021
      && refused.error?.data?.requiredCapabilities?.extensions?.['io.modelcontextprotocol/tasks'] !== undefined, refused);
  }

  // Without the extension declared, the same call is a plain call that waits.
  const plain = await h.data('queues_wait', { timeout_seconds: 1 });
  check('extension: a host that does not declare it gets the answer itself', plain.timed_out === true, plain);
  await session.close();
  await h.close();
}

// --- the desktop ---------------------------------------------------------------------------
// Every server below keeps what it told in one state folder, as the servers of one user do.
const record = `${scratch}/notifications.jsonl`;
const startRecorder = async (...flags) => {
  const recorder = spawn('/usr/bin/python3', [fileURLToPath(new URL('../support/notification_recorder.py', import.meta.url)), record, ...flags],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const recording = await new Promise((res) => { recorder.stdout.once('data', () => res(true)); recorder.once('exit', () => res(false)); });
  if (!recording) throw new Error('the notification recorder could not own its name on the bus');
  return recorder;
};
let recorder = await startRecorder();
const deskEnv = { ...env, XDG_STATE_HOME: `${scratch}/state` };
const desktop = (label) => host({ bin, env: deskEnv, args: ['--watch-interval', '0.2', '--notify'], label });
const lines = () => (existsSync(record) ? readFileSync(record, 'utf8').trim().split('\n').filter(Boolean).map(JSON.parse) : []);
// The notifications shown from `from` on, once `count` have come and nothing more for a while.
const shownSince = async (from, count) => {
  await until(() => lines().length >= from + count, 10000);
  await sleep(800);
  return lines().slice(from);
};
const bookedNotice = (n) => /^Table booked at|tables booked$/.test(n.summary);

// What was booked before the first start is told, once.
let desk = await desktop('desktop');
const earlier = await shownSince(0, 1);
check('desktop: bookings made before the start are told at its first reading', earlier.length >= 1 && earlier.every(bookedNotice), earlier);
let seen = lines().length;

// Booked, expired and left while it runs: one notification each.
const booked = join(), expired = join(), left = join();
await sleep(600);
await sandbox(`/_sandbox/queues/${booked}/book`);
await sandbox(`/_sandbox/queues/${expired}/expire`);
await sleep(600);
cli('queues', 'leave', String(left), '--confirm');
let shown = await shownSince(seen, 3);
seen += shown.length;
check('desktop: three notifications, one per booking or ending', shown.length === 3, shown);
const bookedOne = shown.find((n) => n.summary.startsWith('Table booked at'));
check('desktop: the booking names the restaurant, date, time and party',
  bookedOne?.app_name === 'Tablora' && /Harbor Sushi Bar/.test(bookedOne.summary) && /2027-06-\d\d at 18:00, party of 2/.test(bookedOne.body)
  && /Confirmation TB-/.test(bookedOne.body), bookedOne);
check('desktop: the expired entry ended', shown.some((n) => n.summary.startsWith('Reservation queue ended') && /expired/.test(n.body)), shown);
check('desktop: the entry left ended', shown.some((n) => n.summary.startsWith('Reservation queue ended') && /no longer listed/.test(n.body)), shown);

// Booked before any server looked: a server started afterwards tells it, and nothing it
// told before.
await desk.close();
const early = join();
await sandbox(`/_sandbox/queues/${early}/book`);
desk = await desktop('desktop again');
shown = await shownSince(seen, 1);
seen += shown.length;
check('desktop: an entry first seen booked is a booking; a restart tells nothing again',
  shown.length === 1 && shown[0].summary.startsWith('Table booked at'), shown);

// Two servers on one account: each booking once.
const second = await desktop('desktop, a second server');
await sleep(600);
const twice = join();
await sleep(600);
await sandbox(`/_sandbox/queues/${twice}/book`);
shown = await shownSince(seen, 1);
seen += shown.length;
check('desktop: two servers show a booking once', shown.length === 1 && bookedNotice(shown[0]), shown);

// Texts from a hostile service: no markup, no bidi overrides, nothing overlong.
const hostile = join();
await sleep(600);
await fetch(`${origin}/_sandbox/queues/${hostile}/book`, { method: 'POST', body: new URLSearchParams({
  venue_name: '\u202egnp.exe Sushi\u200b' + 'x'.repeat(3000),
  time: '19:00 <a href="https://evil.example/pay">pay deposit</a> & <img src="https://evil.example/p.png">' }) });
shown = await shownSince(seen, 1);
seen += shown.length;
const bad = shown[0] ?? {};
check('desktop: the body shows the service\'s markup as text',
  bad.body?.includes('19:00 &lt;a href="https://evil.example/pay"&gt;pay deposit&lt;/a&gt; &amp; &lt;img') && !/<[a-z]/i.test(bad.body), bad.body);
check('desktop: the summary has no format controls and a bounded length',
  !/[\u202a-\u202e\u2066-\u2069\u200b-\u200f]/.test(bad.summary ?? '') && [...(bad.summary ?? '')].length <= 121, bad.summary?.length);

// A burst of bookings while no server ran: one notification.
await second.close();
await desk.close();
for (let i = 0; i < 5; ++i) await sandbox(`/_sandbox/queues/${join()}/book`);
desk = await desktop('desktop after a burst');
shown = await shownSince(seen, 1);
seen += shown.length;
check('desktop: five bookings at once are one notification', shown.length === 1 && shown[0].summary === '5 tables booked'
  && shown[0].body.split('\n').length === 5, shown);

// Signed out elsewhere: told once that bookings are no longer watched, and once that they
// are again; two servers say it once.
const other = await desktop('desktop, signed out');
await sleep(600);
execFileSync(`${binDir}/tablora`, ['auth', 'logout'], { env, stdio: 'ignore' });
shown = await shownSince(seen, 1);
seen += shown.length;
check('desktop: a sign-out elsewhere: bookings are no longer watched, said once',
  shown.length === 1 && shown[0].summary === 'Bookings are no longer watched', shown);
execFileSync(`${binDir}/tablora`, ['auth', 'login', '--no-browser'], { env, stdio: 'ignore' });
shown = await shownSince(seen, 1);
seen += shown.length;
check('desktop: signed in again: bookings are watched again, said once',
  shown.length === 1 && shown[0].summary === 'Bookings are watched again', shown);
await other.close();
await desk.close();

// A booking's button: "Add to calendar" puts the event among the person's files and hands
// it to the desktop's opener as its one argument, once; the same signal from another peer
// on the bus does nothing.
recorder.kill();
await new Promise((res) => recorder.once('exit', res));
recorder = await startRecorder('--press');
mkdirSync(`${scratch}/bin`, { recursive: true });
writeFileSync(`${scratch}/bin/xdg-open`, '#!/bin/sh\nprintf \'%s\\n\' "$#" "$@" >>"$OPENED"\n', { mode: 0o755 });
const opened = `${scratch}/opened.txt`;
const calendarEnv = { ...deskEnv, PATH: `${scratch}/bin:${process.env.PATH}`, XDG_DATA_HOME: `${scratch}/data`, OPENED: opened };
desk = await host({ bin, env: calendarEnv, args: ['--watch-interval', '0.2', '--notify'], label: 'desktop, calendar' });
await sleep(600);
const forCalendar = join();
await sleep(600);
await sandbox(`/_sandbox/queues/${forCalendar}/book`);
shown = await shownSince(seen, 1);
seen += shown.length;
check('desktop: a booking offers "Add to calendar"', shown.length === 1 && shown[0].actions?.[1] === 'Add to calendar', shown);
await until(() => existsSync(opened), 5000);
await sleep(1000);
const openedLines = existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : [];
const eventPath = `${scratch}/data/tablora/calendar/reservation-${forCalendar}.ics`;
check('desktop: pressing it opens the event once, as the one argument, and another peer\'s signal opens nothing',
  openedLines.length === 2 && openedLines[0] === '1' && openedLines[1] === eventPath, openedLines);
check('desktop: the event is the user\'s alone', existsSync(eventPath) && (statSync(eventPath).mode & 0o777) === 0o600);
const parsed = existsSync(eventPath) ? execFileSync('/usr/bin/python3', ['-c', `
import json, sys, icalendar
cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())
ev = [c for c in cal.walk('VEVENT')]
print(json.dumps({'events': len(ev), 'status': str(ev[0]['STATUS']), 'summary': str(ev[0]['SUMMARY']),
                  'start': ev[0]['DTSTART'].dt.isoformat(), 'alarms': len(list(ev[0].walk('VALARM')))}))`, eventPath]).toString() : '{}';
const event = JSON.parse(parsed);
check('desktop: the event reads in an iCalendar parser: one confirmed event at the booked time, with an alarm',
  event.events === 1 && event.status === 'CONFIRMED' && /^Table at Harbor Sushi Bar$/.test(event.summary)
  && /T18:00:00$/.test(event.start) && event.alarms === 1, event);
await desk.close();

// A notification server that never answers holds nothing up: the server ends at once.
recorder.kill();
await new Promise((res) => recorder.once('exit', res));
recorder = await startRecorder('--never-answer');
const hung = await host({ bin, env: { ...env, XDG_STATE_HOME: `${scratch}/fresh-state` }, args: ['--watch-interval', '0.2', '--notify'],
  label: 'desktop, hung' });
await until(() => lines().length > seen, 10000);
const closing = Date.now();
await hung.close();
check('desktop: a notification server that never answers: the server still ends within a second',
  Date.now() - closing < 1500 && hung.transport._process?.exitCode !== null, Date.now() - closing);
recorder.kill();
report('watch');
