// The revision without a handshake (2026-07-28), through the official TypeScript SDK's
// v2 client: pinned to it, and left to probe (auto), it finds the server through
// server/discover, lists the tools and calls one; every request carries its revision.
// With elicitation, the person signs in and confirms changes through input_required
// rounds, which the client fulfils and retries.
// Usage: node modern.mjs TABLORA_MCP SANDBOX_ORIGIN
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { check, report } from './checks.mjs';

const [bin, origin] = process.argv.slice(2);

for (const mode of [{ pin: '2026-07-28' }, 'auto']) {
  const label = typeof mode === 'string' ? mode : `pinned ${mode.pin}`;
  const client = new Client({ name: 'tablora-modern-test', version: '1.0.0' }, { versionNegotiation: { mode } });
  const silent = { debug() {}, info() {}, warn() {}, error() {} };
  await client.connect(new StdioClientTransport({ command: bin, env: process.env, stderr: 'ignore', logger: silent }));
  check(`${label}: negotiates 2026-07-28`, client.getNegotiatedProtocolVersion() === '2026-07-28',
    client.getNegotiatedProtocolVersion());
  check(`${label}: the server names itself`, client.getServerVersion()?.name === 'tablora-mcp', client.getServerVersion());
  const { tools } = await client.listTools();
  check(`${label}: lists the tools`, tools.some((t) => t.name === 'queues_join_preview'), tools.map((t) => t.name));
  const result = await client.callTool({ name: 'queues_leave', arguments: { queue_entry_ids: [1] } });
  check(`${label}: a tool error comes back as one`,
    result.isError === true && result.structuredContent?.error?.code === 'invalid_arguments', result);
  await client.close();
}

// The person signs in and decides, each time through an input_required round.
const client = new Client({ name: 'tablora-modern-elicitation', version: '1.0.0' },
  { versionNegotiation: { mode: { pin: '2026-07-28' } }, capabilities: { elicitation: { form: {}, url: {} } } });
const asked = [];
let answer = () => ({ action: 'decline' });
client.setRequestHandler('elicitation/create', async (request) => {
  asked.push(request.params);
  return answer(request.params);
});
const silent = { debug() {}, info() {}, warn() {}, error() {} };
await client.connect(new StdioClientTransport({ command: bin, env: process.env, stderr: 'ignore', logger: silent }));
const call = async (name, args = {}) => (await client.callTool({ name, arguments: args })).structuredContent ?? {};
answer = async (params) => {
  const code = /code ([A-Z0-9-]+)/.exec(params.message ?? '')?.[1];
  const approved = await fetch(`${origin}/device`, { method: 'POST', body: new URLSearchParams({ user_code: code, action: 'approve' }) });
  check('2026-07-28 sign-in: a URL round, approved on the page', params.mode === 'url' && params.url.startsWith(origin) && approved.ok, params);
  return { action: 'accept' };
};
let r = await call('auth_login_start');
check('2026-07-28 sign-in ends signed in', r.authenticated === true, r);
r = await call('venues_search', { query: 'sushi' });
const venue = r.data?.venues?.data?.[0];
const preview = await call('queues_join_preview', { venue: venue.id, dates: '2027-03-01', start: '18:00', end: '20:00' });
const token = preview.data?.confirmation_token;
answer = () => ({ action: 'decline' });
let result = await client.callTool({ name: 'queues_join_confirm', arguments: { confirmation_token: token } });
check('2026-07-28 join declined: a tool error, nothing joined', result.structuredContent?.error?.code === 'declined_by_user'
  && ((await call('queues_list')).data?.queues?.data ?? []).length === 0, result.structuredContent);
check('2026-07-28 join: the question names the restaurant', (asked.at(-1)?.message ?? '').includes(venue.name), asked.at(-1));
answer = () => ({ action: 'accept', content: { confirm: true } });
r = await call('queues_join_confirm', { confirmation_token: token });
check('2026-07-28 join accepted: joined', Number.isInteger(r.data?.joined?.[0]?.id), r);
const ids = ((await call('queues_list')).data?.queues?.data ?? []).map((e) => e.id);
r = await call('queues_leave', { queue_entry_ids: ids, confirm: true });
check('2026-07-28 leave accepted: left', JSON.stringify(r.data?.left) === JSON.stringify(ids) && ids.length === 1, r);
r = await call('auth_logout');
check('2026-07-28 signed out', r.data?.revoked === true, r);
await client.close();

report('modern revision');
