// The demo account at the sandbox as the MCP tests drive it from outside the server: the
// command line, signed in, and the sandbox's own test endpoints.
//   const { cli, sandbox, join } = account(binDir, origin, { env, month: '2027-06' });
//   cli('queues', 'list')            // what tablora --json printed, read
//   await sandbox('/_sandbox/queues/ID/book', { time: '19:30' })   // its status
//   join({ partySize: 4 })           // a new entry on the next free day of the month: its ID and date
import { execFileSync } from 'node:child_process';

export function account(binDir, origin, { env = { ...process.env, TABLORA_API_URL: origin }, month = '2027-06' } = {}) {
  const cli = (...args) => JSON.parse(execFileSync(`${binDir}/tablora`, ['--json', ...args], { env }).toString());
  const sandbox = async (path, form) =>
    (await fetch(`${origin}${path}`, { method: 'POST', body: form && new URLSearchParams(form) })).status;
  let day = 1;
  const join = ({ partySize } = {}) => {
    const date = `${month}-${String(day++).padStart(2, '0')}`;
    const size = partySize ? ['--party-size', String(partySize)] : [];
    const token = cli('queues', 'join', '--venue', '101', '--dates', date, '--start', '18:00', '--end', '20:00', ...size)
      .data.confirmation_token;
    return { id: cli('queues', 'join', '--confirm', token).data.joined[0].id, date };
  };
  execFileSync(`${binDir}/tablora`, ['auth', 'login', '--no-browser'], { env, stdio: 'ignore' });
  return { cli, sandbox, join, env };
}
