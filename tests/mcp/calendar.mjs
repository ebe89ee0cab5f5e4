// A booked table in the person's calendar, through SDK hosts against the sandbox: the
// entry's calendar resource is read at each turn of its life (booked, booked again at
// another time, left), each version read back by Debian's iCalendar parser and imported
// into a real calendar program (khal), which must hold one event, updated, then
// cancelled, never two. A wait that hears the booking carries the event, and a restarted
// server keeps counting the event's versions.
// Usage: node calendar.mjs BIN_DIR SANDBOX_ORIGIN SCRATCH
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { check, report } from './checks.mjs';
import { host, hosts } from './host.mjs';
import { account } from './account.mjs';

const [binDir, origin, scratch] = process.argv.slice(2);
const bin = `${binDir}/tablora-mcp`;
const env = { ...process.env, TABLORA_API_URL: origin, XDG_STATE_HOME: `${scratch}/state` };
const { cli, sandbox, join: joinEntry } = account(binDir, origin, { env, month: '2027-08' });
const join = () => joinEntry({ partySize: 4 });
const calendarOf = (id) => `tablora://queues/${id}/calendar`;

// What Debian's iCalendar parser reads in a calendar text.
function parsed(text) {
  const file = `${scratch}/parse.ics`;
  writeFileSync(file, text);
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import json, sys, icalendar
cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())
events = list(cal.walk('VEVENT'))
e = events[0]
alarms = list(e.walk('VALARM'))
print(json.dumps({'events': len(events), 'method': str(cal.get('METHOD')), 'uid': str(e['UID']),
  'sequence': int(e['SEQUENCE']), 'status': str(e['STATUS']), 'summary': str(e['SUMMARY']), 'location': str(e['LOCATION']),
  'description': str(e['DESCRIPTION']), 'start': e['DTSTART'].dt.isoformat(), 'end': e['DTEND'].dt.isoformat(),
  'stamp': e['DTSTAMP'].dt.isoformat(), 'trigger': str(alarms[0]['TRIGGER'].dt) if alarms else None}))`, file]).toString());
}

// A khal of its own: one calendar in a folder, local times as written.
const khalHome = `${scratch}/khal`;
mkdirSync(`${khalHome}/calendar`, { recursive: true });
writeFileSync(`${khalHome}/khal.conf`, `[calendars]
[[tablora]]
path = ${khalHome}/calendar
type = calendar
[locale]
timeformat = %H:%M
dateformat = %Y-%m-%d
longdateformat = %Y-%m-%d
datetimeformat = %Y-%m-%d %H:%M
longdatetimeformat = %Y-%m-%d %H:%M
local_timezone = UTC
default_timezone = UTC
[default]
default_calendar = tablora
`);
const khalEnv = { ...process.env, XDG_DATA_HOME: `${khalHome}/data`, XDG_CONFIG_HOME: `${khalHome}/config` };
const khal = (...args) => execFileSync('khal', ['-c', `${khalHome}/khal.conf`, ...args], { env: khalEnv }).toString();
function imported(text) {
  const file = `${scratch}/import.ics`;
  writeFileSync(file, text);
  khal('import', '--batch', '-a', 'tablora', file);
  return khal('list', '--format', '{uid}|{start}|{status}|{title}', '2027-08-01', '30d').trim().split('\n').filter((l) => l.includes('|'));
}

// A booked entry, read by every host.
const entry = join();
await sandbox(`/_sandbox/queues/${entry.id}/book`);
for (const { sdk, era, label } of hosts) {
  const h = await host({ bin, sdk, era, env, label });
  const templates = (await h.client.listResourceTemplates()).resourceTemplates;
  check(`${label}: the calendar template is listed`, templates.some((t) => t.uriTemplate === 'tablora://queues/{id}/calendar'
    && t.mimeType === 'text/calendar'), templates);
  const read = await h.client.readResource({ uri: calendarOf(entry.id) });
  check(`${label}: the booked entry reads as text/calendar`, read.contents?.[0]?.mimeType === 'text/calendar', read.contents);
  await h.close();
}

const h = await host({ bin, sdk: 'v2', era: 'modern', env, label: 'calendar' });
const read = async (id) => (await h.client.readResource({ uri: calendarOf(id) })).contents[0].text;
const booking = cli('queues', 'list').data.queues.data.find((e) => e.id === entry.id).reservation;

// Booked: one confirmed event at the booked time, and in khal.
const first = await read(entry.id);
const one = parsed(first);
check('booked: one confirmed event, published', one.events === 1 && one.method === 'PUBLISH' && one.status === 'CONFIRMED'
  && one.sequence === 0, one);
check('booked: at the booked date and time, two hours, its summary and place the restaurant',
  one.start === `${entry.date}T18:00:00` && one.end === `${entry.date}T20:00:00` && one.summary === 'Table at Harbor Sushi Bar'
  && one.location === 'Harbor Sushi Bar', one);
check('booked: the description has the confirmation code, the party and how to leave',
  one.description.includes(booking.confirmation_code) && /Party of 4/.test(one.description)
  && one.description.includes(`tablora queues leave ${entry.id} --confirm`), one.description);
check('booked: an alarm an hour before', one.trigger === '-1 day, 23:00:00' || one.trigger === '-1:00:00', one.trigger);
check('booked: lines end in CRLF and none is longer than 75 octets',
  first.split('\r\n').every((l) => Buffer.byteLength(l) <= 75) && !/[^\r]\n/.test(first));
let listed = imported(first);
check('khal: one event, confirmed, at 18:00', listed.length === 1 && listed[0] === `${one.uid}|${entry.date} 18:00|CONFIRMED |Table at Harbor Sushi Bar`,
  listed);
check('read again unchanged: the same version', parsed(await read(entry.id)).sequence === 0);

// Booked again at another time: the same event, a new version.
await sandbox(`/_sandbox/queues/${entry.id}/book`, { time: '19:30' });
const changed = parsed(await read(entry.id));
check('changed: the same UID, a higher SEQUENCE, the new time',
  changed.uid === one.uid && changed.sequence === 1 && changed.start === `${entry.date}T19:30:00`, changed);
listed = imported(await read(entry.id));
check('khal: still one event, now at 19:30', listed.length === 1 && listed[0].startsWith(`${one.uid}|${entry.date} 19:30|CONFIRMED`), listed);

// A restart keeps the version: the record is the user's, not the process's.
await h.close();
const again = await host({ bin, sdk: 'v2', era: 'modern', env, label: 'calendar, restarted' });
const afterRestart = parsed((await again.client.readResource({ uri: calendarOf(entry.id) })).contents[0].text);
check('restarted: the same version', afterRestart.uid === one.uid && afterRestart.sequence === 1, afterRestart);

// Left: the same UID, cancelled.
cli('queues', 'leave', String(entry.id), '--confirm');
const cancelText = (await again.client.readResource({ uri: calendarOf(entry.id) })).contents[0].text;
const cancelled = parsed(cancelText);
check('left: the same UID cancelled, a higher SEQUENCE',
  cancelled.method === 'CANCEL' && cancelled.status === 'CANCELLED' && cancelled.uid === one.uid && cancelled.sequence === 2, cancelled);
listed = imported(cancelText);
check('khal: still one event, cancelled', listed.length === 1 && listed[0].startsWith(`${one.uid}|${entry.date} 19:30|CANCELLED`), listed);

// An entry never booked, and one that is not the user's, have no event.
const waiting = join();
for (const id of [waiting.id, 987654321]) {
  try {
    await again.client.readResource({ uri: calendarOf(id) });
    check(`no booking, no event (${id})`, false);
  } catch (e) {
    check(`no booking, no event (${id})`, e.code === -32002 || e.code === -32602, e.message);
  }
}

// A wait that hears the booking carries the event.
const since = (await again.call('queues_list'))._meta?.['com.tablora/state'];
await sandbox(`/_sandbox/queues/${waiting.id}/book`);
const heard = await again.call('queues_wait', { since, entry_id: waiting.id, timeout_seconds: 20 });
const embedded = heard.content.find((c) => c.type === 'resource')?.resource;
check('a booking heard by queues_wait carries its event', embedded?.uri === calendarOf(waiting.id)
  && embedded.mimeType === 'text/calendar' && parsed(embedded.text).status === 'CONFIRMED', heard.content);
await again.close();
report('calendar');
