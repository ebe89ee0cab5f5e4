// The adapter between the conformance suite, which sends no credentials, and tablora-mcp's
// HTTP endpoint, which takes only requests that carry its token: every request goes on as
// it came, with Authorization added and the relay's own port in Host and Origin given as
// the server's, so that a foreign Host or Origin still reaches the server as foreign.
// Prints its endpoint URL, then relays until it is ended.
// Usage: node relay.mjs SERVER_URL TOKEN_FILE
import { readFileSync } from 'node:fs';
import { createServer, request } from 'node:http';

const [target, tokenFile] = process.argv.slice(2);
const token = readFileSync(tokenFile, 'utf8').trim();
const server = new URL(target);
const relay = createServer((req, res) => {
  const own = `:${relay.address().port}`;
  const asServer = (value) => (value && value.endsWith(own) ? value.slice(0, -own.length) + `:${server.port}` : value);
  const headers = { ...req.headers, authorization: `Bearer ${token}` };
  if (headers.host) headers.host = asServer(headers.host);
  if (headers.origin) headers.origin = asServer(headers.origin);
  const onward = request({ host: server.hostname, port: server.port, method: req.method, path: req.url, headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  onward.on('error', () => {
    if (!res.headersSent) res.writeHead(502);
    res.end();
  });
  req.pipe(onward);
  // The client closing its stream closes the server's: that is how a call is cancelled.
  res.on('close', () => onward.destroy());
});
relay.listen(0, '127.0.0.1', () => console.log(`http://localhost:${relay.address().port}/mcp`));
