// One round of what a host hears of the queues, shared by the tests of every transport:
// the resources listed and read, a subscription (resources/subscribe with a handshake,
// subscriptions/listen without) that hears one notification per resource a booking
// touches and none for the baseline or after it ends, and queues_wait answering a change
// with progress meanwhile, or timed_out.
import { check } from './checks.mjs';

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
async function until(what, ms = 5000) {
  for (let t = 0; t < ms && !what(); t += 50) await sleep(50);
  return what();
}

// h: a host (host.mjs) on a server that reads every 0.2 s; join() makes a new entry and
// answers its ID; sandbox(path) posts to the sandbox; cli(...) runs tablora --json.
export async function queuesRound(h, { sdk, era, label }, { join, sandbox, cli }) {
  const a = join(), b = join();
  const { client } = h;
  const listed = await client.listResources();
  check(`${label}: tablora://queues is listed`, listed.resources?.some((r) => r.uri === 'tablora://queues'), listed);
  const templates = await client.listResourceTemplates();
  check(`${label}: the entry template is listed`, templates.resourceTemplates?.some((t) => t.uriTemplate === 'tablora://queues/{id}'), templates);
  const read = await client.readResource({ uri: 'tablora://queues' });
  const all = JSON.parse(read.contents?.[0]?.text ?? '{}');
  check(`${label}: reading the queues answers what queues_list does`, all.data?.queues?.data?.some((e) => e.id === a)
    && JSON.stringify(all) === JSON.stringify((await h.data('queues_list'))), all);
  const one = JSON.parse((await client.readResource({ uri: `tablora://queues/${a}` })).contents?.[0]?.text ?? '{}');
  check(`${label}: reading an entry answers it`, one.id === a && one.status === 'waiting', one);
  try {
    await client.readResource({ uri: 'tablora://queues/987654321' });
    check(`${label}: an entry that is not there`, false);
  } catch (e) {
    // -32002 with a handshake (which the v2 SDK hands over as -32602); -32602, which the
    // 2026-07-28 revision asks for, without.
    const want = era === 'modern' ? [-32602] : sdk === 'v1' ? [-32002] : [-32002, -32602];
    check(`${label}: an entry that is not there: not found`, want.includes(e.code), { code: e.code, message: e.message });
  }

  const uris = ['tablora://queues', `tablora://queues/${a}`];
  let listening;
  if (era === 'modern') {
    listening = await client.listen({ resourceSubscriptions: uris });
    check(`${label}: the listen stream is acknowledged with both resources`,
      JSON.stringify(listening.honoredFilter?.resourceSubscriptions?.sort()) === JSON.stringify([...uris].sort()), listening.honoredFilter);
  } else {
    for (const uri of uris) await client.subscribeResource({ uri });
  }
  await sleep(600);
  check(`${label}: nothing for the baseline`, h.updated.length === 0, h.updated);
  check(`${label}: booking`, await sandbox(`/_sandbox/queues/${a}/book`) === 200);
  await until(() => h.updated.length >= 2);
  await sleep(800);
  check(`${label}: one notification for each resource the booking touched`,
    JSON.stringify(h.updated.map((u) => u.uri).sort()) === JSON.stringify([...uris].sort()), h.updated);
  if (era === 'modern') check(`${label}: each carries its stream's id`, h.updated.every((u) => typeof u._meta?.['io.modelcontextprotocol/subscriptionId'] === 'string'), h.updated);

  // queues_wait: the named entry's change, before and after, with progress meanwhile.
  const progress = [];
  setTimeout(() => sandbox(`/_sandbox/queues/${b}/expire`), 2500);
  const waited = await h.data('queues_wait', { entry_id: b, timeout_seconds: 20 }, { onprogress: (p) => progress.push(p) });
  check(`${label}: queues_wait answers the entry's change`, waited.timed_out === false && waited.changes?.length === 1
    && waited.changes[0].id === b && waited.changes[0].before?.status === 'waiting' && waited.changes[0].after?.status === 'expired', waited);
  check(`${label}: progress while it waited`, progress.length >= 1 && /queue entry/.test(progress[0]?.message ?? ''), progress);
  const quiet = await h.data('queues_wait', { timeout_seconds: 1 });
  check(`${label}: queues_wait times out when nothing changes`, quiet.timed_out === true && quiet.changes?.length === 0, quiet);

  // Ended: nothing more comes.
  if (era === 'modern') await listening.close();
  else for (const uri of uris) await client.unsubscribeResource({ uri });
  const before = h.updated.length;
  cli('queues', 'leave', String(a), String(b), '--confirm');
  await sleep(800);
  check(`${label}: nothing after the subscriptions end`, h.updated.length === before, h.updated.slice(before));
}
