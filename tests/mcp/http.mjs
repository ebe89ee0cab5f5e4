// tablora-mcp over streamable HTTP, through the official SDKs' HTTP clients as hosts use
// them (every revision), against the sandbox: the endpoint printed first, the token file
// made for the user alone; every tool answering as over standard input, the queues heard
// (subscriptions on the session's stream, a listen stream of its own), progress and the
// person's question on the call's stream; clients of the shared server that pick the
// same request ids kept apart; a closed stream cancelling its call. And what it refuses,
// on the raw wire: no token or another, a Host or Origin not its own, an unknown session,
// a body too large, an address that is not loopback, a token file others may read; too
// many connections; and SIGTERM ending it at once with streams open.
// Usage: node http.mjs BIN_DIR SANDBOX_ORIGIN SCRATCH
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { connect } from 'node:net';
import { check, report } from './checks.mjs';
import { host, hosts } from './host.mjs';
import { queuesRound } from './rounds.mjs';
import { account } from './account.mjs';

const [binDir, origin, scratch] = process.argv.slice(2);
const bin = `${binDir}/tablora-mcp`;
const env = { ...process.env, TABLORA_API_URL: origin };
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const { cli, sandbox, join: joined } = account(binDir, origin, { env, month: '2027-10' });
const join = () => joined().id;

// Starts the server; its first line is the endpoint.
async function start(args, tokenFile = `${scratch}/token`) {
  const server = spawn(bin, ['--http', '127.0.0.1:0', '--token-file', tokenFile, ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((res) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) res(out.split('\n')[0]);
    });
    server.once('exit', () => res(''));
  });
  return { server, url, token: readFileSync(tokenFile, 'utf8').trim() };
}

const { server, url, token } = await start(['--watch-interval', '0.2']);
check('the first line is the endpoint on loopback', /^http:\/\/127\.0\.0\.1:\d+\/mcp$/.test(url), url);
check('the token file is new, the user\'s alone, 64 hexadecimal digits',
  (statSync(`${scratch}/token`).mode & 0o777) === 0o600 && /^[0-9a-f]{64}$/.test(token), token.length);

// Every host, as over standard input.
for (const { sdk, era, label } of hosts) {
  const h = await host({ url, token, sdk, era, label: `http ${label}` });
  check(`http ${label}: every tool is listed`, h.tools.length >= 10, h.tools.map((t) => t.name));
  const searched = await h.data('venues_search', { query: 'sushi' });
  check(`http ${label}: a tool answers what the command line prints`,
    JSON.stringify(searched) === JSON.stringify(cli('venues', 'search', 'sushi')), searched);
  check(`http ${label}: a query that begins with a dash is a query`, (await h.data('venues_search', { query: '-x' })).data !== undefined);
  await queuesRound(h, { sdk, era, label: `http ${label}` }, { join, sandbox, cli });
  await h.close();
}

// The person's question comes on the call's stream, and the answer goes back as a POST.
{
  const h = await host({ url, token, sdk: 'v1', capabilities: { elicitation: { form: {} } }, label: 'http, form' });
  const asked = [];
  h.answer = (params) => {
    asked.push(params);
    return { action: 'accept', content: { confirm: true } };
  };
  const preview = await h.data('queues_join_preview', { venue: 102, dates: '2027-10-20', start: '18:00', end: '20:00' });
  const joined = await h.data('queues_join_confirm', { confirmation_token: preview.data.confirmation_token });
  check('http, form: the person was asked once, and the join made', asked.length === 1 && joined.data?.joined?.length === 1,
    { asked: asked.length, joined });
  await h.close();
}

// Two clients of the shared server pick the same ids: each hears its own answers.
{
  const one = await host({ url, token, sdk: 'v2', era: 'modern', label: 'http, one' });
  const two = await host({ url, token, sdk: 'v2', era: 'modern', label: 'http, two' });
  const since = (await one.call('queues_list'))._meta?.['com.tablora/state'];
  const [waited, searched] = await Promise.all([one.data('queues_wait', { since, timeout_seconds: 2 }),
    (async () => { await sleep(200); return two.data('venues_search', { query: 'taco' }); })()]);
  check('http: clients with the same ids keep their own answers', waited.timed_out === true && searched.data?.venues !== undefined,
    { waited, searched });
  // A call whose stream the client closes is cancelled: the next waits as usual.
  const aborted = new AbortController();
  const pending = one.client.callTool({ name: 'queues_wait', arguments: { timeout_seconds: 30 } }, { signal: aborted.signal })
    .then(() => 'answered', () => 'aborted');
  await sleep(500);
  aborted.abort();
  check('http: a closed stream ends the call', await pending === 'aborted');
  check('http: and the server goes on', (await one.data('queues_wait', { since, timeout_seconds: 1 })).timed_out === true);
  await one.close();
  await two.close();
}

// --- what it refuses, on the raw wire ------------------------------------------------------
const port = Number(new URL(url).port);
function raw({ method = 'POST', headers = {}, body = '', path = '/mcp' }) {
  return new Promise((res) => {
    // A connection of its own each time: Node would keep one alive and send the next on it.
    const req = httpRequest({ host: '127.0.0.1', port, method, path, agent: false, headers: { 'Content-Type': 'application/json', ...headers } },
      (r) => {
        let text = '';
        r.on('data', (d) => { text += d; });
        r.on('end', () => res({ status: r.statusCode, headers: r.headers, text }));
      });
    req.on('error', (e) => res({ status: 0, text: e.message }));
    req.end(body);
  });
}
const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {},
  clientInfo: { name: 'raw', version: '1' } } });
const bearer = { Authorization: `Bearer ${token}` };
const cases = [
  ['no token', { body: ping }, 401],
  ['another token', { body: ping, headers: { Authorization: `Bearer ${'0'.repeat(64)}` } }, 401],
  ['a token that only begins right', { body: ping, headers: { Authorization: `Bearer ${token.slice(0, 10)}` } }, 401],
  ['a Host not its own', { body: ping, headers: { ...bearer, Host: 'evil.example.com' } }, 403],
  ['a Host of another port', { body: ping, headers: { ...bearer, Host: `127.0.0.1:${port + 1}` } }, 403],
  ['an Origin not its own', { body: ping, headers: { ...bearer, Origin: 'http://evil.example.com' } }, 403],
  ['an Origin of a page in a sandbox', { body: ping, headers: { ...bearer, Origin: 'null' } }, 403],
  ['its own Origin', { body: ping, headers: { ...bearer, Origin: `http://localhost:${port}` } }, 200],
  ['an unknown session', { body: ping.replace('initialize', 'ping'), headers: { ...bearer, 'Mcp-Session-Id': 'nope' } }, 404],
  ['no session', { body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' }), headers: bearer }, 400],
  ['a body too large', { body: `{"x":"${'a'.repeat(5 << 20)}"}`, headers: bearer }, 413],
  ['not JSON', { body: '{', headers: bearer }, 400],
  ['a GET without a session', { method: 'GET', headers: bearer }, 405],
  ['another path', { path: '/other', body: ping, headers: bearer }, 404],
  ['a modern request whose headers say another method', { body: JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'tools/list',
    params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } } }),
  headers: { ...bearer, 'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'tools/call' } }, 400],
];
for (const [what, options, want] of cases) {
  const got = await raw(options);
  check(`refused: ${what}: ${want}`, got.status === want, { status: got.status, text: got.text.slice(0, 200) });
}

// Too many connections at once: the ones beyond the 32 are told to come back; then all
// is well.
const sockets = await Promise.all(Array.from({ length: 40 }, () => new Promise((res) => {
  const s = connect(port, '127.0.0.1', () => res(s));
  s.on('data', (d) => { s.heard = (s.heard ?? '') + d; });
  s.on('error', () => res(s));
})));
// The server holds at most 32 at once and these 40 stay open: at least 8 are told.
const told = () => sockets.filter((s) => /^HTTP\/1\.1 503/.test(s.heard ?? '')).length;
for (let t = 0; t < 100 && told() < 8; ++t) await sleep(50);
check('too many connections: those beyond the bound are told 503', told() >= 8, told());
for (const s of sockets) s.destroy();
await sleep(300);
check('and served again once they went', (await raw({ body: ping, headers: bearer })).status === 200);

// SIGTERM with a stream open ends the server at once.
{
  const h = await host({ url, token, sdk: 'v2', era: 'modern', label: 'http, ending' });
  const pending = h.client.callTool({ name: 'queues_wait', arguments: { timeout_seconds: 30 } }).catch(() => null);
  await sleep(300);
  const ending = Date.now();
  server.kill('SIGTERM');
  await new Promise((res) => server.once('exit', res));
  check('SIGTERM: the server ends within a second with a stream open', Date.now() - ending < 1500, Date.now() - ending);
  await pending;
  await h.close().catch(() => {});
}

// What it refuses to start with.
const refusedStart = (args) => spawnSync(bin, args, { env, encoding: 'utf8' });
const outside = refusedStart(['--http', '0.0.0.0:0', '--token-file', `${scratch}/token`]);
check('an address that is not loopback: exit 2, why', outside.status === 2 && /loopback/.test(outside.stderr), outside.stderr);
writeFileSync(`${scratch}/open-token`, 'a'.repeat(64));
chmodSync(`${scratch}/open-token`, 0o644);
const open = refusedStart(['--http', '127.0.0.1:0', '--token-file', `${scratch}/open-token`]);
check('a token file others may read: exit 1, why', open.status === 1 && /chmod 600/.test(open.stderr), open.stderr);
report('http');
