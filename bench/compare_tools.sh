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
REPLOT=no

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
        *) usage ;;
    esac
done

for n in "$SIZE8" "$SIZE7" "$BAUD8" "$BAUD7"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
for k in $KINDS; do
    [[ "$k" =~ ^(random|text|zeros)$ ]] || { echo "unknown data kind: $k" >&2; exit 2; }
done
for t in $TOOLS; do
    [[ "$t" =~ ^(razu-v4|zmodem|razu-v3|kermit|kermit-fixed)$ ]] || { echo "unknown tool: $t" >&2; exit 2; }
done

log() { echo "== $*" >&2; }

# Installs the Debian packages of the tools compared (and of the plot) when
# their commands are missing.
install_tools() {
    local missing=()
    command -v sz >/dev/null && command -v rz >/dev/null || missing+=(lrzsz)
    command -v kermit >/dev/null || missing+=(ckermit)
    command -v socat >/dev/null || missing+=(socat)
    command -v g++ >/dev/null || missing+=(g++)
    [[ "$PLOT" == none ]] || command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
    [[ ${#missing[@]} -eq 0 ]] && return
    log "installing ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing packages ${missing[*]}: run as root or install them" >&2
        exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

build_razu() {
    local bin="$BUILD/bin"
    if [[ -x "$bin/razu" && -f "$bin/libvavudeda.so" && -f "$bin/libvededevu.so" ]]; then
        return
    fi
    log "building razu in $BUILD"
    if [[ "$BUILD" == "$ROOT/build/release" ]]; then
        (cd "$ROOT" && cmake --preset release >/dev/null)
    else
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$BUILD" --target razu vavudeda vededevu -j4 >/dev/null
}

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

# Runs "$@" with a time limit; writes the children's user and system CPU
# seconds to $cpu_file and returns the command's status.
run_timed() {
    local cpu_file=$1 limit=$2
    shift 2
    local rc=0
    timeout -k 5 "$limit" "$@" || rc=$?
    # The second line of `times` holds the children's user and system time;
    # `times` must run in this shell (not in a pipe) to see them.
    times >"$cpu_file.times"
    awk 'NR == 2 {
        split($1, u, /[ms]/); split($2, s, /[ms]/)
        printf "%.3f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$cpu_file.times" >"$cpu_file"
    return "$rc"
}

# C-Kermit's defaults, but no delay before sending. kermit-fixed also
# fixes the timeouts at 40 s: the dynamic ones, measured on the short
# packets of the start, expire while a 4000-byte packet is still queued in
# the pty at 9600 baud, and every expiry sends a packet again.
kermit_script() {
    local tool=$1 line=$2 baud=$3 action=$4 timeouts=
    [[ "$tool" == kermit-fixed ]] && timeouts=$'set send timeout 40 fixed\nset receive timeout 40'
    cat <<EOF
set line $line
set speed $baud
set carrier-watch off
set flow none
set parity even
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
    echo "sender ended $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }') s after its start" >>"$dir/commands"
    wait "$rx_pid" || rx_rc=$?
    t1=$EPOCHREALTIME
    echo "receiver ended $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') s after the sender's start" >>"$dir/commands"
    kill "$relay_pid"
    wait "$relay_pid" || true

    local received status=ok
    received=$(find "$dir/out" -type f)
    if [[ $tx_rc -ne 0 || $rx_rc -ne 0 ]]; then
        status="failed:exit-$tx_rc/$rx_rc"
    elif [[ $(echo "$received" | grep -c .) -ne 1 ]]; then
        status="failed:no-single-file"
    elif ! cmp -s "$src" "$received"; then
        status="failed:differs"
    fi
    local forward=0 back=0
    read -r _ forward _ back < <(grep 'a->b' "$dir/relay.out") || true
    awk -v tool="$tool" -v line="$baud $line" -v kind="$kind" -v bytes="$size" -v baud="$baud" \
        -v t0="$t0" -v t1="$t1" -v cpu_tx="$(cat "$dir/tx.cpu")" -v cpu_rx="$(cat "$dir/rx.cpu")" \
        -v fwd="$forward" -v back="$back" -v status="$status" 'BEGIN {
            secs = t1 - t0
            printf "%s\t%s\t%s\t%d\t%.2f\t%.3f\t%.3f\t%d\t%d\t%s\n", tool, line, kind, bytes, secs,
                bytes * 8 / (baud * secs), (cpu_tx + cpu_rx) / (bytes / 1048576), fwd, back, status }' \
        >>"$RESULTS"
    tail -n 1 "$RESULTS" >&2
}

print_table() {
    echo "| Tool | Line | Data | Bytes | Seconds | Efficiency | CPU s/MiB | Line bytes out / back |"
    echo "|---|---|---|---:|---:|---:|---:|---:|"
    awk -F '\t' '{
        if ($10 == "ok")
            printf "| %s | %s | %s | %d | %.1f | %.3f | %.3f | %d / %d |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9
        else
            printf "| %s | %s | %s | %d | %s | | | %d / %d |\n", $1, $2, $3, $4, $10, $8, $9 }' "$RESULTS"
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

main() {
    install_tools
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
