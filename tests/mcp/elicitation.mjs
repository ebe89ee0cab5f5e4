// The person decides, through the official TypeScript SDK's client (v1) with form and URL
// elicitation, against tablora-mcp and the sandbox: signing in through the host (the
// person approves on the sandbox's page), a join and a leave that the person declines,
// cancels and refuses (nothing changes at the sandbox) and then accepts (the change is
// made), a tool that needs a session answering -32042 while signed out, and a sign-in
// wait far longer than the client's time-out, kept alive by progress.
// Usage: node elicitation.mjs TABLORA_MCP SANDBOX_ORIGIN
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema, ElicitationCompleteNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { check, report } from './checks.mjs';

const [bin, origin] = process.argv.slice(2);

async function approve(code) {
  const r = await fetch(`${origin}/device`, { method: 'POST', body: new URLSearchParams({ user_code: code, action: 'approve' }) });
  return r.ok;
}
const codeIn = (message) => /code ([A-Z0-9-]+)/.exec(message ?? '')?.[1];

async function connect(capabilities) {
  const client = new Client({ name: 'tablora-elicitation-test', version: '1.0.0' }, { capabilities });
  await client.connect(new StdioClientTransport({ command: bin, env: process.env, stderr: 'inherit' }));
  return client;
}

// --- a client with form and URL elicitation -----------------------------------------------
const client = await connect({ elicitation: { form: {}, url: {} } });
const asked = [];
let answer = () => ({ action: 'decline' });
client.setRequestHandler(ElicitRequestSchema, async (request) => {
  asked.push(request.params);
  return answer(request.params);
});
const completed = [];
client.setNotificationHandler(ElicitationCompleteNotificationSchema, (n) => completed.push(n.params.elicitationId));
const call = async (name, args = {}) => (await client.callTool({ name, arguments: args })).structuredContent ?? {};

// Signing in through the host: the person opens the page and approves the code.
answer = async (params) => {
  check('sign-in: the URL is the sandbox page', params.mode === 'url' && params.url.startsWith(origin), params);
  check('sign-in: the message names the code', Boolean(codeIn(params.message)), params.message);
  check('sign-in: an elicitation id', typeof params.elicitationId === 'string' && params.elicitationId.length > 0, params);
  check('the person approves', await approve(codeIn(params.message)));
  return { action: 'accept' };
};
let r = await call('auth_login_start');
check('sign-in through the host ends signed in', r.authenticated === true && typeof r.scope === 'string', r);
check('the elicitation is reported complete', completed.length === 1 && completed[0] === asked.at(-1)?.elicitationId,
  { completed, asked: asked.at(-1) });

r = await call('venues_search', { query: 'sushi', city: 'New York' });
const venue = r.data?.venues?.data?.[0];
r = await call('venues_calendar', { venue_id: venue.id });
const day = r.data?.calendar?.data?.days?.find((d) => d.status === 'available') ?? r.data?.calendar?.data?.days?.[1];
const preview = await call('queues_join_preview', { venue: venue.id, dates: day.date, start: '18:00', end: '20:00', party_size: 3 });
const token = preview.data?.confirmation_token;
check('a preview needs no confirmation', typeof token === 'string' && asked.length === 1, preview);

// The person says no in each way there is: nothing changes at the sandbox.
for (const [how, reply] of [['declines', { action: 'decline' }], ['cancels', { action: 'cancel' }],
  ['unticks the box', { action: 'accept', content: { confirm: false } }]]) {
  answer = () => reply;
  const before = asked.length;
  const result = await client.callTool({ name: 'queues_join_confirm', arguments: { confirmation_token: token } });
  check(`join: the person ${how}, a tool error`, result.isError === true
    && result.structuredContent?.error?.code === 'declined_by_user', result.structuredContent);
  check(`join: the person ${how}: asked once`, asked.length === before + 1);
  r = await call('queues_list');
  check(`join: the person ${how}: nothing joined`, (r.data?.queues?.data ?? []).length === 0, r);
}
const message = asked.at(-1)?.message ?? '';
check('join: the question shows the restaurant, party, date and times', message.includes(venue.name)
  && message.includes('party of 3') && message.includes(day.date) && message.includes('18:00 to 20:00'), message);
check('join: the question says the service may book', /book a table/.test(message), message);
check('join: the question asks for one boolean', JSON.stringify(asked.at(-1)?.requestedSchema?.required) === '["confirm"]'
  && asked.at(-1)?.requestedSchema?.properties?.confirm?.type === 'boolean', asked.at(-1));

answer = () => ({ action: 'accept', content: { confirm: true } });
r = await call('queues_join_confirm', { confirmation_token: token });
check('join: the person agrees, the queue is joined', Number.isInteger(r.data?.joined?.[0]?.id), r);
r = await call('queues_list');
const ids = (r.data?.queues?.data ?? []).map((e) => e.id);
check('join: one entry listed', ids.length === 1, r);

answer = () => ({ action: 'decline' });
let result = await client.callTool({ name: 'queues_leave', arguments: { queue_entry_ids: ids, confirm: true } });
check('leave: declined, a tool error', result.structuredContent?.error?.code === 'declined_by_user', result.structuredContent);
check('leave: the question shows the entry as listed', (asked.at(-1)?.message ?? '').includes(venue.name)
  && asked.at(-1).message.includes(`entry ${ids[0]}`), asked.at(-1)?.message);
r = await call('queues_list');
check('leave: declined, still listed', (r.data?.queues?.data ?? []).length === 1, r);
answer = () => ({ action: 'accept', content: { confirm: true } });
r = await call('queues_leave', { queue_entry_ids: ids, confirm: true });
check('leave: agreed, left', JSON.stringify(r.data?.left) === JSON.stringify(ids), r);

// Signed out, a tool that needs a session asks for the sign-in page instead.
answer = () => ({ action: 'accept', content: { confirm: true } });
r = await call('auth_logout');
check('signed out', r.data?.revoked === true, r);
const completedBefore = completed.length;
let elicitation;
try {
  await client.callTool({ name: 'queues_list', arguments: {} });
  check('signed out: -32042', false);
} catch (e) {
  elicitation = e.data?.elicitations?.[0];
  check('signed out: -32042 with a URL elicitation', e.code === -32042 && elicitation?.mode === 'url'
    && elicitation.url.startsWith(origin) && typeof elicitation.elicitationId === 'string', { code: e.code, data: e.data });
}
check('the person approves the page from the error', await approve(codeIn(elicitation?.message)));
for (let i = 0; i < 100 && completed.length === completedBefore; i++) await new Promise((res) => setTimeout(res, 100));
check('the sign-in from the error is reported complete', completed.at(-1) === elicitation?.elicitationId, completed);
r = await call('queues_list');
check('the retried tool succeeds', Array.isArray(r.data?.queues?.data), r);
await client.close();

// --- progress keeps a long wait alive past the client's time-out ---------------------------
const plain = await connect({});
r = (await plain.callTool({ name: 'auth_logout', arguments: {} })).structuredContent;
const started = (await plain.callTool({ name: 'auth_login_start', arguments: {} })).structuredContent;
check('without elicitation: two-tool sign-in still starts', typeof started?.user_code === 'string', started);
const progress = [];
const t0 = Date.now();
const waited = await plain.callTool({ name: 'auth_login_wait', arguments: { timeout_seconds: 15 } }, undefined, {
  timeout: 5000, resetTimeoutOnProgress: true, onprogress: (p) => { progress.push(p); },
});
check('a 15 s wait under a 5 s time-out completes', waited.structuredContent?.pending === true && Date.now() - t0 >= 14000,
  { ms: Date.now() - t0, result: waited.structuredContent });
check('progress came while it waited', progress.length >= 2, progress);
check('the progress names the page and code', progress.every((p) => p.message?.includes(started.user_code)
  && p.message.includes(started.verification_uri)), progress);
check('the person approves', await approve(started.user_code));
r = (await plain.callTool({ name: 'auth_login_wait', arguments: { timeout_seconds: 60 } })).structuredContent;
check('without elicitation: the wait ends signed in', r?.authenticated === true, r);
await plain.close();

report('elicitation');
