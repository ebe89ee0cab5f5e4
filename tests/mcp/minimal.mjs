// tablora-mcp started as agent hosts start servers: with the SDK's default environment
// (HOME, LOGNAME, PATH, SHELL, TERM, USER) and the service's origin, nothing else.
//   node minimal.mjs TABLORA_MCP SANDBOX_ORIGIN no-bus   every tool, through every host, answers
//                                                        keyring_unavailable and what to do; no code issued
//   node minimal.mjs TABLORA_MCP SANDBOX_ORIGIN bus      the session bus is found where systemd puts it
import { getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { check, report } from './checks.mjs';
import { approve, host, hosts } from './host.mjs';

const [bin, origin, which] = process.argv.slice(2);
const env = { ...getDefaultEnvironment(), TABLORA_API_URL: origin };

// Arguments each tool takes, so that nothing but the missing keyring can stop it.
const calls = {
  auth_login_start: {},
  auth_login_wait: { timeout_seconds: 1 },
  auth_status: {},
  auth_logout: {},
  account_show: {},
  venues_search: { query: 'sushi' },
  venues_calendar: { venue_id: 1 },
  queues_list: {},
  queues_wait: { timeout_seconds: 1 },
  queues_join_preview: { venue: 1, dates: '2027-03-01', start: '18:00', end: '20:00' },
  queues_join_confirm: { confirmation_token: 'a-token' },
  queues_leave: { queue_entry_ids: [1], confirm: true },
};

if (which === 'no-bus') {
  for (const { sdk, era, label } of hosts) {
    const h = await host({ bin, sdk, era, env, label });
    check(`${label}: every tool has its arguments here`,
      JSON.stringify(h.tools.map((t) => t.name).sort()) === JSON.stringify(Object.keys(calls).sort()), h.tools.map((t) => t.name));
    for (const tool of h.tools) {
      const t0 = Date.now();
      const r = (await h.call(tool.name, calls[tool.name] ?? {})).structuredContent ?? {};
      check(`${label}: no bus: ${tool.name} answers keyring_unavailable`, r.error?.code === 'keyring_unavailable', r);
      check(`${label}: no bus: ${tool.name} says what to do`, /DBUS_SESSION_BUS_ADDRESS/.test(r.error?.message ?? '')
        && /"Signing in over SSH, or without a desktop keyring" in the README/.test(r.error?.message ?? ''), r);
      check(`${label}: no bus: ${tool.name} at once`, Date.now() - t0 < 10000, Date.now() - t0);
    }
    // The resources say the same as the tools: the code and message in the error's data.
    const requests = [['reading tablora://queues', () => h.client.readResource({ uri: 'tablora://queues' })]];
    if (era !== 'modern') requests.push(['subscribing', () => h.client.subscribeResource({ uri: 'tablora://queues' })]);
    for (const [what, request] of requests) {
      try {
        await request();
        check(`${label}: no bus: ${what} is refused`, false);
      } catch (e) {
        check(`${label}: no bus: ${what} answers keyring_unavailable and what to do`, e.data?.code === 'keyring_unavailable'
          && /DBUS_SESSION_BUS_ADDRESS/.test(e.message ?? ''), { code: e.code, data: e.data, message: e.message });
      }
    }
    await h.close();
  }
} else {
  const h = await host({ bin, sdk: 'v1', env, label: 'bus' });
  const r = await h.data('auth_login_start');
  check('bus found: a code is issued', typeof r.user_code === 'string', r);
  check('the person approves', await approve(origin, r.user_code));
  const waited = await h.data('auth_login_wait', { timeout_seconds: 60 });
  check('bus found: signed in, the session kept', waited?.authenticated === true, waited);
  const status = await h.data('auth_status');
  check('bus found: the session is read back', typeof status?.data?.account?.email === 'string', status);
  await h.close();
}
report(`minimal environment, ${which}`);
