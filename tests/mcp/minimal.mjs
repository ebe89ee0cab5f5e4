// tablora-mcp started as agent hosts start servers: with the SDK's default environment
// (HOME, LOGNAME, PATH, SHELL, TERM, USER) and the service's origin, nothing else.
//   node minimal.mjs TABLORA_MCP SANDBOX_ORIGIN no-bus   the sign-in fails at once, no code issued
//   node minimal.mjs TABLORA_MCP SANDBOX_ORIGIN bus      the session bus is found where systemd puts it
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { check, report } from './checks.mjs';

const [bin, origin, which] = process.argv.slice(2);
const env = { ...getDefaultEnvironment(), TABLORA_API_URL: origin };
const client = new Client({ name: 'tablora-minimal-test', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: bin, env, stderr: 'inherit' }));
const t0 = Date.now();
const started = await client.callTool({ name: 'auth_login_start', arguments: {} });
const r = started.structuredContent ?? {};
if (which === 'no-bus') {
  check('no bus: the sign-in fails with keyring_unavailable', started.isError === true && r.error?.code === 'keyring_unavailable', r);
  check('no bus: it says what to do', /DBUS_SESSION_BUS_ADDRESS/.test(r.error?.message ?? '') && /README/.test(r.error?.message ?? ''), r);
  check('no bus: no code is issued', r.user_code === undefined, r);
  check('no bus: at once', Date.now() - t0 < 10000, Date.now() - t0);
} else {
  check('bus found: a code is issued', typeof r.user_code === 'string', r);
  const approval = await fetch(`${origin}/device`, { method: 'POST', body: new URLSearchParams({ user_code: r.user_code, action: 'approve' }) });
  check('the person approves', approval.ok);
  const waited = (await client.callTool({ name: 'auth_login_wait', arguments: { timeout_seconds: 60 } })).structuredContent;
  check('bus found: signed in, the session kept', waited?.authenticated === true, waited);
  const status = (await client.callTool({ name: 'auth_status', arguments: {} })).structuredContent;
  check('bus found: the session is read back', typeof status?.email === 'string' || typeof status?.data === 'object', status);
}
await client.close();
report(`minimal environment, ${which}`);
