#!/usr/bin/env bash
# Line efficiency of razu against the serial transfer tools people use, on
# one throttled pty link: razu at version 4 (8-bit payload) and lrzsz
# (sz/rz, ZMODEM) on a 115200 baud 8N1 line; razu at version 3 (7-bit
# payload) and C-Kermit (parity even) on a 9600 baud 7E1 line whose relay
# clears bit 7 of every byte. Each tool sends random data, text and zeros;
# every received file is compared with its source, and a run that did not
# deliver an identical file is reported as failed, not measured.
#
#   efficiency = payload bits / (baud x elapsed seconds)
#
# Both lines frame a character in 10 bits, so a transfer without any
# overhead would reach 0.8. Elapsed time runs from the sender's start to
# the end of both programs; CPU is user + system time of both ends.
#
# Not part of the test suite: the defaults take about 15 minutes.

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

SIZE8=$((1024 * 1024))
SIZE7=$((32 * 1024))
BAUD8=115200
BAUD7=9600
KINDS="random text zeros"
TOOLS="razu-v4 zmodem razu-v3 kermit kermit-fixed"
BUILD="$ROOT/build/release"
WORK="$ROOT/build/compare/run"
PLOT="$ROOT/docs/efficiency.png"
HOST_PLOT="$ROOT/docs/host-throughput.png"
REPLOT=no
SUITE=lines
HOST_SIZE=$((8 * 1024 * 1024))
IDLE_CHANNELS=32
IDLE_SECONDS=20
REPEATS=3
FIGURES="unthrottled one-byte idle line-rate"

usage() {
    cat <<EOF
usage: $0 [options]
  --size8 BYTES   payload size on the 8-bit line (default $SIZE8)
  --size7 BYTES   payload size on the 7-bit line (default $SIZE7; 1 MiB at
                  960 bytes/s would take 18 minutes a run)
  --baud8 BAUD    speed of the 8N1 line (default $BAUD8)
  --baud7 BAUD    speed of the 7E1 line (default $BAUD7)
  --kinds LIST    data kinds among "random text zeros" (default all)
  --tools LIST    among "razu-v4 zmodem razu-v3 kermit kermit-fixed" (default
                  all; kermit-fixed is C-Kermit with fixed 40 s timeouts)
  --build DIR     build directory holding bin/razu and the plug-ins; built
                  when missing (default build/release, the release preset)
  --work DIR      scratch directory for data and logs (default build/compare/run)
  --plot FILE     PNG of efficiency per tool and data kind, or "none"
                  (default docs/efficiency.png)
  --replot        no transfers: print the table and draw the plot again
                  from the results of the last run in the scratch directory
  --suite NAME    lines (the default: efficiency on throttled ptys, above) or
                  host: the host's own figures, each against lrzsz and
                  C-Kermit where they apply (median of --repeats runs):
                  unthrottled loopback TCP and pty pairs (MB/s, CPU s/MiB),
                  the start of a 1-byte transfer (sender's elapsed time),
                  $IDLE_CHANNELS idle listening channels of one server
                  against as many waiting rz (share of a core and wake-ups
                  per second, from /proc), and one server's $IDLE_CHANNELS
                  channels at 115200 baud (half send to the other half over
                  pty links) against as many sz and rz
  --host-size BYTES  file of the unthrottled runs (default $HOST_SIZE)
  --idle-seconds N   how long the idle channels are watched (default $IDLE_SECONDS)
  --repeats N        runs per host figure (default $REPEATS)
  --figures LIST     host figures among "$FIGURES" (default all)
  --host-plot FILE   PNG of the unthrottled throughput (default
                     docs/host-throughput.png; "--plot none" draws none)
EOF
    exit 2
}

while [[ $# -gt 0 ]]; do
    case "$1" in
        --size8) SIZE8=$2; shift 2 ;;
        --size7) SIZE7=$2; shift 2 ;;
        --baud8) BAUD8=$2; shift 2 ;;
        --baud7) BAUD7=$2; shift 2 ;;
        --kinds) KINDS=$2; shift 2 ;;
        --tools) TOOLS=$2; shift 2 ;;
        --build) BUILD=$(realpath -m "$2"); shift 2 ;;
        --work) WORK=$(realpath -m "$2"); shift 2 ;;
        --plot) PLOT=$2; shift 2 ;;
        --replot) REPLOT=yes; shift ;;
        --suite) SUITE=$2; shift 2 ;;
        --host-size) HOST_SIZE=$2; shift 2 ;;
        --idle-seconds) IDLE_SECONDS=$2; shift 2 ;;
        --repeats) REPEATS=$2; shift 2 ;;
        --figures) FIGURES=$2; shift 2 ;;
        --host-plot) HOST_PLOT=$2; shift 2 ;;
        *) usage ;;
    esac
done

[[ "$SUITE" =~ ^(lines|host)$ ]] || { echo "unknown suite: $SUITE" >&2; exit 2; }
for n in "$SIZE8" "$SIZE7" "$BAUD8" "$BAUD7" "$HOST_SIZE" "$IDLE_SECONDS" "$REPEATS"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
for k in $KINDS; do
    [[ "$k" =~ ^(random|text|zeros)$ ]] || { echo "unknown data kind: $k" >&2; exit 2; }
done
for t in $TOOLS; do
    [[ "$t" =~ ^(razu-v4|zmodem|razu-v3|kermit|kermit-fixed)$ ]] || { echo "unknown tool: $t" >&2; exit 2; }
done

# shellcheck source=bench/compare_common.sh
source "$ROOT/bench/compare_common.sh"

build_relay() {
    RELAY="$ROOT/build/compare/throttle_link"
    if [[ ! -x "$RELAY" || "$ROOT/bench/throttle_link.cpp" -nt "$RELAY" ]]; then
        log "building the throttled link"
        mkdir -p "$(dirname "$RELAY")"
        g++ -O2 -std=c++20 -Wall -Wextra -o "$RELAY" "$ROOT/bench/throttle_link.cpp"
    fi
}

# Text: the licence texts Debian ships, with CR LF line ends as DOS files
# have them, repeated up to the size.
make_text() {
    local size=$1 out=$2 src
    src=$(mktemp)
    cat /usr/share/common-licenses/* "$ROOT"/docs/*.md 2>/dev/null | sed 's/$/\r/' >"$src"
    while (($(stat -c %s "$out" 2>/dev/null || echo 0) < size)); do
        cat "$src" >>"$out"
    done
    truncate -s "$size" "$out"
    rm -f "$src"
}

# Prints the path of the data file of a kind and size, making it once.
data_file() {
    local kind=$1 size=$2
    local f="$WORK/data/$kind-$size/$(echo "$kind" | tr a-z A-Z).DAT"
    if [[ ! -f "$f" ]]; then
        mkdir -p "$(dirname "$f")"
        case "$kind" in
            random) head -c "$size" /dev/urandom >"$f" ;;
            zeros) head -c "$size" /dev/zero >"$f" ;;
            text) make_text "$size" "$f" ;;
        esac
    fi
    echo "$f"
}

# Prints "ok", or why a transfer failed: an exit status, not exactly one
# file received in $1, or a file that differs from its source $2.
transfer_status() {
    local out=$1 src=$2 tx_rc=$3 rx_rc=$4 received
    received=$(find "$out" -type f)
    if [[ $tx_rc -ne 0 || $rx_rc -ne 0 ]]; then
        echo "failed:exit-$tx_rc/$rx_rc"
    elif [[ $(echo "$received" | grep -c .) -ne 1 ]]; then
        echo "failed:no-single-file"
    elif ! cmp -s "$src" "$received"; then
        echo "failed:differs"
    else
        echo ok
    fi
}

# C-Kermit's defaults, but no delay before sending. kermit-fixed also
# fixes the timeouts at 40 s: the dynamic ones, measured on the short
# packets of the start, expire while a 4000-byte packet is still queued in
# the pty at 9600 baud, and every expiry sends a packet again.
kermit_script() {
    local tool=$1 line=$2 baud=$3 action=$4 parity=${5:-even} timeouts=
    [[ "$tool" == kermit-fixed ]] && timeouts=$'set send timeout 40 fixed\nset receive timeout 40'
    cat <<EOF
set line $line
set speed $baud
set carrier-watch off
set flow none
set parity $parity
set file type binary
set delay 0
$timeouts
$action
if fail exit 1
statistics /verbose
exit 0
EOF
}

# The commands of a tool's two ends, for a line at A (sender) and B (receiver).
receiver_command() {
    local tool=$1 b=$2 baud=$3 out=$4 dir=$5
    case "$tool" in
        razu-v4) echo "$RAZU --plain --ignore-dcd receive $out --line serial:$b,$baud,8N1 --data-bits 8" ;;
        razu-v3) echo "$RAZU --plain --ignore-dcd receive $out --line serial:$b,$baud,7E1 --data-bits 7" ;;
        zmodem) echo "cd $out && rz -b -y <$b >$b" ;;
        kermit | kermit-fixed)
            kermit_script "$tool" "$b" "$baud" "cd $out
receive" >"$dir/rx.ksc"
            echo "kermit -Y -C 'take $dir/rx.ksc' </dev/null" ;;
    esac
}

sender_command() {
    local tool=$1 a=$2 baud=$3 src=$4 dir=$5
    case "$tool" in
        razu-v4) echo "$RAZU --plain --ignore-dcd send $src --line serial:$a,$baud,8N1 --data-bits 8" ;;
        razu-v3) echo "$RAZU --plain --ignore-dcd send $src --line serial:$a,$baud,7E1 --data-bits 7" ;;
        zmodem) echo "sz -b $src <$a >$a" ;;
        kermit | kermit-fixed)
            kermit_script "$tool" "$a" "$baud" "send $src" >"$dir/tx.ksc"
            echo "kermit -Y -C 'take $dir/tx.ksc' </dev/null" ;;
    esac
}

# One transfer of one data kind by one tool; appends a line to $RESULTS:
# tool, line ("BAUD FRAME"), kind, bytes, seconds, efficiency, CPU s/MiB,
# line bytes forward and back, status
run_case() {
    local tool=$1 kind=$2
    local line baud size relay_opts=()
    case "$tool" in
        razu-v4 | zmodem) line=8N1 baud=$BAUD8 size=$SIZE8 ;;
        razu-v3 | kermit | kermit-fixed) line=7E1 baud=$BAUD7 size=$SIZE7 relay_opts=(--seven-bit) ;;
    esac
    local src dir
    src=$(data_file "$kind" "$size")
    dir="$WORK/$tool-$kind"
    rm -rf "$dir"
    mkdir -p "$dir/out"
    local a="$dir/line-a" b="$dir/line-b"
    # Ten times the line time of the payload, and a minute for the start.
    local limit=$((size * 100 / baud + 60))

    "$RELAY" --rate $((baud / 10)) "${relay_opts[@]}" "$a" "$b" >"$dir/relay.out" &
    local relay_pid=$!
    until grep -q ready "$dir/relay.out" 2>/dev/null; do
        kill -0 "$relay_pid" 2>/dev/null || { echo "the throttled link did not start" >&2; exit 1; }
        sleep 0.05
    done
    stty -F "$b" "$baud" 2>/dev/null || true
    stty -F "$a" "$baud" 2>/dev/null || true

    local rx tx
    rx=$(receiver_command "$tool" "$b" "$baud" "$dir/out" "$dir")
    tx=$(sender_command "$tool" "$a" "$baud" "$src" "$dir")
    echo "receiver: $rx" >"$dir/commands"
    echo "sender:   $tx" >>"$dir/commands"

    log "$tool $line $kind $size bytes"
    (run_timed "$dir/rx.cpu" "$limit" bash -c "$rx" >"$dir/rx.log" 2>&1) &
    local rx_pid=$!
    sleep 0.5
    local t0 t1 tx_rc=0 rx_rc=0
    t0=$EPOCHREALTIME
    (run_timed "$dir/tx.cpu" "$limit" bash -c "$tx" >"$dir/tx.log" 2>&1) || tx_rc=$?
    local t_sender=$EPOCHREALTIME
    echo "sender ended $(awk -v a="$t0" -v b="$t_sender" 'BEGIN { print b - a }') s after its start" >>"$dir/commands"
    wait "$rx_pid" || rx_rc=$?
    t1=$EPOCHREALTIME
    echo "receiver ended $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') s after the sender's start" >>"$dir/commands"
    kill "$relay_pid"
    wait "$relay_pid" || true

    local status
    status=$(transfer_status "$dir/out" "$src" "$tx_rc" "$rx_rc")
    local forward=0 back=0
    read -r _ forward _ back < <(grep 'a->b' "$dir/relay.out") || true
    awk -v tool="$tool" -v line="$baud $line" -v kind="$kind" -v bytes="$size" -v baud="$baud" \
        -v t0="$t0" -v t1="$t1" -v cpu_tx="$(cat "$dir/tx.cpu")" -v cpu_rx="$(cat "$dir/rx.cpu")" \
        -v fwd="$forward" -v back="$back" -v status="$status" -v ts="$t_sender" 'BEGIN {
            secs = t1 - t0
            printf "%s\t%s\t%s\t%d\t%.2f\t%.3f\t%.3f\t%d\t%d\t%s\t%.3f\n", tool, line, kind, bytes, secs,
                bytes * 8 / (baud * secs), (cpu_tx + cpu_rx) / (bytes / 1048576), fwd, back, status, t1 - ts }' \
        >>"$RESULTS"
    tail -n 1 "$RESULTS" >&2
}

print_table() {
    echo "| Tool | Line | Data | Bytes | Seconds | Efficiency | CPU s/MiB | Line bytes out / back | Receiver's end after the sender's, s |"
    echo "|---|---|---|---:|---:|---:|---:|---:|---:|"
    awk -F '\t' '{
        if ($10 == "ok")
            printf "| %s | %s | %s | %d | %.1f | %.3f | %.3f | %d / %d | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $11
        else
            printf "| %s | %s | %s | %d | %s | | | %d / %d | |\n", $1, $2, $3, $4, $10, $8, $9 }' "$RESULTS"
}

# Clustered bars: one cluster per data kind, one bar per tool, each with
# its value; a bar above the top of the axis is cut there but keeps its
# value (run-length encoding carries zeros faster than the line).
plot() {
    local dat="$WORK/efficiency.dat"
    for k in $KINDS; do
        printf '%s' "$k"
        for t in $TOOLS; do
            awk -F '\t' -v t="$t" -v k="$k" '$1 == t && $3 == k { v = ($10 == "ok" ? $6 : "NaN") }
                END { printf " %s", (v == "" ? "NaN" : v) }' "$RESULTS"
        done
        echo
    done >"$dat"
    local n i=0 clauses=() labels=()
    n=$(echo $TOOLS | wc -w)
    for t in $TOOLS; do
        local col=$((i + 2)) title line
        line=$(awk -F '\t' -v t="$t" '$1 == t { print $2; exit }' "$RESULTS")
        case "$t" in
            razu-v4) title="razu v4" ;;
            zmodem) title="lrzsz ZMODEM" ;;
            razu-v3) title="razu v3" ;;
            kermit) title="C-Kermit" ;;
            kermit-fixed) title="C-Kermit fixed timeouts" ;;
        esac
        title="$title, $line"
        clauses+=("'$dat' using $col:xtic(1) title '$title'")
        labels+=("'$dat' using (\$0 + ($i - ($n - 1) / 2.0) / ($n + 1.0)):(top(\$$col) + 0.03):(sprintf('%.3g', \$$col)) with labels font ',9' notitle")
        i=$((i + 1))
    done
    local joined
    joined=$(printf '%s, ' "${clauses[@]}" "${labels[@]}")
    gnuplot <<EOF
set terminal png size 960,560 font ",11"
set output '$PLOT'
set title 'Line efficiency: payload bits / (baud x elapsed seconds), higher is better'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:1.1]
set ytics 0.1
set grid ytics
set key outside bottom center horizontal
set ylabel 'efficiency'
top(v) = v > 1.05 ? 1.05 : v
plot ${joined%, }, 0.8 with lines dashtype 2 lc rgb '#555555' title '0.8: 8 data bits per 10-bit character'
EOF
}


# ---- The host's own figures ----

# Starts a relay between two new ptys at $1/line-a and $1/line-b, at rate
# $2 bytes per second; sets RELAY_PID.
start_relay() {
    local dir=$1 rate=$2
    "$RELAY" --rate "$rate" "$dir/line-a" "$dir/line-b" >"$dir/relay.out" &
    RELAY_PID=$!
    until grep -q ready "$dir/relay.out" 2>/dev/null; do
        kill -0 "$RELAY_PID" 2>/dev/null || { echo "the link did not start" >&2; exit 1; }
        sleep 0.02
    done
}

stop_relay() {
    kill "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
}

# Runs receiver $2 (in the background, given time to start) and sender $3
# with the scratch directory $1; appends "sender_s both_s cpu_s rc" to
# $1/times, and checks the single received file in $1/out against $4.
run_pair() {
    local dir=$1 rx=$2 tx=$3 src=$4 limit=$5
    echo "receiver: $rx" >>"$dir/commands"
    echo "sender:   $tx" >>"$dir/commands"
    (run_timed "$dir/rx.cpu" "$limit" bash -c "$rx" >"$dir/rx.log" 2>&1) &
    local rx_pid=$! tx_rc=0 rx_rc=0
    sleep 0.5
    local t0=$EPOCHREALTIME
    (run_timed "$dir/tx.cpu" "$limit" bash -c "$tx" >"$dir/tx.log" 2>&1) || tx_rc=$?
    local t_sender=$EPOCHREALTIME
    wait "$rx_pid" || rx_rc=$?
    local t1=$EPOCHREALTIME status
    status=$(transfer_status "$dir/out" "$src" "$tx_rc" "$rx_rc")
    awk -v t0="$t0" -v ts="$t_sender" -v t1="$t1" -v a="$(cat "$dir/tx.cpu")" -v b="$(cat "$dir/rx.cpu")" \
        -v st="$status" 'BEGIN { printf "%.4f %.4f %.3f %s\n", ts - t0, t1 - t0, a + b, st }' >>"$dir/times"
}

# The commands of one transfer over TCP (receiver listening on $3).
tcp_commands() {
    local tool=$1 out=$2 port=$3 src=$4
    case "$tool" in
        razu-v4)
            RX="$RAZU --plain receive $out --line tcp-listen:127.0.0.1:$port --data-bits 8"
            TX="$RAZU --plain send $src --line tcp:127.0.0.1:$port --data-bits 8" ;;
        razu-dial)
            RX="$RAZU --plain receive $out --line tcp-listen:127.0.0.1:$port --variant dial"
            TX="$RAZU --plain send $src --line tcp:127.0.0.1:$port --variant dial" ;;
        zmodem)
            RX="cd $out && socat tcp-listen:$port,bind=127.0.0.1,reuseaddr exec:'rz -b -y'"
            TX="socat tcp:127.0.0.1:$port,retry=50,interval=0.1 exec:'sz -b $src'" ;;
    esac
}

# The commands of one transfer over the pty link ($2 sender's end, $3 the
# receiver's), 8 data bits.
pty_commands() {
    local tool=$1 a=$2 b=$3 out=$4 src=$5 dir=$6
    case "$tool" in
        razu-v4)
            RX="$RAZU --plain --ignore-dcd receive $out --line serial:$b,115200,8N1 --data-bits 8"
            TX="$RAZU --plain --ignore-dcd send $src --line serial:$a,115200,8N1 --data-bits 8" ;;
        razu-dial)
            RX="$RAZU --plain --ignore-dcd receive $out --line serial:$b,115200,8N1 --variant dial"
            TX="$RAZU --plain --ignore-dcd send $src --line serial:$a,115200,8N1 --variant dial" ;;
        zmodem)
            RX="cd $out && rz -b -y <$b >$b"
            TX="sz -b $src <$a >$a" ;;
        kermit)
            kermit_script kermit "$b" 115200 "cd $out
receive" none >"$dir/rx.ksc"
            kermit_script kermit "$a" 115200 "send $src" none >"$dir/tx.ksc"
            RX="kermit -Y -C 'take $dir/rx.ksc' </dev/null"
            TX="kermit -Y -C 'take $dir/tx.ksc' </dev/null" ;;
    esac
}

# One figure: $REPEATS transfers of $src by $tool over $transport; appends
# the medians to $HOST_RESULTS: figure, tool, transport, bytes, sender s,
# both s, MB/s (to the sender's end), CPU s/MiB, receiver's end after the
# sender's (s), status of the runs.
transfer_figure() {
    local figure=$1 tool=$2 transport=$3 src=$4
    local bytes dir i
    bytes=$(stat -c %s "$src")
    dir="$WORK/host/$figure-$tool-$transport"
    rm -rf "$dir"
    mkdir -p "$dir"
    log "$figure: $tool over $transport, $bytes bytes, $REPEATS runs"
    for ((i = 0; i < REPEATS; i++)); do
        rm -rf "$dir/out"
        mkdir -p "$dir/out"
        if [[ "$transport" == tcp ]]; then
            tcp_commands "$tool" "$dir/out" "$(free_port)" "$src"
            run_pair "$dir" "$RX" "$TX" "$src" 600
        else
            start_relay "$dir" 10000000000
            pty_commands "$tool" "$dir/line-a" "$dir/line-b" "$dir/out" "$src" "$dir"
            run_pair "$dir" "$RX" "$TX" "$src" 600
            stop_relay
        fi
    done
    awk -v fig="$figure" -v tool="$tool" -v tr="$transport" -v bytes="$bytes" '
        { ts[NR] = $1; tb[NR] = $2; cpu[NR] = $3; late[NR] = $2 - $1; st = (st == "" || $4 != "ok") ? $4 : st }
        function median(a, n,   i, j, t) {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END {
            s = median(ts, NR); b = median(tb, NR); c = median(cpu, NR); l = median(late, NR)
            printf "%s\t%s\t%s\t%d\t%.4f\t%.4f\t%.2f\t%.3f\t%.3f\t%s\n", fig, tool, tr, bytes, s, b,
                bytes / s / 1e6, c / (bytes / 1048576), l, st }' "$dir/times" >>"$HOST_RESULTS"
    tail -n 1 "$HOST_RESULTS" >&2
}

# CPU nanoseconds and context switches (wake-ups) of the processes $@.
cpu_and_wakeups() {
    local pid ns=0 sw=0
    for pid in "$@"; do
        ns=$((ns + $(awk '{ print $1 }' "/proc/$pid/schedstat")))
        sw=$((sw + $(awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n }' "/proc/$pid/status")))
    done
    echo "$ns $sw"
}

# Watches processes $2... for $IDLE_SECONDS after a settling second;
# appends the share of one core and the wake-ups per second.
idle_figure() {
    local tool=$1
    shift
    sleep 2
    local before after
    before=$(cpu_and_wakeups "$@")
    sleep "$IDLE_SECONDS"
    after=$(cpu_and_wakeups "$@")
    awk -v tool="$tool" -v n="$IDLE_CHANNELS" -v secs="$IDLE_SECONDS" -v b="$before" -v a="$after" 'BEGIN {
        split(b, x, " "); split(a, y, " ")
        printf "idle\t%s\t%d channels\t0\t%d\t0\t0\t%.4f%%\t%.1f\tok\n", tool, n, secs,
            (y[1] - x[1]) / (secs * 1e9) * 100, (y[2] - x[2]) / secs }' >>"$HOST_RESULTS"
    tail -n 1 "$HOST_RESULTS" >&2
}

idle_razu() {
    local dir="$WORK/host/idle-razu" i
    rm -rf "$dir"
    mkdir -p "$dir/in"
    {
        printf 'NOMBRE=%d\r\n' "$IDLE_CHANNELS"
        for ((i = 1; i <= IDLE_CHANNELS; i++)); do
            printf 'VOIE=%d TCP %d\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:%d\r\n' "$i" "$i" "$(free_port)"
        done
    } >"$dir/zodida.cfg"
    log "idle: razu serve, $IDLE_CHANNELS listening channels, ${IDLE_SECONDS}s"
    (cd "$dir/in" && exec "$RAZU" --plain serve --config "$dir/zodida.cfg") >"$dir/serve.log" 2>&1 &
    local pid=$!
    idle_figure razu "$pid"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

idle_rz() {
    local dir="$WORK/host/idle-rz" i pids=() relays=()
    rm -rf "$dir"
    log "idle: $IDLE_CHANNELS rz waiting on pty links, ${IDLE_SECONDS}s"
    for ((i = 1; i <= IDLE_CHANNELS; i++)); do
        mkdir -p "$dir/$i/out"
        start_relay "$dir/$i" 11520
        relays+=("$RELAY_PID")
        (cd "$dir/$i/out" && exec rz -b -y <"$dir/$i/line-b" >"$dir/$i/line-b" 2>"$dir/$i/rz.log") &
        pids+=($!)
    done
    idle_figure rz "${pids[@]}"
    kill "${pids[@]}" "${relays[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
}

# Half the channels of one server send to the other half, each pair over
# its own pty link at 115200 baud; against as many sz/rz pairs at once.
# Appends, per tool: elapsed time until every file has arrived, the mean
# line efficiency, and the CPU of all the transfer processes per MiB.
line_rate_figure() {
    local tool=$1 pairs=$((IDLE_CHANNELS / 2)) size=$((256 * 1024)) rate=11520
    local dir="$WORK/host/line-rate-$tool" i src
    rm -rf "$dir"
    mkdir -p "$dir"
    src=$(data_file random "$size")
    log "line rate: $tool, $pairs pairs at 115200 baud, $size bytes each"
    local relays=()
    for ((i = 1; i <= pairs; i++)); do
        mkdir -p "$dir/$i/out"
        start_relay "$dir/$i" "$rate"
        relays+=("$RELAY_PID")
    done
    local cmd
    if [[ "$tool" == razu ]]; then
        {
            printf 'NOMBRE=%d\r\n' $((2 * pairs))
            for ((i = 1; i <= pairs; i++)); do
                printf 'VOIE=%d S %d\r\nDATA=8\r\nLIGNE=serial:%s,115200,8N1\r\n' "$i" "$i" "$dir/$i/line-a"
            done
            for ((i = 1; i <= pairs; i++)); do
                printf 'VOIE=%d R %d\r\nDATA=8\r\nLIGNE=serial:%s,115200,8N1\r\n' $((i + pairs)) $((i + pairs)) \
                    "$dir/$i/line-b"
            done
        } >"$dir/zodida.cfg"
        for ((i = 1; i <= pairs; i++)); do
            echo "$i shunt send $src"
            echo "$((i + pairs)) shunt receive $dir/$i/out"
        done >"$dir/jobs.txt"
        cmd="cd $dir && $RAZU --plain --ignore-dcd serve --config zodida.cfg --jobs jobs.txt"
    else
        cmd=""
        for ((i = 1; i <= pairs; i++)); do
            cmd+="(cd $dir/$i/out && rz -b -y <$dir/$i/line-b >$dir/$i/line-b) & "
        done
        cmd+="sleep 0.5; "
        for ((i = 1; i <= pairs; i++)); do
            cmd+="sz -b $src <$dir/$i/line-a >$dir/$i/line-a & "
        done
        cmd+="wait"
    fi
    echo "$cmd" >"$dir/commands"
    local t0=$EPOCHREALTIME rc=0
    # In a subshell: `times` counts every child this shell has waited for.
    (run_timed "$dir/cpu" 600 bash -c "$cmd" >"$dir/run.log" 2>&1) || rc=$?
    local t1=$EPOCHREALTIME status=ok
    for r in "${relays[@]}"; do kill "$r" 2>/dev/null || true; done
    wait "${relays[@]}" 2>/dev/null || true
    [[ $rc -eq 0 ]] || status="failed:exit-$rc"
    for ((i = 1; i <= pairs; i++)); do
        cmp -s "$src" "$dir/$i/out/$(basename "$src")" || status="failed:differs-on-$i"
    done
    awk -v tool="$tool" -v pairs="$pairs" -v size="$size" -v t0="$t0" -v t1="$t1" -v cpu="$(cat "$dir/cpu")" \
        -v st="$status" 'BEGIN {
            secs = t1 - t0
            printf "line-rate\t%s\t%d pairs, 115200 baud\t%d\t%.2f\t%.2f\t%.3f\t%.3f\t\t%s\n", tool, pairs, size, secs, secs,
                size * 8 / (115200 * secs), cpu / (pairs * size / 1048576), st }' >>"$HOST_RESULTS"
    tail -n 1 "$HOST_RESULTS" >&2
}

# Bars of the unthrottled throughput, one cluster per link, one bar per tool.
plot_host() {
    local dat="$WORK/host-throughput.dat" tools="razu-v4 razu-dial zmodem kermit" link t
    for link in tcp pty; do
        printf '%s' "$link"
        for t in $tools; do
            awk -F '\t' -v t="$t" -v l="$link" '$1 == "unthrottled" && $2 == t && $3 == l { v = ($10 == "ok" ? $7 : "NaN") }
                END { printf " %s", (v == "" ? "NaN" : v) }' "$HOST_RESULTS"
        done
        echo
    done >"$dat"
    gnuplot <<EOF
set terminal png size 800,480 font ",11"
set output '$HOST_PLOT'
set title 'Unthrottled loopback, random data: MB/s to the sender''s end, higher is better'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set key outside bottom center horizontal
set ylabel 'MB/s'
plot '$dat' using 2:xtic(1) title 'razu line shunt v4', '' using 3 title 'razu dial-up', \
     '' using 4 title 'lrzsz ZMODEM', '' using 5 title 'C-Kermit', \
     '' using (\$0 - 0.3):(\$2 + 1.5):(sprintf('%.1f', \$2)) with labels notitle, \
     '' using (\$0 - 0.1):(\$3 + 1.5):(sprintf('%.1f', \$3)) with labels notitle, \
     '' using (\$0 + 0.1):(\$4 + 1.5):(sprintf('%.1f', \$4)) with labels notitle, \
     '' using (\$0 + 0.3):(\$5 + 1.5):(sprintf('%.1f', \$5)) with labels notitle
EOF
}

print_host_table() {
    echo "| Figure | Tool | Link | Bytes | Sender's s | Both ended, s | MB/s | CPU s/MiB | Receiver's end after the sender's, s | Runs |"
    echo "|---|---|---|---:|---:|---:|---:|---:|---:|---|"
    awk -F '\t' '$1 != "idle" && $1 != "line-rate" {
        big = $4 >= 65536
        printf "| %s | %s | %s | %d | %.3f | %.3f | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6,
            big ? $7 : "", big ? $8 : "", $9, $10 }' "$HOST_RESULTS"
    echo
    echo "| Idle | Tool | Processes | Seconds watched | Share of one core | Wake-ups per second |"
    echo "|---|---|---|---:|---:|---:|"
    awk -F '\t' '$1 == "idle" { printf "| idle | %s | %s | %d | %s | %s |\n", $2, $3, $5, $8, $9 }' "$HOST_RESULTS"
    echo
    echo "| At line rate | Tool | Links | Bytes each | Seconds, all arrived | Mean efficiency | CPU s/MiB (all processes) | Runs |"
    echo "|---|---|---|---:|---:|---:|---:|---|"
    awk -F '\t' '$1 == "line-rate" { printf "| line rate | %s | %s | %d | %s | %s | %s | %s |\n", $2, $3, $4, $5, $7, $8, $10 }' \
        "$HOST_RESULTS"
}

host_suite() {
    HOST_RESULTS="$WORK/host.tsv"
    mkdir -p "$WORK/host"
    : >"$HOST_RESULTS"
    local big one
    big=$(data_file random "$HOST_SIZE")
    one=$(data_file random 1)
    local f t
    for f in $FIGURES; do
        case "$f" in
            unthrottled)
                for t in razu-v4 razu-dial zmodem; do transfer_figure unthrottled "$t" tcp "$big"; done
                for t in razu-v4 razu-dial zmodem kermit; do transfer_figure unthrottled "$t" pty "$big"; done ;;
            one-byte)
                for t in razu-v4 razu-dial zmodem; do transfer_figure one-byte "$t" tcp "$one"; done
                for t in razu-v4 zmodem kermit; do transfer_figure one-byte "$t" pty "$one"; done ;;
            idle) idle_razu; idle_rz ;;
            line-rate) line_rate_figure razu; line_rate_figure zmodem ;;
            *) echo "unknown host figure: $f" >&2; exit 2 ;;
        esac
    done
    print_host_table | tee "$WORK/host-table.md"
    if [[ "$PLOT" != none && " $FIGURES " == *" unthrottled "* ]]; then
        plot_host
        log "plot written to $HOST_PLOT"
    fi
}

main() {
    install_tools
    if [[ "$SUITE" == host ]]; then
        build_razu
        build_relay
        RAZU="$BUILD/bin/razu"
        host_suite
        return
    fi
    RESULTS="$WORK/results.tsv"
    if [[ "$REPLOT" == no ]]; then
        build_razu
        build_relay
        RAZU="$BUILD/bin/razu"
        mkdir -p "$WORK"
        : >"$RESULTS"
        for t in $TOOLS; do
            for k in $KINDS; do
                run_case "$t" "$k"
            done
        done
    elif [[ ! -s "$RESULTS" ]]; then
        echo "no results to draw in $RESULTS" >&2
        exit 1
    fi
    print_table | tee "$WORK/table.md"
    if [[ "$PLOT" != none ]]; then
        plot
        log "plot written to $PLOT"
    fi
}

main; exit $?
