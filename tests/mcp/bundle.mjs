// The MCP bundle and the registry entry as a host and the registry take them: the bundle
// tool's own validator passes the manifest, its unpacking gives a server that an SDK host
// starts as the manifest says (command from mcp_config, ${__dirname} filled in) and that
// serves the tools and prompts the manifest lists, over HTTPS-free loopback to the
// sandbox; server.json names that very file by its SHA-256, and keeps the registry's
// documented rules (its name, a description of at most 100 characters, an exact version,
// an mcpb package with the file's hash, stdio).
// Usage: node bundle.mjs BIN_DIR SANDBOX_ORIGIN SCRATCH
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { check, report } from './checks.mjs';
import { host } from './host.mjs';

const [binDir, origin, scratch] = process.argv.slice(2);
// The bundle tool's own command, as a publisher runs it.
const mcpb = fileURLToPath(new URL('node_modules/@anthropic-ai/mcpb/dist/cli/cli.js', import.meta.url));
const server = JSON.parse(readFileSync(`${binDir}/server.json`, 'utf8'));
const packaged = server.packages?.[0] ?? {};
const bundle = `${binDir}/${packaged.identifier?.split('/').pop()}`;

// The registry's entry.
const sha = createHash('sha256').update(readFileSync(bundle)).digest('hex');
check('server.json names the bundle by its SHA-256', packaged.registryType === 'mcpb' && packaged.fileSha256 === sha,
  { packaged, sha });
check('server.json keeps the registry\'s rules', /^[a-zA-Z0-9.-]+\/[a-zA-Z0-9._-]+$/.test(server.name)
  && server.description.length >= 1 && server.description.length <= 100 && /^\d+\.\d+\.\d+$/.test(server.version)
  && packaged.version === server.version && packaged.transport?.type === 'stdio' && /^https:\/\//.test(packaged.identifier)
  && server.$schema === 'https://static.modelcontextprotocol.io/schemas/2025-12-11/server.schema.json', server);

// The bundle tool: its validator, its info and its unpacking.
const unpacked = `${scratch}/unpacked`;
execFileSync('node', [mcpb, 'unpack', bundle, unpacked], { stdio: 'ignore' });
const validated = execFileSync('node', [mcpb, 'validate', `${unpacked}/manifest.json`]).toString();
check('the bundle tool validates the manifest', /validation passes/i.test(validated), validated);
const manifest = JSON.parse(readFileSync(`${unpacked}/manifest.json`, 'utf8'));
check('manifest 0.3, a binary server', manifest.manifest_version === '0.3' && manifest.server?.type === 'binary'
  && manifest.version === server.version, manifest.server);

// A host starts it as the manifest says, with the user's setting for the service.
const command = manifest.server.mcp_config.command.replace('${__dirname}', unpacked);
const env = { ...process.env, TABLORA_API_URL: origin };
for (const [k, v] of Object.entries(manifest.server.mcp_config.env ?? {}))
  env[k] = v.replace('${user_config.api_url}', origin);
execFileSync(`${binDir}/tablora`, ['auth', 'login', '--no-browser'], { env: { ...process.env, TABLORA_API_URL: origin }, stdio: 'ignore' });
const h = await host({ bin: command, sdk: 'v2', env, label: 'bundle' });
const listed = h.tools.map((t) => t.name).sort();
check('the unpacked server offers the tools the manifest lists', JSON.stringify(listed)
  === JSON.stringify(manifest.tools.map((t) => t.name).sort()), { listed, manifest: manifest.tools.map((t) => t.name) });
const prompts = (await h.client.listPrompts()).prompts.map((p) => p.name).sort();
check('and its prompts', JSON.stringify(prompts) === JSON.stringify(manifest.prompts.map((p) => p.name).sort()), prompts);
const searched = await h.data('venues_search', { query: 'sushi' });
check('and reaches the service with its transports beside it', Array.isArray(searched.data?.venues?.data), searched);
await h.close();
report('bundle');
