// An agent host as the official SDKs make one: it starts tablora-mcp, lists the tools, then
// calls them, and checks every answer's structuredContent against the outputSchema it
// listed (the SDK itself checks the successful ones; here the failures too). The person
// behind the host answers what the server asks through `answer`.
//   const h = await host({ bin, sdk: 'v1' | 'v2', era: 'legacy' | 'modern', capabilities, args, env });
//   const h = await host({ url, token, sdk, era });   // a server over streamable HTTP
//   const result = await h.call('queues_list');       // the whole tool result
//   h.answer = (params) => ({ action: 'accept', content: { confirm: true } });
import { Client as ClientV1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as StdioV1 } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport as HttpV1 } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  ElicitRequestSchema, ElicitationCompleteNotificationSchema, ResourceUpdatedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioV2 } from '@modelcontextprotocol/client/stdio';
import { StreamableHTTPClientTransport as HttpV2 } from '@modelcontextprotocol/client';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { check } from './checks.mjs';

const silent = { debug() {}, info() {}, warn() {}, error() {} };

// The SDKs and revisions a host may speak: v1 (2025-11-25), v2 with the handshake
// (2025-11-25) and v2 without one (2026-07-28).
export const hosts = [
  { sdk: 'v1', era: 'legacy', label: 'v1 2025-11-25' },
  { sdk: 'v2', era: 'legacy', label: 'v2 2025-11-25' },
  { sdk: 'v2', era: 'modern', label: 'v2 2026-07-28' },
];

export async function host({ bin, url, token, sdk = 'v1', era = 'legacy', capabilities = {}, args = [], env = process.env, label = '' }) {
  const name = { name: 'tablora-test-host', version: '1.0.0' };
  let client;
  let transport;
  const requestInit = { headers: { Authorization: `Bearer ${token}` } };
  if (sdk === 'v1') {
    client = new ClientV1(name, { capabilities });
    transport = url ? new HttpV1(new URL(url), { requestInit }) : new StdioV1({ command: bin, args, env, stderr: 'inherit' });
  } else {
    const versionNegotiation = { mode: era === 'modern' ? { pin: '2026-07-28' } : 'legacy' };
    client = new ClientV2(name, { capabilities, versionNegotiation });
    transport = url ? new HttpV2(new URL(url), { requestInit, logger: silent })
      : new StdioV2({ command: bin, args, env, stderr: 'inherit', logger: silent });
  }
  const h = {
    client,
    transport,
    label,
    asked: [],
    completed: [],
    answer: () => ({ action: 'decline' }),
    tools: [],
    validators: {},
    updated: [],  // the resources/updated notifications' params, as they came
  };
  const onElicit = async (request) => {
    h.asked.push(request.params);
    return h.answer(request.params);
  };
  if (capabilities.elicitation) {
    if (sdk === 'v1') {
      client.setRequestHandler(ElicitRequestSchema, onElicit);
      client.setNotificationHandler(ElicitationCompleteNotificationSchema, (n) => h.completed.push(n.params.elicitationId));
    } else {
      client.setRequestHandler('elicitation/create', onElicit);
      client.setNotificationHandler('notifications/elicitation/complete', (n) => h.completed.push(n.params.elicitationId));
    }
  }
  const onUpdated = (n) => h.updated.push(n.params);
  if (sdk === 'v1') client.setNotificationHandler(ResourceUpdatedNotificationSchema, onUpdated);
  else client.setNotificationHandler('notifications/resources/updated', onUpdated);
  await client.connect(transport);
  h.instructions = client.getInstructions?.() ?? '';
  h.tools = (await client.listTools()).tools;
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  addFormats(ajv);
  for (const tool of h.tools) {
    try {
      h.validators[tool.name] = ajv.compile(tool.outputSchema);
      ajv.compile(tool.inputSchema);
    } catch (e) {
      check(`${label}: ${tool.name} has valid 2020-12 schemas`, false, e.message);
    }
  }
  h.tool = (toolName) => h.tools.find((t) => t.name === toolName);
  // A call as the host makes it; what the SDK throws (a protocol error) is thrown on.
  h.call = async (toolName, toolArgs = {}, options) => {
    // v1 takes a result schema before the options, v2 the options alone.
    const params = { name: toolName, arguments: toolArgs };
    const result = sdk === 'v1' ? await client.callTool(params, undefined, options) : await client.callTool(params, options);
    const validate = h.validators[toolName];
    check(`${label}: ${toolName} answers structuredContent`, result.structuredContent !== undefined, result);
    if (validate && result.structuredContent !== undefined)
      check(`${label}: ${toolName} answers what its outputSchema allows`, validate(result.structuredContent),
        { errors: validate.errors, answer: result.structuredContent });
    return result;
  };
  // The structuredContent alone.
  h.data = async (toolName, toolArgs = {}, options) => (await h.call(toolName, toolArgs, options)).structuredContent ?? {};
  h.close = () => client.close();
  return h;
}

// The person approves the sign-in code on the sandbox's page.
export async function approve(origin, code) {
  const r = await fetch(`${origin}/device`, { method: 'POST', body: new URLSearchParams({ user_code: code, action: 'approve' }) });
  return r.ok;
}

export const codeIn = (message) => /code ([A-Z0-9-]+)/.exec(message ?? '')?.[1];
