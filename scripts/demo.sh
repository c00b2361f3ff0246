#!/usr/bin/env bash
# Installs what the build needs, builds kelvane and its two stand-ins, and
# runs its main job, `kelvane profile --deep --emit`, against the simulated
# Ollama server (tools/) with the bundled machine description and the
# stand-ins first on PATH.
# Leaves nothing running. KELVANE_SIM_REALTIME=0 skips the simulated waits.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
model="${1:-qwen3.5:9b}"

bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only what the demo runs: the program and the two stand-ins (the machine
# description lands beside them when the build is configured).
cmake --build "$build" --target kelvane kelvane_sim_ollama kelvane_sim_powershell

kelvane="$build/src/main/kelvane"
bin="$build/tools/bin"
if [[ ! -x "$kelvane" ]]; then
  echo "demo: $kelvane was not built" >&2
  exit 1
fi

state="$(mktemp -d "${TMPDIR:-/tmp}/kelvane-demo.XXXXXX")"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
base="http://127.0.0.1:$port"

export PATH="$bin:$PATH"
export KELVANE_SIM_STATE="$state"
export OLLAMA_HOST="127.0.0.1:$port"
# Loads and generations take as long as they would on the simulated GPU.
export KELVANE_SIM_REALTIME="${KELVANE_SIM_REALTIME:-1}"

# Started from a subshell so that this shell does not report it when a
# restart of the A/B ends it.
sim_pid=$( ("$bin/ollama" serve >"$state/demo-serve.log" 2>&1 & echo $!) )

cleanup() {
  # The stop script of the PowerShell stand-in also ends any server that a
  # restart started during the demo; then our own child, in case it survived.
  KELVANE_SIM_STOP_PAUSE_MS=0 "$bin/powershell" -NoProfile -Command \
    "Get-Process 'ollama app','ollama','llama-server' -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue; Start-Sleep -Milliseconds 800; 'ok'" \
    >/dev/null 2>&1 || true
  kill "$sim_pid" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

ready=0
for _ in $(seq 1 100); do
  if python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "/api/version", timeout=1)' "$base" 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [[ $ready -ne 1 ]]; then
  echo "demo: the simulated server did not come up; its log:" >&2
  cat "$state/demo-serve.log" >&2
  exit 1
fi

echo "\$ kelvane --ollama $base list"
"$kelvane" --ollama "$base" list
echo
echo "\$ kelvane --ollama $base profile $model --deep --emit $state/Modelfile"
"$kelvane" --ollama "$base" profile "$model" --deep --emit "$state/Modelfile"
echo
echo "\$ cat $state/Modelfile"
cat "$state/Modelfile"
