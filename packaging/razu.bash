# bash completion for razu
_razu() {
    local cur prev words cword
    _init_completion -n : || return

    local commands="send receive batch hangup serve demo console-token"
    local global="--help --version --plugins --json --plain --ignore-dcd --allow --timeout --max-version --connect-timeout --origin --ca-file --ws-max-frame --log --quiet --verbose"
    local line_opts="--line --variant --data-bits"
    local command="" w
    for w in "${words[@]:1:cword-1}"; do
        case " $commands " in *" $w "*) command=$w; break ;; esac
    done

    case $prev in
    --plugins) _filedir -d; return ;;
    --log | --config | --jobs | --ca-file) _filedir; return ;;
    --web-root | --state-dir) _filedir -d; return ;;
    --variant) COMPREPLY=($(compgen -W "shunt dial" -- "$cur")); return ;;
    --data-bits) COMPREPLY=($(compgen -W "7 8" -- "$cur")); return ;;
    --max-version) COMPREPLY=($(compgen -W "1 2 3 4 5" -- "$cur")); return ;;
    --baud | --allow | --timeout | --connect-timeout | --origin | --ws-max-frame) return ;;
    --line | -l)
        # Addresses hold colons: complete the whole word, then trim what
        # readline already has before the last colon.
        case $cur in
        serial:*) COMPREPLY=($(compgen -f -P serial: -- "${cur#serial:}")) ;;
        *) COMPREPLY=($(compgen -W "serial:/dev/ pty pty: tcp: tcp-listen: ws-listen: ws:// wss:// loop:" -- "$cur")) ;;
        esac
        compopt -o nospace
        __ltrim_colon_completions "$cur"
        return ;;
    esac

    local opts
    case $command in
    "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
    send | receive) opts=$line_opts ;;
    batch) opts="--line --data-bits" ;;
    hangup) opts="--line --no-cr" ;;
    serve) opts="--config --jobs --http --web-root --http-open --state-dir" ;;
    console-token) opts="--state-dir" ;;
    demo) opts="--baud" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts $global" -- "$cur"))
    elif [[ $command == receive ]]; then
        _filedir -d
    else
        _filedir
    fi
}
complete -F _razu razu
