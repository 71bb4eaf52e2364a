#!/usr/bin/env bash
# Run by hand: the official OpenAI Node SDK through the desktop program's gateway against a direct call to the
# same TLS provider on loopback (bench/gateway_openai_sdk.mjs prints the table). The program runs in folders of
# its own, with every outside host pointed at a closed loopback port; the provider is added with
# upsert_provider over tavrin-bridge. Usage: bench/gateway_openai_sdk.sh [build folder] (default build-release).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/build-release}/bin"
sdk="$root/.deps/openai-sdk-7.74.1"  # as scripts/setup pins it
[[ -x "$bin/Tavrin" && -x "$bin/tavrin-bridge" ]] || { echo "build Tavrin and tavrin-bridge into $bin first" >&2; exit 2; }
[[ -f "$sdk/node_modules/openai/package.json" ]] || { echo "run scripts/setup for the OpenAI SDK" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-sdk-bench.XXXXXX")"
desktop=""
cleanup() {
  if [[ -n "$desktop" ]]; then
    XDG_RUNTIME_DIR="$work/run" "$bin/tavrin-bridge" --ui tray-menu quit >/dev/null 2>&1 || true
    for _ in $(seq 50); do kill -0 "$desktop" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$desktop" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{home,data/Tavrin,config,cache,run}
chmod 700 "$work/run"

# The provider's certificate, from an authority of this run only.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 1 -subj /CN=tavrin-sdk-bench-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/provider.key" \
  -out "$work/provider.csr" -subj /CN=127.0.0.1 2>/dev/null
openssl x509 -req -in "$work/provider.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') -out "$work/provider.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
gateway_port="$(free_port)"
provider_port="$(free_port)"
closed="https://127.0.0.1:9"
printf '{"user_id":"bench"}' >"$work/data/Tavrin/current-user.json"

env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/run" TAVRIN_ROUTING_PORT="$gateway_port" TAVRIN_TEST_HOOKS_FILE="$work/hooks.json" \
  TAVRIN_EXTRA_CA_FILE="$work/ca.pem" TAVRIN_API_BASE_URL="$closed" TAVRIN_UPDATE_BASE="$closed" \
  TAVRIN_MODEL_HUB_BASE="$closed" TAVRIN_LLAMA_RELEASE_BASE="$closed" TAVRIN_CODEX_DOWNLOAD_BASE="$closed" \
  TAVRIN_SEARCH_HTML_URL="$closed/html/" TAVRIN_SEARCH_LITE_URL="$closed/lite/" \
  HTTP_PROXY= HTTPS_PROXY= ALL_PROXY= http_proxy= https_proxy= all_proxy= NO_PROXY=127.0.0.1 \
  "$bin/Tavrin" 2>"$work/desktop.err" &
desktop=$!
bridge() { XDG_RUNTIME_DIR="$work/run" "$bin/tavrin-bridge" "$@"; }
for _ in $(seq 300); do
  [[ -f "$work/hooks.json" ]] && bridge codex_approval_modes >/dev/null 2>&1 && break
  kill -0 "$desktop" 2>/dev/null || { cat "$work/desktop.err" >&2; exit 1; }
  sleep 0.1
done

provider="{\"provider\":{\"id\":\"bench\",\"kind\":\"open_ai_compatible\",\"display_name\":\"Bench\","
provider+="\"base_url\":\"https://127.0.0.1:$provider_port/v1\",\"api_key\":\"sk-bench\",\"models\":[\"up-model\"]}}"
bridge upsert_provider "$provider" | tail -1 | grep -q '"ok":true' || { echo "upsert_provider failed" >&2; exit 1; }

python3 - "$work/hooks.json" "$work/gateway-ca.pem" "$work/router-key" <<'EOF'
import json, sys
hooks = json.load(open(sys.argv[1]))
open(sys.argv[2], "w").write(hooks["router_ca_pem"])
open(sys.argv[3], "w").write(hooks["router_key"])
EOF
cat "$work/ca.pem" "$work/gateway-ca.pem" >"$work/both-ca.pem"
echo "load: $(uptime | sed 's/.*load/load/')"
OPENAI_SDK_ROOT="$sdk" GATEWAY_URL="https://127.0.0.1:$gateway_port" ROUTER_KEY="$(cat "$work/router-key")" \
  NODE_EXTRA_CA_CERTS="$work/both-ca.pem" PROVIDER_PORT="$provider_port" PROVIDER_CERT="$work/provider.pem" \
  PROVIDER_KEY="$work/provider.key" node "$root/bench/gateway_openai_sdk.mjs"
