#!/usr/bin/env bash
# Smoke tests of the Windows build: kelvane.exe under Wine against the Linux
# build's simulated Ollama server on a loopback port, its output compared
# byte for byte with the Linux binary's, and its child processes checked
# through an argument-recording stand-in placed next to it.
#
#   tests/windows/smoke.sh LINUX_BUILD WINDOWS_BUILD
#
# Commands that the build does not offer yet are reported as skipped.
set -euo pipefail

linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)

lin_kelvane=$linux/src/main/kelvane
lin_tools=$linux/tools/bin
win_kelvane=$win/src/main/kelvane.exe
win_tools=$win/tools/bin
recorder=$win/tests/windows/record_args.exe
with_env=$win/tests/windows/with_env.exe
# The wrapper of the cross build: its own prefix, no debug noise, and a Wine
# server started apart from our pipes (a server started by a command whose
# output we read would hold that pipe open for its whole life).
wine_run=$win/mingw-host-headers/wine-run
objdump=x86_64-w64-mingw32-objdump

for f in "$lin_kelvane" "$lin_tools/ollama" "$lin_tools/powershell" "$win_kelvane" "$win_tools/ollama.exe" \
  "$win_tools/powershell.exe" "$recorder" "$with_env" "$wine_run"; do
  if [ ! -e "$f" ]; then
    echo "smoke: $f is missing (is tests/windows part of the build?)" >&2
    exit 1
  fi
done

# Wine turns the Linux arguments and environment into UTF-16 by the
# locale's character set; under plain C every non-ASCII byte would be lost.
export LC_ALL=C.UTF-8
# Settings of the caller that would change what the runs see.
unset WINEPATH OLLAMA_HOST KELVANE_SIM_STATE KELVANE_SIM_MACHINE KELVANE_SIM_REALTIME KELVANE_SIM_STOP_PAUSE_MS \
  KELVANE_RECORD_ARGS KELVANE_RECORD_FORWARD KELVANE_WINE_RERUN_LOG
# The wrapper runs each program once: a rerun here (windows, below) starts
# again from fresh state.
export KELVANE_WINE_RERUN=0

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-smoke.XXXXXX")
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "  ok    $1"; }
fail() {
  echo "  FAIL  $1"
  shift
  for line in "$@"; do echo "        $line"; done
  failures=$((failures + 1))
}
skip() { echo "  skip  $1"; }

# The Windows form of an absolute Linux path (Wine's drive Z: is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# run NAME DIR COMMAND...: runs COMMAND in DIR with no input; keeps
# $work/NAME.out and $work/NAME.err and sets rc, and last and last_err (the
# run's name and the file that holds its standard error).
run() {
  local name=$1 dir=$2
  shift 2
  set +e
  (cd "$dir" && exec "$@") </dev/null >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
  set -e
  last=$name
  last_err=$work/$name.err
}

# On a busy machine Wine now and then ends a process of its own accord while
# it starts, before the program's own code runs: with status 1 and either
# its client's "wine client error:..." line on standard error or nothing
# written at all (the rule of the wrapper, cmake/wine-run.in, which runs
# each program once here). windows STEP ARGS...: runs STEP ARGS..., which
# sets up what its Windows run needs and then makes that run; a run that
# ended the way Wine ends one is noted and STEP runs once more from the
# start, and a second such end in a row fails.
windows() {
  "$@"
  ended_by_wine || return 0
  echo "  note  $last ended with $wine_end, running it once more"
  "$@"
  if ended_by_wine; then
    fail "$last: ended with $wine_end again"
  fi
}
ended_by_wine() {
  [ "$rc" = 1 ] || return 1
  # From the line's start on: a terminal's output holds cursor codes too.
  local line
  line=$({ grep -a -o -m 1 'wine client error:.*' "$last_err" || true; } | tr -d '\r')
  if [ -n "$line" ]; then
    wine_end="Wine's client error (status 1: $line)"
  elif [ ! -s "$work/$last.out" ] && [ ! -s "$work/$last.err" ]; then
    wine_end="status 1 and nothing written"
  else
    return 1
  fi
}

# Replaces every FROM with TO in FILE (plain text, not patterns).
replace() {
  local text
  text=$(cat "$1"; printf x)
  text=${text%x}
  printf '%s' "${text//"$2"/"$3"}" >"$1"
}

# same LABEL EXPECTED_FILE ACTUAL_FILE: passes when the bytes are equal.
same() {
  if cmp -s "$2" "$3"; then
    pass "$1"
  else
    mapfile -t lines < <(diff --text -u "$2" "$3" | head -n 20)
    fail "$1" "${lines[@]}"
  fi
}

# status LABEL EXPECTED ACTUAL NAME: compares exit statuses and shows the
# run's standard error when they differ.
status() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    mapfile -t lines < <(head -n 10 "$work/$4.err")
    fail "$1" "exit status $3, expected $2" "${lines[@]}"
  fi
}

# The bundled machine with one more model whose name holds an em dash and a
# non-ASCII letter, one whose stated context has 0 in its low 32 bits, and no
# jitter, so that two runs measure the same.
python3 - "$lin_tools/default-machine.json" "$work/machine.json" <<'EOF'
import json, sys
machine = json.load(open(sys.argv[1], encoding="utf-8"))
machine["jitter"] = 0
extra = dict(machine["models"][-1])
extra["name"] = "caf\u00e9\u2014tiny:1b"
machine["models"].append(extra)
no_rung = dict(machine["models"][-1])
no_rung["name"] = "ctx4g:1b"
no_rung["context_length"] = 4294967296
machine["models"].append(no_rung)
json.dump(machine, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False, indent=1)
EOF

# sim_up: starts a simulated server of its own on a free loopback port, in a
# fresh state folder; sets state and base. A fresh one per run keeps the
# loaded model and the load durations of one run out of the next.
sim_up() {
  state=$(mktemp -d "$work/state.XXXXXX")
  cp "$work/machine.json" "$state/machine.json"
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  KELVANE_SIM_STATE=$state OLLAMA_HOST=127.0.0.1:$port "$lin_tools/ollama" serve </dev/null >"$state/sim.out" 2>&1 &
  local pid=$!
  sim_pids+=("$pid")
  base=http://127.0.0.1:$port
  # It writes its pid file once it listens, and a server that cannot listen
  # ends. The time limit only catches one that hangs: with every core busy a
  # start takes seconds.
  local give_up=$((SECONDS + 300))
  until [ -s "$state/ollama.pid" ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$give_up" ]; then
      echo "smoke: the simulated server did not come up:" >&2
      cat "$state/sim.out" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# The program and its stand-ins sit in folders whose names hold a blank and a
# non-ASCII letter; the current folder of every run holds recording copies
# under the stand-ins' names, which must never be the ones started.
app="$work/app é"
cwd_trap="$work/cwd trap"
mkdir -p "$app" "$cwd_trap"
cp "$win_kelvane" "$app/kelvane.exe"
cp "$recorder" "$cwd_trap/powershell.exe"
cp "$recorder" "$cwd_trap/ollama.exe"
records=$work/records
win_records=$(winpath "$records")

echo "kelvane.exe under Wine"

# --- A self-contained executable ------------------------------------------
mapfile -t dlls < <("$objdump" -p "$win_kelvane" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
foreign=()
for dll in "${dlls[@]}"; do
  # The MinGW runtime and every library built with it are named lib*.dll; no
  # DLL of Windows itself is.
  case $dll in
    lib*) foreign+=("$dll") ;;
  esac
done
if [ ${#dlls[@]} -gt 0 ] && [ ${#foreign[@]} -eq 0 ]; then
  pass "imports system DLLs only (${dlls[*]})"
else
  fail "imports DLLs that Windows does not have: ${foreign[*]:-(no import table read)}"
fi

# --- Command line and help -------------------------------------------------
# The Windows build shows itself as kelvane.exe in the usage text; apart from
# that name its help matches the Linux build's.
run lin-noargs "$work" "$lin_kelvane"
windows run win-noargs "$cwd_trap" "$wine_run" "$app/kelvane.exe"
status "no arguments: status 2" 2 "$rc" win-noargs
replace "$work/lin-noargs.err" "Usage: kelvane " "Usage: kelvane.exe "
same "no arguments: the help on standard error" "$work/lin-noargs.err" "$work/win-noargs.err"
same "no arguments: nothing on standard output" /dev/null "$work/win-noargs.out"

run lin-help "$work" "$lin_kelvane" --help
windows run win-help "$cwd_trap" "$wine_run" "$app/kelvane.exe" --help
status "--help: status 0" 0 "$rc" win-help
replace "$work/lin-help.out" "Usage: kelvane " "Usage: kelvane.exe "
same "--help: the help on standard output, naming kelvane.exe" "$work/lin-help.out" "$work/win-help.out"

# A non-ASCII argument comes back unchanged in the usage error: the command
# line is read as wide text, and standard error carries UTF-8.
odd=$'l\xc3\xafst\xe2\x80\x94x'
run lin-odd "$work" "$lin_kelvane" "$odd"
windows run win-odd "$cwd_trap" "$wine_run" "$app/kelvane.exe" "$odd"
status "unknown command: status 2" 2 "$rc" win-odd
replace "$work/lin-odd.err" "Usage: kelvane " "Usage: kelvane.exe "
same "unknown command: the same message, non-ASCII name intact" "$work/lin-odd.err" "$work/win-odd.err"

# --- list ------------------------------------------------------------------
sim_up
run lin-list "$work" "$lin_kelvane" --ollama "$base" list
windows run win-list "$cwd_trap" "$wine_run" "$app/kelvane.exe" --ollama "$base" list
status "list: status 0" 0 "$rc" win-list
same "list: the model list of the Linux build" "$work/lin-list.out" "$work/win-list.out"
# To a pipe the console writes UTF-8 bytes, not the console's UTF-16.
if grep -q $'caf\xc3\xa9\xe2\x80\x94tiny:1b' "$work/win-list.out"; then
  pass "list: the em dash arrives as the UTF-8 bytes E2 80 94"
else
  fail "list: no UTF-8 em dash in the output" "$(od -An -tx1 "$work/win-list.out" | tail -n 3)"
fi
# On a terminal Wine gives the program a console, and shows what is written
# to it in the terminal's UTF-8: text written as UTF-16 comes out intact,
# UTF-8 bytes written as they are would come out in the console's OEM code
# page. The console's own line ends and cursor codes come along.
# Wine writes its own lines to the terminal too.
win_console() {
  local command
  command=$(printf '%q ' "$wine_run" "$app/kelvane.exe" --ollama "$base" list)
  set +e
  (cd "$cwd_trap" && SHELL=/bin/bash script -qec "$command" /dev/null) </dev/null >"$work/win-console.out" \
    2>"$work/win-console.err"
  rc=$?
  set -e
  last=win-console
  last_err=$work/win-console.out
}
windows win_console
status "list on a console: status 0" 0 "$rc" win-console
if grep -q $'caf\xc3\xa9\xe2\x80\x94tiny:1b' "$work/win-console.out"; then
  pass "list on a console: the em dash shows as written"
else
  fail "list on a console: the em dash is mangled" "$(od -An -tx1 "$work/win-console.out" | tail -n 3)"
fi

windows run win-list-down "$cwd_trap" "$wine_run" "$app/kelvane.exe" --ollama "http://127.0.0.1:9" list
status "list, no server: status 1" 1 "$rc" win-list-down
if grep -q '^error listing models: ' "$work/win-list-down.err"; then
  pass "list, no server: the error line on standard error"
else
  fail "list, no server: unexpected standard error" "$(head -n 3 "$work/win-list-down.err")"
fi

# not_offered NAME: true when the Linux build says that a command is not in
# this build yet.
not_offered() { grep -q "is not available in this build" "$work/$1.err"; }

# --- profile ---------------------------------------------------------------
# Next to kelvane.exe a recording powershell.exe hands each call on to the
# PowerShell stand-in: it is found in the program's own folder, ahead of the
# one on the search path, and it shows what arrived. The hardware scripts
# hold blanks, single quotes, braces, $ and backslashes.
mapfile -t probe_scripts <<'EOF'
(Get-CimInstance Win32_VideoController | Sort-Object AdapterRAM -Descending | Select-Object -First 1).Name
$best=0; Get-ChildItem 'HKLM:\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}' -ErrorAction SilentlyContinue | ForEach-Object { $v=(Get-ItemProperty $_.PSPath -Name 'HardwareInformation.qwMemorySize' -ErrorAction SilentlyContinue).'HardwareInformation.qwMemorySize'; if ($v -is [long] -and $v -gt $best) { $best=$v } }; if ($best -gt 0) { $best }
$log = Join-Path $env:LOCALAPPDATA 'Ollama\server.log'; if (Test-Path $log) { Get-Content $log -Tail 500 -ErrorAction SilentlyContinue }
EOF
emit_dir="$work/emit ü"
mkdir -p "$emit_dir"
sim_up
run lin-profile "$work" env PATH="$lin_tools:$PATH" KELVANE_SIM_STATE="$state" \
  "$lin_kelvane" --ollama "$base" profile qwen3.5:9b --emit "$emit_dir/linux.Modelfile"
if not_offered lin-profile; then
  skip "profile: not in this build yet"
else
  lin_state=$state
  win_profile() {
    cp "$recorder" "$app/powershell.exe"
    rm -f "$records" "$emit_dir/win.Modelfile"
    sim_up
    run win-profile "$cwd_trap" env WINEPATH="$(winpath "$win_tools")" KELVANE_SIM_STATE="$(winpath "$state")" \
      KELVANE_RECORD_ARGS="$win_records" KELVANE_RECORD_FORWARD="$(winpath "$win_tools")" \
      "$wine_run" "$app/kelvane.exe" --ollama "$base" profile qwen3.5:9b --emit "$(winpath "$emit_dir")\\win.Modelfile"
    rm -f "$app/powershell.exe"
  }
  windows win_profile
  status "profile: status 0" 0 "$rc" win-profile
  replace "$work/lin-profile.out" "$emit_dir/linux.Modelfile" "$(winpath "$emit_dir")\\win.Modelfile"
  same "profile: the report of the Linux build" "$work/lin-profile.out" "$work/win-profile.out"
  same "profile: the --emit Modelfile" "$emit_dir/linux.Modelfile" "$emit_dir/win.Modelfile"
  for script in "${probe_scripts[@]}"; do
    printf '%s\0' "$(winpath "$app")\\powershell.exe" powershell -NoProfile -Command "$script"
    printf '\n'
  done >"$work/profile-calls.expected"
  same "profile: PowerShell from the own folder, each script arriving unchanged" \
    "$work/profile-calls.expected" "$records"
fi

# --- no context size to sweep ---------------------------------------------
# A model that states 4294967296 tokens leaves no rung in the ladder: profile
# and apply stop before any sample, with the stated length shown whole.
for cmd in profile apply; do
  sim_up
  run "lin-$cmd-no-rung" "$work" env PATH="$lin_tools:$PATH" KELVANE_SIM_STATE="$state" \
    "$lin_kelvane" --ollama "$base" "$cmd" ctx4g:1b
  if not_offered "lin-$cmd-no-rung"; then
    skip "$cmd, no context size to sweep: not in this build yet"
    continue
  fi
  win_no_rung() {
    sim_up
    run "win-$1-no-rung" "$cwd_trap" env WINEPATH="$(winpath "$win_tools")" KELVANE_SIM_STATE="$(winpath "$state")" \
      "$wine_run" "$app/kelvane.exe" --ollama "$base" "$1" ctx4g:1b
  }
  windows win_no_rung "$cmd"
  status "$cmd, no context size to sweep: status 1" 1 "$rc" "win-$cmd-no-rung"
  same "$cmd, no context size to sweep: the progress of the Linux build" "$work/lin-$cmd-no-rung.out" \
    "$work/win-$cmd-no-rung.out"
  option=--ctx
  [ "$cmd" = apply ] && option=--num-ctx
  printf "error: no context size to sweep: model 'ctx4g:1b' states a native context of 4294967296 (pass %s)\n" \
    "$option" >"$work/$cmd-no-rung.expected"
  same "$cmd, no context size to sweep: the message, the length whole" "$work/$cmd-no-rung.expected" \
    "$work/win-$cmd-no-rung.err"
done

# --- apply -----------------------------------------------------------------
# The home folder's name holds blanks, a quote, braces, $ and non-ASCII
# letters: USERPROFILE is read as wide text, the Modelfile path is joined with
# a backslash, and `ollama create` gets it as one argument. The recording
# ollama.exe sits next to kelvane.exe; powershell.exe is found on the search
# path, past the recording copy in the current folder.
home_name="zoë — it's {x} \$y"
mkdir -p "$work/home-linux/$home_name" "$work/home-win/$home_name"
lin_home=$work/home-linux/$home_name
win_home=$(winpath "$work/home-win/$home_name")
sim_up
run lin-apply "$work" env PATH="$lin_tools:$PATH" KELVANE_SIM_STATE="$state" USERPROFILE="$lin_home" \
  "$lin_kelvane" --ollama "$base" apply qwen3.5:9b --num-ctx 8192 --kv-type q8_0
if not_offered lin-apply; then
  skip "apply: not in this build yet"
else
  lin_state=$state
  run lin-apply-list "$work" "$lin_kelvane" --ollama "$base" list
  win_apply() {
    cp "$recorder" "$app/ollama.exe"
    rm -f "$records" "$work/home-win/$home_name/qwen3.5-tuned.Modelfile"
    sim_up
    # USERPROFILE is set from inside Windows: Wine gives a program started
    # from Linux a USERPROFILE of its own.
    run win-apply "$cwd_trap" env WINEPATH="$(winpath "$win_tools")" KELVANE_SIM_STATE="$(winpath "$state")" \
      KELVANE_RECORD_ARGS="$win_records" KELVANE_RECORD_FORWARD="$(winpath "$win_tools")" \
      "$wine_run" "$with_env" "USERPROFILE=$win_home" -- "$(winpath "$app")\\kelvane.exe" \
      --ollama "$base" apply qwen3.5:9b --num-ctx 8192 --kv-type q8_0
    rm -f "$app/ollama.exe"
  }
  windows win_apply
  status "apply: status 0" 0 "$rc" win-apply
  replace "$work/lin-apply.out" "$lin_home/" "$win_home\\"
  same "apply: the steps of the Linux build, with the Windows path" "$work/lin-apply.out" "$work/win-apply.out"
  printf 'FROM qwen3.5:9b\nPARAMETER num_ctx 8192\n' >"$work/modelfile.expected"
  same "apply: the Modelfile in the wide USERPROFILE" "$work/modelfile.expected" \
    "$work/home-win/$home_name/qwen3.5-tuned.Modelfile"
  {
    printf '%s\0' "$(winpath "$app")\\ollama.exe" ollama create qwen3.5-tuned -f "$win_home\\qwen3.5-tuned.Modelfile"
    printf '\n'
  } >"$work/apply-calls.expected"
  same "apply: ollama from the own folder, the path one argument; no call from the current folder" \
    "$work/apply-calls.expected" "$records"
  same "apply: the user environment that PowerShell persisted" "$lin_state/user-env.json" "$state/user-env.json"
  run win-apply-list "$work" "$lin_kelvane" --ollama "$base" list
  same "apply: the tuned model is listed" "$work/lin-apply-list.out" "$work/win-apply-list.out"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures smoke test(s) of kelvane.exe failed" >&2
  exit 1
fi
echo "smoke tests of kelvane.exe passed"
