#!/usr/bin/env bash
# Transfers across a distance: razu against lrzsz (sz/rz, ZMODEM) and
# C-Kermit over loopback TCP through bench/delay_proxy, which delays every
# byte by half the round trip in each direction and does not limit the
# rate. For each round trip: one file of random data (MB/s), a batch of
# small files (files per second) and a 1-byte file (time to complete).
# Every received file is compared with its source; a run that did not
# deliver identical files is reported as failed, not measured.
#
# A run is timed from the sender's start to the end of both programs (the
# receiver listens before the sender starts). A tool whose run at full
# size would take much longer than --budget seconds moves less: each tool
# starts with 64 KiB (10 files) and moves more only while a run takes less
# than half the budget, each time what the last run's rate would move in
# the budget. The tables and the data say which size each tool
# moved.
#
# Not part of the test suite: the defaults take about five minutes.

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

RTTS="0 10 50 100"
ALL_TOOLS="razu-shunt razu-dial razu-ws zmodem kermit"
TOOLS=$ALL_TOOLS
ALL_FIGURES="proxy big many one-byte"
FIGURES=$ALL_FIGURES
SIZE=$((16 * 1024 * 1024))
FILES=200
FILE_SIZE=1024
BUDGET=10
REPEATS=1
RAZU_CONFIGS=()
BUILD="$ROOT/build/release"
WORK="$ROOT/build/compare/latency"
PLOT="$ROOT/docs/latency.png"
DATA="$ROOT/docs/latency.tsv"
REPLOT=no
FIRST_SIZE=$((64 * 1024))
FIRST_FILES=10
ONE_BYTE_REPEATS=5
PROXY_CHECK_SIZE=$((256 * 1024 * 1024))

usage() {
    cat <<EOF
usage: $0 [options]
  --rtts LIST       round trips in ms (default "$RTTS"); the proxy delays
                    each direction by half
  --tools LIST      among "$ALL_TOOLS" (default all):
                    razu-shunt: line shunt, 8-bit, over tcp; razu-dial: the
                    dial-up variant over tcp; razu-ws: line shunt over a
                    websocket; zmodem: sz and rz through socat; kermit:
                    C-Kermit on a raw TCP socket
  --figures LIST    among "$ALL_FIGURES" (default all): proxy: the
                    proxy's own round trip and rate; big: one file of
                    random data; many: a batch of small files; one-byte: a
                    1-byte file
  --size BYTES      file of the big figure (default $SIZE)
  --files N         files in the batch (default $FILES)
  --file-size BYTES size of each file of the batch (default $FILE_SIZE)
  --budget SECONDS  about how long one run of big or many may take: a
                    tool moves from 64 KiB (10 files) up to the full size
                    in runs of growing size, and stops at the first that
                    takes half of this or more (default $BUDGET)
  --repeats N       runs per figure, tool and round trip; the median is
                    kept (default $REPEATS; one-byte makes at least
                    $ONE_BYTE_REPEATS, they are short)
  --razu LABEL=ARGS runs the razu tools with these further arguments, to
                    both ends, named TOOL/LABEL; repeat to compare several
                    settings in one run (default: one setting, no label,
                    with the arguments of the environment variable
                    RAZU_ARGS, if set)
  --build DIR       build directory holding bin/razu, the plug-ins and
                    bin/delay_proxy; built when missing (default
                    build/release, the release preset)
  --work DIR        scratch directory for data and logs (default
                    build/compare/latency)
  --data FILE       results, one line per figure, tool and round trip
                    (default docs/latency.tsv)
  --plot FILE       PNG of throughput against round trip, or "none"
                    (default docs/latency.png)
  --replot          no transfers: print the tables and draw the plot again
                    from the results in --data
EOF
    exit 2
}

while [[ $# -gt 0 ]]; do
    case "$1" in
        --rtts) RTTS=$2; shift 2 ;;
        --tools) TOOLS=$2; shift 2 ;;
        --figures) FIGURES=$2; shift 2 ;;
        --size) SIZE=$2; shift 2 ;;
        --files) FILES=$2; shift 2 ;;
        --file-size) FILE_SIZE=$2; shift 2 ;;
        --budget) BUDGET=$2; shift 2 ;;
        --repeats) REPEATS=$2; shift 2 ;;
        --razu) RAZU_CONFIGS+=("$2"); shift 2 ;;
        --build) BUILD=$(realpath -m "$2"); shift 2 ;;
        --work) WORK=$(realpath -m "$2"); shift 2 ;;
        --data) DATA=$(realpath -m "$2"); shift 2 ;;
        --plot) PLOT=$2; shift 2 ;;
        --replot) REPLOT=yes; shift ;;
        *) usage ;;
    esac
done

for n in "$SIZE" "$FILES" "$FILE_SIZE" "$BUDGET" "$REPEATS"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
for r in $RTTS; do
    [[ "$r" =~ ^[0-9]+$ ]] || { echo "not a round trip in ms: $r" >&2; exit 2; }
done
for t in $TOOLS; do
    [[ " $ALL_TOOLS " == *" $t "* ]] || { echo "unknown tool: $t" >&2; exit 2; }
done
for f in $FIGURES; do
    [[ " $ALL_FIGURES " == *" $f "* ]] || { echo "unknown figure: $f" >&2; exit 2; }
done
[[ ${#RAZU_CONFIGS[@]} -gt 0 ]] || RAZU_CONFIGS=("=${RAZU_ARGS:-}")
for c in "${RAZU_CONFIGS[@]}"; do
    [[ "$c" =~ ^[A-Za-z0-9._-]*= ]] || { echo "--razu takes LABEL=ARGS (LABEL of letters, digits, . _ -): $c" >&2; exit 2; }
done

# shellcheck source=bench/compare_common.sh
source "$ROOT/bench/compare_common.sh"

# Kills what this script left running when it stops early.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

# ---- Data ----

# Prints the directory holding the file of `bytes` random bytes,
# RANDOM.DAT, the first bytes of one file of $SIZE.
big_source() {
    local bytes=$1 dir="$WORK/data/big-$1" full="$WORK/data/big-$SIZE/RANDOM.DAT"
    if [[ ! -f "$full" ]]; then
        mkdir -p "$(dirname "$full")"
        head -c "$SIZE" /dev/urandom >"$full"
    fi
    if [[ ! -f "$dir/RANDOM.DAT" ]]; then
        mkdir -p "$dir"
        head -c "$bytes" "$full" >"$dir/RANDOM.DAT"
    fi
    echo "$dir"
}

# Prints the directory holding the first `count` of $FILES files of
# $FILE_SIZE random bytes, F0001.DAT on.
many_source() {
    local count=$1 all="$WORK/data/many-$FILE_SIZE-$FILES" dir="$WORK/data/many-$FILE_SIZE-$FILES-$1" i
    if [[ ! -d "$all" ]]; then
        mkdir -p "$all"
        for ((i = 1; i <= FILES; i++)); do
            head -c "$FILE_SIZE" /dev/urandom >"$all/$(printf 'F%04d.DAT' "$i")"
        done
    fi
    if [[ ! -d "$dir" ]]; then
        mkdir -p "$dir"
        for ((i = 1; i <= count; i++)); do
            cp "$all/$(printf 'F%04d.DAT' "$i")" "$dir/"
        done
    fi
    echo "$dir"
}

one_byte_source() {
    local dir="$WORK/data/one"
    if [[ ! -f "$dir/ONE.DAT" ]]; then
        mkdir -p "$dir"
        head -c 1 /dev/urandom >"$dir/ONE.DAT"
    fi
    echo "$dir"
}

# ---- One transfer through the proxy ----

# True once something listens on TCP port $1.
listening() {
    local hex
    hex=$(printf '%04X' "$1")
    awk -v p=":$hex" '$2 ~ p "$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp*
}

# Starts a proxy to 127.0.0.1:$3 delaying each direction by half of $2 ms,
# its output in $1; sets PROXY_PID and PROXY_PORT.
start_proxy() {
    local dir=$1 rtt=$2 target=$3 delay
    delay=$(awk -v r="$rtt" 'BEGIN { print r / 2 }')
    "$PROXY" --delay-ms "$delay" --target "127.0.0.1:$target" >"$dir/proxy.out" 2>"$dir/proxy.err" &
    PROXY_PID=$!
    PROXY_PORT=
    until [[ -n "$PROXY_PORT" ]]; do
        kill -0 "$PROXY_PID" 2>/dev/null || { echo "the delay proxy did not start: $(cat "$dir/proxy.err")" >&2; exit 1; }
        sleep 0.01
        PROXY_PORT=$(awk '$1 == "ready" { print $2 }' "$dir/proxy.out")
    done
}

stop_proxy() {
    kill "$PROXY_PID" 2>/dev/null || true
    wait "$PROXY_PID" 2>/dev/null || true
}

# C-Kermit on a raw TCP socket (no Telnet), binary files, no delay before
# sending, and no command sent first to start a Kermit on a remote shell
# (its sender waits 0.4 s after that command).
kermit_script() {
    local connection=$1 action=$2
    cat <<EOF
$connection
if fail exit 1
set file type binary
set delay 0
set protocol kermit {} {} {}
$action
if fail exit 1
exit 0
EOF
}

# Writes $dir/rx.sh (the receiver, listening on 127.0.0.1:$port into
# $dir/out) and $dir/tx.sh (the sender of every file in $src, calling the
# proxy at $pport) for a tool; $extra are razu's further arguments.
write_commands() {
    local tool=$1 extra=$2 dir=$3 port=$4 pport=$5 src=$6
    local razu out files names=() f rx tx
    razu=$(printf '%q' "$RAZU")
    out=$(printf '%q' "$dir/out")
    for f in "$src"/*; do names+=("$(basename "$f")"); done
    files=$(printf '%q ' "${names[@]}")
    case "$tool" in
        razu-shunt)
            rx="exec $razu --plain -q receive $out --line tcp-listen:127.0.0.1:$port --data-bits 8 $extra"
            tx="exec $razu --plain -q send $files--line tcp:127.0.0.1:$pport --data-bits 8 $extra" ;;
        razu-dial)
            rx="exec $razu --plain -q receive $out --line tcp-listen:127.0.0.1:$port --variant dial $extra"
            tx="exec $razu --plain -q send $files--line tcp:127.0.0.1:$pport --variant dial $extra" ;;
        razu-ws)
            rx="exec $razu --plain -q receive $out --line ws-listen:127.0.0.1:$port/razu --data-bits 8 $extra"
            tx="exec $razu --plain -q send $files--line ws://127.0.0.1:$pport/razu --data-bits 8 $extra" ;;
        zmodem)
            rx="cd $out && exec socat tcp-listen:$port,bind=127.0.0.1,reuseaddr exec:'rz -b -y'"
            # Through a shell: socat takes no address as long as 200 names.
            tx="exec socat tcp:127.0.0.1:$pport system:'exec sz -b -- *'" ;;
        kermit)
            kermit_script "set tcp address 127.0.0.1
set host * $port /raw-socket" "cd $dir/out
receive" >"$dir/rx.ksc"
            kermit_script "set host 127.0.0.1 $pport /raw-socket" "send *" >"$dir/tx.ksc"
            rx="exec kermit -Y -C $(printf '%q' "take $dir/rx.ksc") </dev/null"
            tx="exec kermit -Y -C $(printf '%q' "take $dir/tx.ksc") </dev/null" ;;
    esac
    echo "$rx" >"$dir/rx.sh"
    # The sender runs in the directory of its files, which it names alone.
    printf 'cd %q\n%s\n' "$src" "$tx" >"$dir/tx.sh"
}

# Prints "ok", or why a transfer failed: an exit status, another number
# of files in $1 than in $2, or a file that differs from its source.
received_status() {
    local out=$1 src=$2 tx_rc=$3 rx_rc=$4 f
    if [[ $tx_rc -ne 0 || $rx_rc -ne 0 ]]; then
        echo "failed:exit-$tx_rc/$rx_rc"
        return
    fi
    if [[ $(find "$out" -type f | wc -l) -ne $(find "$src" -type f | wc -l) ]]; then
        echo "failed:files-$(find "$out" -type f | wc -l)"
        return
    fi
    for f in "$src"/*; do
        cmp -s "$f" "$out/$(basename "$f")" || { echo "failed:differs"; return; }
    done
    echo ok
}

# After a failed sender: gives the receiver of subshell $1 five seconds to
# end, then ends it (through its time limit, which passes the signal on).
stop_receiver() {
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    pkill -TERM -P "$1" || true
}

# One transfer of the files in $src by a tool through a proxy of $rtt ms;
# appends "sender_s both_s status" to $dir/times.
run_once() {
    local tool=$1 extra=$2 dir=$3 rtt=$4 src=$5 limit=$6
    local port
    port=$(free_port)
    rm -rf "$dir/out"
    mkdir -p "$dir/out"
    start_proxy "$dir" "$rtt" "$port"
    write_commands "$tool" "$extra" "$dir" "$port" "$PROXY_PORT" "$src"
    (run_timed "$dir/rx.cpu" "$limit" bash "$dir/rx.sh" >"$dir/rx.log" 2>&1) &
    local rx_pid=$! waited=0
    until listening "$port"; do
        if ! kill -0 "$rx_pid" 2>/dev/null || ((waited++ > 1000)); then
            kill "$rx_pid" 2>/dev/null || true
            wait "$rx_pid" 2>/dev/null || true
            stop_proxy
            echo "0 0 failed:receiver-not-listening" >>"$dir/times"
            return
        fi
        sleep 0.01
    done
    local t0=$EPOCHREALTIME tx_rc=0 rx_rc=0
    (run_timed "$dir/tx.cpu" "$limit" bash "$dir/tx.sh" >"$dir/tx.log" 2>&1) || tx_rc=$?
    local ts=$EPOCHREALTIME
    [[ $tx_rc -eq 0 ]] || stop_receiver "$rx_pid"
    wait "$rx_pid" || rx_rc=$?
    local t1=$EPOCHREALTIME
    stop_proxy
    awk -v t0="$t0" -v ts="$ts" -v t1="$t1" -v st="$(received_status "$dir/out" "$src" "$tx_rc" "$rx_rc")" \
        'BEGIN { printf "%.4f %.4f %s\n", ts - t0, t1 - t0, st }' >>"$dir/times"
}

# The time both ended in the last line of $1/times, or nothing when that
# run failed.
last_time() {
    awk 'END { if ($3 == "ok") print $2 }' "$1/times"
}

# The files of the big figure ($1 bytes) or the many figure ($1 files).
figure_source() {
    if [[ "$1" == big ]]; then big_source "$2"; else many_source "$2"; fi
}

# How much a tool moves in the big or many figure. It starts with
# $FIRST_SIZE bytes ($FIRST_FILES files); while a run takes less than
# half of $BUDGET seconds and there is more to move, the next run moves
# what that run's rate would move in the budget (in whole MiB, or in
# steps of the first size below 1 MiB; in tens of files), at most $SIZE
# ($FILES). Prints that amount; the run that ends the search counts as the
# first of the figure's runs (its line goes to $dir/times). Prints nothing
# when a run failed.
fit_amount() {
    local figure=$1 tool=$2 extra=$3 dir=$4 rtt=$5 amount full step next t
    if [[ "$figure" == big ]]; then
        amount=$FIRST_SIZE full=$SIZE step=$FIRST_SIZE
    else
        amount=$FIRST_FILES full=$FILES step=10
    fi
    ((amount < full)) || amount=$full
    while true; do
        run_once "$tool" "$extra" "$dir/sizing" "$rtt" "$(figure_source "$figure" "$amount")" 600
        t=$(last_time "$dir/sizing")
        [[ -n "$t" ]] || return 0
        next=$full
        if ((amount < full)); then
            next=$(awk -v a="$amount" -v t="$t" -v budget="$BUDGET" -v full="$full" -v step="$step" -v f="$figure" 'BEGIN {
                if (t >= budget / 2) { print a; exit }
                fit = a / t * budget
                if (f == "big" && fit >= 1048576) step = 1048576
                print (fit >= full ? full : int(fit / step) * step) }')
        fi
        if ((next <= amount)); then
            tail -n 1 "$dir/sizing/times" >>"$dir/times"
            echo "$amount"
            return
        fi
        amount=$next
    done
}

# One figure of one tool at one round trip: $REPEATS runs (those of
# fit_amount's search but the last do not count); appends the
# median to $RESULTS: figure, tool, round trip (ms), files, bytes, sender's
# s, both ended s, value (MB/s, files/s or ms), status of the runs.
figure_case() {
    local figure=$1 tool=$2 label=$3 extra=$4 rtt=$5
    local name=$tool${label:+/$label} dir src count='' i
    dir="$WORK/runs/$figure-${name//\//-}-$rtt"
    rm -rf "$dir"
    mkdir -p "$dir/sizing"
    if [[ "$figure" == many && "$tool" == razu-dial ]]; then
        # Its sender takes one file a session.
        printf 'many\t%s\t%d\t0\t0\t0\t0\t0\tnot-applicable\n' "$name" "$rtt" >>"$RESULTS"
        return
    fi
    local done_runs=0 runs=$REPEATS
    if [[ "$figure" == one-byte ]]; then
        src=$(one_byte_source)
        ((runs >= ONE_BYTE_REPEATS)) || runs=$ONE_BYTE_REPEATS
    else
        log "$figure: $name, round trip $rtt ms, finding what fits $BUDGET s"
        count=$(fit_amount "$figure" "$tool" "$extra" "$dir" "$rtt")
        if [[ -z "$count" ]]; then
            printf '%s\t%s\t%d\t0\t0\t0\t0\t0\tfailed:%s\n' "$figure" "$name" "$rtt" \
                "$(awk 'END { print $3 }' "$dir/sizing/times")" >>"$RESULTS"
            tail -n 1 "$RESULTS" >&2
            return
        fi
        src=$(figure_source "$figure" "$count")
        done_runs=1
    fi
    local files bytes
    files=$(find "$src" -type f | wc -l)
    bytes=$(find "$src" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')
    log "$figure: $name, round trip $rtt ms, $files file(s), $bytes bytes, $runs run(s)"
    for ((i = done_runs; i < runs; i++)); do
        run_once "$tool" "$extra" "$dir" "$rtt" "$src" 600
    done
    awk -v fig="$figure" -v tool="$name" -v rtt="$rtt" -v files="$files" -v bytes="$bytes" '
        { ts[NR] = $1; tb[NR] = $2; st = (st == "" || $3 != "ok") ? $3 : st }
        function median(a, n,   i, j, t) {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END {
            s = median(ts, NR); b = median(tb, NR)
            v = fig == "big" ? bytes / b / 1e6 : fig == "many" ? files / b : b * 1000
            printf "%s\t%s\t%d\t%d\t%d\t%.4f\t%.4f\t%.4g\t%s\n", fig, tool, rtt, files, bytes, s, b, v, st }' \
        "$dir/times" >>"$RESULTS"
    tail -n 1 "$RESULTS" >&2
}

# The proxy itself at a round trip: the median of 5 one-byte echoes
# through it, and its rate for $PROXY_CHECK_SIZE bytes one way.
proxy_case() {
    local rtt=$1 port echo_pid sink_pid
    local dir="$WORK/runs/proxy-$rtt"
    rm -rf "$dir"
    mkdir -p "$dir"
    log "proxy: round trip $rtt ms"
    port=$(free_port)
    socat "tcp-listen:$port,bind=127.0.0.1,reuseaddr" PIPE &
    echo_pid=$!
    until listening "$port"; do sleep 0.01; done
    start_proxy "$dir" "$rtt" "$port"
    local echo_ms
    echo_ms=$(python3 - "$PROXY_PORT" <<'EOF'
import socket, statistics, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
times = []
for _ in range(5):
    t = time.monotonic()
    s.sendall(b"x")
    s.recv(1)
    times.append((time.monotonic() - t) * 1000)
print("%.2f" % statistics.median(times))
EOF
    )
    stop_proxy
    kill "$echo_pid" 2>/dev/null || true
    wait "$echo_pid" 2>/dev/null || true
    printf 'proxy-rtt\tdelay_proxy\t%d\t0\t1\t0\t%.4f\t%s\tok\n' "$rtt" "$(awk -v m="$echo_ms" 'BEGIN { print m / 1000 }')" \
        "$echo_ms" >>"$RESULTS"
    tail -n 1 "$RESULTS" >&2

    port=$(free_port)
    socat -u -b 262144 "tcp-listen:$port,bind=127.0.0.1,reuseaddr" OPEN:/dev/null &
    sink_pid=$!
    until listening "$port"; do sleep 0.01; done
    start_proxy "$dir" "$rtt" "$port"
    local t0=$EPOCHREALTIME
    head -c "$PROXY_CHECK_SIZE" /dev/zero | socat -u -b 262144 - "tcp:127.0.0.1:$PROXY_PORT"
    wait "$sink_pid"
    local t1=$EPOCHREALTIME delivered
    stop_proxy
    delivered=$(awk '{ print $2 }' "$dir/proxy.out" | tail -n 1)
    awk -v rtt="$rtt" -v bytes="$PROXY_CHECK_SIZE" -v got="$delivered" -v t0="$t0" -v t1="$t1" 'BEGIN {
        printf "proxy-rate\tdelay_proxy\t%d\t0\t%d\t%.4f\t%.4f\t%.4g\t%s\n", rtt, bytes, t1 - t0, t1 - t0,
            bytes / (t1 - t0) / 1e6, got == bytes ? "ok" : "failed:delivered-" got }' >>"$RESULTS"
    tail -n 1 "$RESULTS" >&2
}

# ---- Output ----

# "16 MiB", "640 KiB" or "1 B".
human_size() {
    awk -v b="$1" 'BEGIN {
        if (b >= 1048576 && b % 1048576 == 0) printf "%d MiB", b / 1048576
        else if (b >= 1024 && b % 1024 == 0) printf "%d KiB", b / 1024
        else printf "%d B", b }'
}

# A table of one figure: a row per tool, a column per round trip, each
# cell the figure's value, with the size moved where it is not the
# largest size of that figure.
figure_table() {
    local figure=$1 title=$2 rtts
    awk -F '\t' -v f="$figure" '$1 == f { print $3 }' "$DATA" | sort -n -u >"$WORK/rtts"
    [[ -s "$WORK/rtts" ]] || return 0
    rtts=$(tr '\n' ' ' <"$WORK/rtts")
    echo "$title"
    echo
    awk -F '\t' -v f="$figure" -v rtts="$rtts" '
        function size(b) {
            if (b >= 1048576 && b % 1048576 == 0) return sprintf("%d MiB", b / 1048576)
            if (b >= 1024 && b % 1024 == 0) return sprintf("%d KiB", b / 1024)
            return sprintf("%d B", b)
        }
        function value(v) { return v >= 100 ? sprintf("%.0f", v) : v >= 1 ? sprintf("%.3g", v) : sprintf("%.2g", v) }
        $1 == f {
            if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
            status[$2, $3] = $9; v[$2, $3] = $8; files[$2, $3] = $4; bytes[$2, $3] = $5
            if ($4 > most_files) most_files = $4
            if ($5 > most_bytes) most_bytes = $5
        }
        END {
            m = split(rtts, r, " ")
            head = "| Tool |"; rule = "|---|"
            for (j = 1; j <= m; j++) { head = head " " r[j] " ms |"; rule = rule "---:|" }
            print head; print rule
            for (i = 1; i <= n; i++) {
                t = order[i]; line = "| " t " |"
                for (j = 1; j <= m; j++) {
                    k = t SUBSEP r[j]
                    if (!(k in status)) cell = ""
                    else if (status[k] == "not-applicable") cell = "n/a"
                    else if (status[k] != "ok") cell = status[k]
                    else {
                        cell = value(v[k])
                        if (f == "big" && bytes[k] < most_bytes) cell = cell " (" size(bytes[k]) ")"
                        if (f == "many" && files[k] < most_files) cell = cell " (" files[k] " files)"
                    }
                    line = line " " cell " |"
                }
                print line
            }
        }' "$DATA"
    echo
}

print_tables() {
    local big many
    big=$(awk -F '\t' '$1 == "big" && $5 > b { b = $5 } END { print b + 0 }' "$DATA")
    many=$(awk -F '\t' '$1 == "many" && $4 > n { n = $4; s = $5 / $4 } END { printf "%d %d", n, s }' "$DATA")
    figure_table proxy-rtt "The proxy: measured round trip of a 1-byte echo through it, ms"
    figure_table proxy-rate "The proxy: $(human_size "$PROXY_CHECK_SIZE") one way through it, MB/s"
    figure_table big "One file of $(human_size "$big") random data, MB/s (a smaller file in brackets: that tool moved that size to keep the run near the budget)"
    figure_table many "A batch of ${many% *} files of $(human_size "${many#* }") each, files per second (fewer in brackets, as above; n/a: the dial-up variant sends one file a session)"
    figure_table one-byte "A 1-byte file, ms until both ends have ended"
}

# The plot's data for one figure: a line per round trip, a column per
# tool that has a result there, NaN where its run failed.
plot_data() {
    local figure=$1
    awk -F '\t' -v f="$figure" '
        $1 == f && $9 != "not-applicable" {
            if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
            if (!($3 in rs)) { rs[$3] = 1; rtt[++m] = $3 }
            v[$2, $3] = $9 == "ok" ? $8 : "NaN"
        }
        END {
            line = "rtt"
            for (i = 1; i <= n; i++) line = line " " order[i]
            print line
            for (j = 1; j <= m; j++) {
                line = rtt[j]
                for (i = 1; i <= n; i++) { k = order[i] SUBSEP rtt[j]; line = line " " (k in v ? v[k] : "NaN") }
                print line
            }
        }' "$DATA" | { read -r header; echo "$header"; sort -n; }
}

# The plot command of one panel from its data file $1: a line per tool,
# each tool in the same colour in both panels (its place in $2, the tools
# of every panel).
plot_command() {
    local dat=$1 tools=$2
    head -n 1 "$dat" | awk -v tools="$tools" -v dat="$dat" '{
        n = split(tools, all, " ")
        for (i = 1; i <= n; i++) colour[all[i]] = i
        printf "plot"
        for (c = 2; c <= NF; c++) {
            t = $c; base = t; label = ""
            if (index(t, "/")) { base = substr(t, 1, index(t, "/") - 1); label = " (" substr(t, index(t, "/") + 1) ")" }
            if (base == "razu-shunt") base = "razu line shunt"
            else if (base == "razu-dial") base = "razu dial-up"
            else if (base == "razu-ws") base = "razu line shunt, websocket"
            else if (base == "zmodem") base = "lrzsz ZMODEM"
            else if (base == "kermit") base = "C-Kermit"
            printf "%s \"%s\" using 1:%d every ::1 with linespoints lw 2 pt 7 lc %d title \"%s\"",
                (c > 2 ? "," : ""), dat, c, colour[t], base label
        }
        print "" }'
}

# Two panels, both against the round trip with a logarithmic y axis: the
# big figure in MB/s, the many figure in files per second.
plot() {
    local big="$WORK/latency-big.dat" many="$WORK/latency-many.dat" tools panels="" columns=0
    plot_data big >"$big"
    plot_data many >"$many"
    tools=$(awk -F '\t' '($1 == "big" || $1 == "many") && !seen[$2]++ { printf "%s ", $2 }' "$DATA")
    if [[ $(wc -l <"$big") -gt 1 ]]; then
        panels+="set title 'One file of random data: MB/s'
set ylabel 'MB/s (log scale)'
$(plot_command "$big" "$tools")
"
        columns=$((columns + 1))
    fi
    if [[ $(wc -l <"$many") -gt 1 ]]; then
        # One key, in the first panel: each tool has its colour in both.
        [[ $columns -eq 0 ]] || panels+="unset key
"
        panels+="set title 'A batch of small files: files per second'
set ylabel 'files/s (log scale)'
$(plot_command "$many" "$tools")
"
        columns=$((columns + 1))
    fi
    [[ $columns -gt 0 ]] || { log "no big or many figure to plot"; return; }
    gnuplot <<EOF
set terminal png size $((600 * columns)),540 font ",11"
set output '$PLOT'
set key inside left bottom opaque box
set logscale y
set format y '%g'
set grid xtics ytics mytics
set xlabel 'round trip, ms (each direction delayed by half)'
set autoscale xfix
set offsets graph 0.04, graph 0.04, 0, 0
set multiplot layout 1,$columns title 'Loopback TCP through a delaying proxy, higher is better'
$panels
unset multiplot
EOF
}

# ---- Runs ----

main() {
    install_tools
    RESULTS="$WORK/latency.tsv"
    if [[ "$REPLOT" == no ]]; then
        build_razu delay_proxy
        RAZU="$BUILD/bin/razu"
        PROXY="$BUILD/bin/delay_proxy"
        mkdir -p "$WORK"
        : >"$RESULTS"
        local started=$EPOCHSECONDS f r t c
        for f in $FIGURES; do
            for r in $RTTS; do
                if [[ "$f" == proxy ]]; then
                    proxy_case "$r"
                    continue
                fi
                for t in $TOOLS; do
                    if [[ "$t" == razu-* ]]; then
                        for c in "${RAZU_CONFIGS[@]}"; do figure_case "$f" "$t" "${c%%=*}" "${c#*=}" "$r"; done
                    else
                        figure_case "$f" "$t" "" "" "$r"
                    fi
                done
            done
        done
        log "all runs took $((EPOCHSECONDS - started)) s"
        mkdir -p "$(dirname "$DATA")"
        cp "$RESULTS" "$DATA"
    elif [[ ! -s "$DATA" ]]; then
        echo "no results to draw in $DATA" >&2
        exit 1
    fi
    mkdir -p "$WORK"
    print_tables | tee "$WORK/latency.md"
    if [[ "$PLOT" != none ]]; then
        plot
        log "plot written to $PLOT"
    fi
}

main; exit $?
