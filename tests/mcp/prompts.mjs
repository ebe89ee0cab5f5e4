// The prompts a person picks from a host's menu, and the values a host offers while the
// person types their arguments, through every SDK host against the sandbox: both prompts
// listed with their arguments, each answering a message that names the tools to use,
// the required city checked; completion of the city from the restaurants the service
// lists, of dates and party sizes, and of a queue entry's ID for the resource templates.
// Usage: node prompts.mjs TABLORA_MCP SANDBOX_ORIGIN TABLORA
import { execFileSync } from 'node:child_process';
import { check, report } from './checks.mjs';
import { host, hosts } from './host.mjs';

const [bin, origin, tablora] = process.argv.slice(2);
const env = { ...process.env, TABLORA_API_URL: origin };
const cli = (...args) => JSON.parse(execFileSync(tablora, ['--json', ...args], { env }).toString());
execFileSync(tablora, ['auth', 'login', '--no-browser'], { env, stdio: 'ignore' });
const token = cli('queues', 'join', '--venue', '201', '--dates', '2027-11-02', '--start', '19:00', '--end', '21:00').data.confirmation_token;
const entry = cli('queues', 'join', '--confirm', token).data.joined[0].id;

for (const { sdk, era, label } of hosts) {
  const h = await host({ bin, sdk, era, env, label });
  const { client } = h;
  check(`${label}: prompts and completions are offered`, client.getServerCapabilities()?.prompts !== undefined
    && client.getServerCapabilities()?.completions !== undefined, client.getServerCapabilities());
  const { prompts } = await client.listPrompts();
  const find = prompts.find((p) => p.name === 'find_a_table');
  check(`${label}: two prompts, find_a_table with city required`, prompts.length === 2
    && prompts.some((p) => p.name === 'check_my_queues')
    && JSON.stringify(find?.arguments?.map((a) => [a.name, a.required])) === '[["city",true],["date",false],["party_size",false]]', prompts);

  const got = await client.getPrompt({ name: 'find_a_table', arguments: { city: 'San Francisco', date: '2027-11-02', party_size: '4' } });
  const text = got.messages?.[0]?.content?.text ?? '';
  check(`${label}: find_a_table asks for the search, the calendars and a preview, and a yes before joining`,
    got.messages.length === 1 && got.messages[0].role === 'user' && /in San Francisco on 2027-11-02 for a party of 4/.test(text)
    && /venues_search/.test(text) && /venues_calendar/.test(text) && /queues_join_preview/.test(text) && /said yes/.test(text), text);
  const queues = await client.getPrompt({ name: 'check_my_queues' });
  check(`${label}: check_my_queues names queues_list and queues_wait`, /queues_list/.test(queues.messages?.[0]?.content?.text)
    && /queues_wait/.test(queues.messages?.[0]?.content?.text), queues);
  for (const [what, params] of [['a required argument missing', { name: 'find_a_table', arguments: { date: '2027-11-02' } }],
    ['an unknown prompt', { name: 'no_such_prompt' }]]) {
    try {
      await client.getPrompt(params);
      check(`${label}: ${what} is refused`, false);
    } catch (e) {
      check(`${label}: ${what} is refused`, e.code === -32602, e.message);
    }
  }

  const values = async (ref, name, value) => (await client.complete({ ref, argument: { name, value } })).completion;
  const prompt = { type: 'ref/prompt', name: 'find_a_table' };
  const cities = await values(prompt, 'city', 'san');
  check(`${label}: cities as the service lists them, whatever the case typed`,
    JSON.stringify(cities.values) === '["San Francisco","San Jose"]' && cities.total === 2 && cities.hasMore === false, cities);
  check(`${label}: party sizes`, JSON.stringify((await values(prompt, 'party_size', '1')).values)
    === JSON.stringify(['1', ...Array.from({ length: 10 }, (_, i) => String(10 + i))]));
  const days = (await values(prompt, 'date', '')).values;
  check(`${label}: dates from today`, days.length === 60 && /^\d{4}-\d\d-\d\d$/.test(days[0]) && days[0] < days[1], days.slice(0, 2));
  for (const uri of ['tablora://queues/{id}', 'tablora://queues/{id}/calendar']) {
    const ids = await values({ type: 'ref/resource', uri }, 'id', String(entry).slice(0, 2));
    check(`${label}: the user's entry IDs for ${uri}`, ids.values.includes(String(entry)), ids);
  }
  await h.close();
}
report('prompts');
