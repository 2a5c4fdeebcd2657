# bash completion for razu
_razu() {
    local cur prev words cword
    _init_completion || return

    local commands="send receive batch hangup serve demo"
    local global="--help --plugins --json --plain --ignore-dcd --log --quiet --verbose"
    local line_opts="--line --variant --data-bits --help"
    local command="" w
    for w in "${words[@]:1:cword-1}"; do
        case " $commands " in *" $w "*) command=$w; break ;; esac
    done

    case $prev in
    --plugins) _filedir -d; return ;;
    --log | --config | --jobs) _filedir; return ;;
    --variant) COMPREPLY=($(compgen -W "shunt dial" -- "$cur")); return ;;
    --data-bits) COMPREPLY=($(compgen -W "7 8" -- "$cur")); return ;;
    --baud) return ;;
    --line | -l)
        case $cur in
        serial:*) cur=${cur#serial:}; _filedir; COMPREPLY=("${COMPREPLY[@]/#/serial:}") ;;
        *) COMPREPLY=($(compgen -W "serial:/dev/ pty pty: tcp: tcp-listen: loop:" -- "$cur")); compopt -o nospace ;;
        esac
        return ;;
    esac

    local opts
    case $command in
    "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
    send | receive) opts=$line_opts ;;
    batch) opts="--line --data-bits --help" ;;
    hangup) opts="--line --help" ;;
    serve) opts="--config --jobs --help" ;;
    demo) opts="--baud --help" ;;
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
