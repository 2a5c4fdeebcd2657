# Helpers shared by the scripts that compare razu with other transfer tools
# (compare_tools.sh, compare_latency.sh); sourced, not run. They read ROOT
# (the repository), BUILD (the build directory) and PLOT ("none" when no
# plot is drawn).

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

# Builds razu, both plug-ins and the further targets "$@". Always through
# the build tool, which rebuilds only what changed: a razu left from an
# older tree would measure that tree.
build_razu() {
    log "building razu in $BUILD"
    if [[ ! -f "$BUILD/build.ninja" ]]; then
        if [[ "$BUILD" == "$ROOT/build/release" ]]; then
            (cd "$ROOT" && cmake --preset release >/dev/null)
        else
            cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
        fi
    fi
    cmake --build "$BUILD" --target razu vavudeda vededevu "$@" -j4 >/dev/null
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

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
