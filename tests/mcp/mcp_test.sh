#!/usr/bin/env bash
# Real MCP clients against tablora-mcp, which runs the real tablora against the sandbox.
#   agent     the whole agent task through the official SDK's client (v1)
#   elicitation  the person confirms changes and signs in through the host; progress
#   minimal   the server started with an agent host's few variables finds the session bus
#   modern    the revision without a handshake through the SDK's v2 client
#   protocol  the wire: malformed messages, revisions, concurrency, cancellation
#   inspector the MCP Inspector's CLI lists the tools and calls one
#   schemas   the JSON Schema files against `tablora schema` and the sandbox's answers
#   watch     the queues as resources, subscriptions, queues_wait and desktop notifications
#   timings  queues_wait in the timings hosts make, and the rate whatever listeners do
#   app      the queue view in Chromium through the official apps host bridge
#   calendar  a booking's calendar event through book, change and leave, in a parser and khal
#   http      the server over streamable HTTP through the SDKs' HTTP clients, and what it refuses
#   prompts   the prompts of a host's menu and the completion of their arguments
#   bundle    the MCP bundle through the bundle tool and an SDK host, and the registry's server.json
#   endurance the watch accelerated: 10,000 readings through storms, outages and refreshes
#   keyring   a keyring prompt nobody answers: calls wait, cancellable; the server still ends at once
# Usage: mcp_test.sh agent|elicitation|minimal|modern|protocol|keyring|inspector|schemas|watch|timings|app|calendar|http|prompts|bundle|endurance BIN_DIR
set -euo pipefail
which=$1
bin=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/sandbox.sh"
sandbox_scratch
auto=()
case $which in
  schemas | watch | timings | calendar | http | prompts | bundle) auto=(--auto-approve --interval 0) ;;
  endurance) auto=(--auto-approve --interval 0 --token-ttl 32) ;;
  app) auto=(--auto-approve --interval 0 --book-after 3) ;;
  *) auto=(--interval 1) ;;
esac
start_sandbox sandbox "$bin" "$scratch/sandbox.log" "${auto[@]}"
export TABLORA_API_URL=$sandbox_origin

case $which in
  agent) node "$here/agent_task.mjs" "$bin/tablora-mcp" "$sandbox_origin" ;;
  elicitation) node "$here/elicitation.mjs" "$bin/tablora-mcp" "$sandbox_origin" ;;
  minimal) unshare -rm bash "$here/minimal_env.sh" "$bin" "$sandbox_origin" "$scratch" ;;
  modern) node "$here/modern.mjs" "$bin/tablora-mcp" "$sandbox_origin" ;;
  protocol) python3 "$here/protocol_test.py" "$bin/tablora-mcp" "$sandbox_origin" ;;
  keyring) python3 "$here/keyring_prompt_test.py" "$bin/tablora-mcp" "$sandbox_origin" ;;
  schemas) node "$here/schema_files.mjs" "$bin" "$sandbox_origin" ;;
  watch) node "$here/watch.mjs" "$bin" "$sandbox_origin" "$scratch" ;;
  timings) node "$here/timings.mjs" "$bin" "$sandbox_origin" ;;
  app) node "$here/app_view.mjs" "$bin" "$sandbox_origin" "$scratch" ;;
  calendar) node "$here/calendar.mjs" "$bin" "$sandbox_origin" "$scratch" ;;
  http) node "$here/http.mjs" "$bin" "$sandbox_origin" "$scratch" ;;
  prompts) node "$here/prompts.mjs" "$bin/tablora-mcp" "$sandbox_origin" "$bin/tablora" ;;
  bundle) node "$here/bundle.mjs" "$bin" "$sandbox_origin" "$scratch" ;;
  endurance) python3 "$here/endurance_test.py" "$bin" "$sandbox_origin" "$scratch" ;;
  inspector)
    # The Inspector's CLI finds its own package.json from the working directory.
    cd "$here/node_modules/@modelcontextprotocol/inspector-cli/build"
    inspect() { node index.js "$bin/tablora-mcp" "$@" 2>"$scratch/inspector.err"; }
    names=$(inspect --method tools/list | python3 -c 'import json, sys; print(" ".join(sorted(t["name"] for t in json.load(sys.stdin)["tools"])))') ||
      { cat "$scratch/inspector.err"; exit 1; }
    want="account_show auth_login_start auth_login_wait auth_logout auth_status queues_join_confirm queues_join_preview queues_leave queues_list queues_wait venues_calendar venues_search"
    [ "$names" = "$want" ] || { echo "FAIL: the Inspector listed: $names"; exit 1; }
    code=$(inspect --method tools/call --tool-name auth_status | python3 -c 'import json, sys; print(json.load(sys.stdin)["structuredContent"]["error"]["code"])')
    [ "$code" = authentication_required ] || { echo "FAIL: auth_status through the Inspector: $code"; exit 1; }
    echo "inspector: 2 passed, 0 failed"
    ;;
  *) echo "usage: mcp_test.sh agent|elicitation|minimal|modern|protocol|keyring|inspector|schemas|watch|timings|app|calendar|http|prompts|bundle|endurance BIN_DIR" >&2; exit 2 ;;
esac
