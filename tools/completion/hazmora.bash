# bash completion for hazmora: sub-commands, options, effect names.
_hazmora() {
    local cur prev words cword
    _init_completion 2>/dev/null || { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; cword=$COMP_CWORD; words=("${COMP_WORDS[@]}"); }
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in list|params|about|render) command=${words[i]}; break ;; esac
    done
    case $prev in
        --plugins) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -d|--depth) COMPREPLY=($(compgen -W "uint8 uint16 half float" -- "$cur")); return ;;
        --channels) COMPREPLY=($(compgen -W "rgb rgba" -- "$cur")); return ;;
        --quality) COMPREPLY=($(compgen -W "high low" -- "$cur")); return ;;
        --format) COMPREPLY=($(compgen -W "png tif exr dpx jpg" -- "$cur")); return ;;
    esac
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "list params about render --plugins --help --version" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        local options="--help"
        case $command in
            list) options+=" --json" ;;
            params) options+=" --json" ;;
            render) options+=" --set --key --frame --fps --quality --colorspace --out-colorspace --depth --channels --flatten --format" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # The first word after the sub-command is an effect; then files.
    local effect_given=0
    for ((i = i + 1; i < cword; i++)); do [[ ${words[i]} != -* ]] && effect_given=1; done
    if [[ $command != list && $effect_given == 0 ]]; then
        COMPREPLY=($(compgen -W "$(hazmora list --names 2>/dev/null)" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _hazmora hazmora
