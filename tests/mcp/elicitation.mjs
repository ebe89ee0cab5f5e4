// The person decides, through the official SDKs' clients as hosts use them (the tools listed
// first, every answer checked against its listed outputSchema), against tablora-mcp and
// the sandbox. With each SDK and revision: a status check while signed out asks nobody
// and starts no sign-in; a sign-in the person declines ends cleanly; one the person
// approves on the sandbox's page ends signed in. Then, through the v1 client with form and
// URL elicitation: a join and a leave that the person declines, cancels and refuses
// (nothing changes at the sandbox) and then accepts; a change while signed out asks once,
// before the sign-in, and not again after it; a tool that needs a session answering
// -32042 while signed out; and a sign-in wait far longer than the client's time-out, kept
// alive by progress.
// Usage: node elicitation.mjs TABLORA_MCP SANDBOX_ORIGIN
import { check, report } from './checks.mjs';
import { approve, codeIn, host, hosts } from './host.mjs';

const [bin, origin] = process.argv.slice(2);
const both = { elicitation: { form: {}, url: {} } };

// --- who asks the person: the client, or the model, told so plainly -----------------------
const changes = ['queues_join_confirm', 'queues_leave'];
for (const { sdk, era, label } of hosts) {
  for (const [kind, capabilities] of [['no elicitation', {}], ['form', { elicitation: { form: {} } }]]) {
    const canAsk = kind === 'form';
    const h = await host({ bin, sdk, era, capabilities, label: `${label}, ${kind}` });
    check(`${label}, ${kind}: the instructions say who asks`, canAsk ? /confirms each change through the client/.test(h.instructions)
      : /cannot ask the user for you/.test(h.instructions) && /wait for the user to say yes/.test(h.instructions), h.instructions);
    for (const name of changes) {
      const tool = h.tool(name);
      check(`${label}, ${kind}: ${name} is destructive`, tool?.annotations?.destructiveHint === true, tool?.annotations);
      check(`${label}, ${kind}: ${name} says who asks`, canAsk ? /confirms the change through the client/.test(tool?.description)
        : /This client cannot ask the user for you: show the user .* only after they have said yes/.test(tool?.description),
      tool?.description);
    }
    for (const tool of h.tools) {
      const texts = [tool.description, ...Object.values(tool.inputSchema.properties ?? {}).map((p) => p.description ?? '')];
      check(`${label}: ${tool.name} speaks in tool words`, texts.every((t) => !/--[a-z]|Preview or confirm/.test(t)), texts);
    }
    await h.close();
    // With --require-person, a client that cannot ask is offered no change at all.
    const strict = await host({ bin, sdk, era, capabilities, args: ['--require-person'], label: `${label}, ${kind}, strict` });
    const names = strict.tools.map((t) => t.name);
    check(`${label}, ${kind}, --require-person: the change tools ${canAsk ? 'offered' : 'withheld'}`,
      changes.every((n) => names.includes(n) === canAsk) && names.includes('queues_join_preview'), names);
    check(`${label}, ${kind}, --require-person: the instructions say so`,
      canAsk || /offers it no tool that makes a change/.test(strict.instructions), strict.instructions);
    check(`${label}, ${kind}, --require-person: the instructions explain no tool they withhold`,
      canAsk || changes.every((n) => !strict.instructions.includes(n)), strict.instructions);
    if (!canAsk) {
      try {
        await strict.client.callTool({ name: 'queues_leave', arguments: { queue_entry_ids: [1], confirm: true } });
        check(`${label}, --require-person: a withheld tool is refused`, false);
      } catch (e) {
        check(`${label}, --require-person: a withheld tool is refused`, e.code === -32602, e.message);
      }
    }
    await strict.close();
  }
}

// --- the sign-in through each host ---------------------------------------------------------
for (const { sdk, era, label } of hosts) {
  const h = await host({ bin, sdk, era, capabilities: both, label });
  await h.data('auth_logout');
  let r = await h.call('auth_status');
  check(`${label}: signed out, the status says so`, r.isError === true
    && r.structuredContent?.error?.code === 'authentication_required', r.structuredContent);
  check(`${label}: the status asks nobody`, h.asked.length === 0, h.asked);

  h.answer = () => ({ action: 'decline' });
  r = await h.call('auth_login_start');
  check(`${label}: the person declines the sign-in page`, r.structuredContent?.error?.code === 'declined_by_user', r.structuredContent);
  r = await h.call('auth_login_wait', { timeout_seconds: 1 });
  check(`${label}: after a declined sign-in, none is under way`, r.structuredContent?.error?.code === 'authentication_required'
    && /no sign-in is under way/.test(r.structuredContent?.error?.message), r.structuredContent);

  h.answer = async (params) => {
    check(`${label}: sign-in: the URL is the sandbox page`, params.mode === 'url' && params.url.startsWith(origin), params);
    check(`${label}: the person approves`, await approve(origin, codeIn(params.message)));
    return { action: 'accept' };
  };
  r = await h.data('auth_login_start');
  check(`${label}: sign-in through the host ends signed in`, r.authenticated === true && typeof r.scope === 'string', r);
  r = await h.data('auth_status');
  check(`${label}: signed in`, typeof r.data?.account?.email === 'string', r);
  await h.close();
}

// --- v1 with form and URL elicitation: the person's answers -----------------------------------
const h = await host({ bin, sdk: 'v1', capabilities: both, label: 'v1' });
const { asked, completed } = h;

let r = await h.data('venues_search', { query: 'sushi', city: 'New York' });
const venue = r.data?.venues?.data?.[0];
r = await h.data('venues_calendar', { venue_id: venue.id });
const day = r.data?.calendar?.data?.days?.find((d) => d.status === 'available') ?? r.data?.calendar?.data?.days?.[1];
const preview = await h.data('queues_join_preview', { venue: venue.id, dates: day.date, start: '18:00', end: '20:00', party_size: 3 });
const token = preview.data?.confirmation_token;
check('a preview needs no confirmation', typeof token === 'string' && asked.length === 0, preview);

// The person says no in each way there is: nothing changes at the sandbox.
for (const [how, reply] of [['declines', { action: 'decline' }], ['cancels', { action: 'cancel' }],
  ['unticks the box', { action: 'accept', content: { confirm: false } }]]) {
  h.answer = () => reply;
  const before = asked.length;
  const result = await h.call('queues_join_confirm', { confirmation_token: token });
  check(`join: the person ${how}, a tool error`, result.isError === true
    && result.structuredContent?.error?.code === 'declined_by_user', result.structuredContent);
  check(`join: the person ${how}: asked once`, asked.length === before + 1);
  r = await h.data('queues_list');
  check(`join: the person ${how}: nothing joined`, (r.data?.queues?.data ?? []).length === 0, r);
}
const message = asked.at(-1)?.message ?? '';
check('join: the question shows the restaurant, party, date and times', message.includes(venue.name)
  && message.includes('party of 3') && message.includes(day.date) && message.includes('18:00 to 20:00'), message);
check('join: the question says the service may book', /book a table/.test(message), message);
check('join: the question asks for one boolean', JSON.stringify(asked.at(-1)?.requestedSchema?.required) === '["confirm"]'
  && asked.at(-1)?.requestedSchema?.properties?.confirm?.type === 'boolean', asked.at(-1));

h.answer = () => ({ action: 'accept', content: { confirm: true } });
r = await h.data('queues_join_confirm', { confirmation_token: token });
check('join: the person agrees, the queue is joined', Number.isInteger(r.data?.joined?.[0]?.id), r);
r = await h.data('queues_list');
const ids = (r.data?.queues?.data ?? []).map((e) => e.id);
check('join: one entry listed', ids.length === 1, r);

h.answer = () => ({ action: 'decline' });
let result = await h.call('queues_leave', { queue_entry_ids: ids, confirm: true });
check('leave: declined, a tool error', result.structuredContent?.error?.code === 'declined_by_user', result.structuredContent);
check('leave: the question shows the entry as listed', (asked.at(-1)?.message ?? '').includes(venue.name)
  && asked.at(-1).message.includes(`entry ${ids[0]}`), asked.at(-1)?.message);
r = await h.data('queues_list');
check('leave: declined, still listed', (r.data?.queues?.data ?? []).length === 1, r);
h.answer = () => ({ action: 'accept', content: { confirm: true } });
r = await h.data('queues_leave', { queue_entry_ids: ids, confirm: true });
check('leave: agreed, left', JSON.stringify(r.data?.left) === JSON.stringify(ids), r);

// A change while signed out: the person agrees once, signs in through the page the error
// names, and the retried call joins without asking again.
const second = (await h.data('queues_join_preview', { venue: venue.id, dates: day.date, start: '19:00', end: '21:00' }))
  .data?.confirmation_token;
await h.data('auth_logout');
h.answer = () => ({ action: 'accept', content: { confirm: true } });
let askedBefore = asked.length;
let elicitation;
try {
  await h.call('queues_join_confirm', { confirmation_token: second });
  check('signed out, a change: -32042', false);
} catch (e) {
  elicitation = e.data?.elicitations?.[0];
  check('signed out, a change: -32042 with the page', e.code === -32042 && elicitation?.mode === 'url', { code: e.code, data: e.data });
}
check('signed out, a change: the person was asked once', asked.length === askedBefore + 1, asked.slice(askedBefore));
check('the person approves the page from the error', await approve(origin, codeIn(elicitation?.message)));
for (let i = 0; i < 100 && completed.at(-1) !== elicitation?.elicitationId; i++) await new Promise((res) => setTimeout(res, 100));
r = await h.data('queues_join_confirm', { confirmation_token: second });
check('the retried change joins', Number.isInteger(r.data?.joined?.[0]?.id), r);
check('the retried change asked nobody again', asked.length === askedBefore + 1, asked.slice(askedBefore));
const joined = ((await h.data('queues_list')).data?.queues?.data ?? []).map((e) => e.id);
await h.data('queues_leave', { queue_entry_ids: joined, confirm: true });

// Signed out, a tool that needs a session asks for the sign-in page instead.
r = await h.data('auth_logout');
check('signed out', r.data?.revoked === true, r);
askedBefore = asked.length;
try {
  await h.call('queues_list');
  check('signed out: -32042', false);
} catch (e) {
  elicitation = e.data?.elicitations?.[0];
  check('signed out: -32042 with a URL elicitation', e.code === -32042 && elicitation?.mode === 'url'
    && elicitation.url.startsWith(origin) && typeof elicitation.elicitationId === 'string', { code: e.code, data: e.data });
}
check('the person approves the page from the error', await approve(origin, codeIn(elicitation?.message)));
for (let i = 0; i < 100 && completed.at(-1) !== elicitation?.elicitationId; i++) await new Promise((res) => setTimeout(res, 100));
check('the sign-in from the error is reported complete', completed.at(-1) === elicitation?.elicitationId, completed);
r = await h.data('queues_list');
check('the retried tool succeeds', Array.isArray(r.data?.queues?.data), r);
await h.close();

// --- progress keeps a long wait alive past the client's time-out ---------------------------
const plain = await host({ bin, sdk: 'v1', label: 'v1 without elicitation' });
await plain.data('auth_logout');
const started = await plain.data('auth_login_start');
check('without elicitation: two-tool sign-in still starts', typeof started?.user_code === 'string', started);
const progress = [];
const t0 = Date.now();
const waited = await plain.call('auth_login_wait', { timeout_seconds: 15 }, {
  timeout: 5000, resetTimeoutOnProgress: true, onprogress: (p) => { progress.push(p); },
});
check('a 15 s wait under a 5 s time-out completes', waited.structuredContent?.pending === true && Date.now() - t0 >= 14000,
  { ms: Date.now() - t0, result: waited.structuredContent });
check('progress came while it waited', progress.length >= 2, progress);
check('the progress names the page and code', progress.every((p) => p.message?.includes(started.user_code)
  && p.message.includes(started.verification_uri)), progress);
check('the person approves', await approve(origin, started.user_code));
r = await plain.data('auth_login_wait', { timeout_seconds: 60 });
check('without elicitation: the wait ends signed in', r?.authenticated === true, r);
await plain.close();

report('elicitation');
