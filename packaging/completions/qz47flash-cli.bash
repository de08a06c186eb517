# bash completion for qz47flash-cli. The commands and their options come from
# the program itself (qz47flash-cli --list-options), so they never fall behind.
_qz47flash_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local table
    table=$("${COMP_WORDS[0]}" --list-options 2>/dev/null) || table=$(qz47flash-cli --list-options 2>/dev/null) || return
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$(cut -d' ' -f1 <<<"$table") -h --help -V --version" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]} line option name names="" valued=""
    line=$(grep "^$command " <<<"$table") || return
    for option in ${line#* }; do
        name=${option%=VALUE}
        [[ $name != "$option" ]] && valued+=" ${name//\// }"
        names+=" ${name//\// }"
    done
    case " $valued " in
    *" $prev "*)
        case $prev in
        --mode) COMPREPLY=($(compgen -W "ext bootloader onboard" -- "$cur")) ;;
        --result) COMPREPLY=($(compgen -W "pass fail" -- "$cur")) ;;
        --simulate) COMPREPLY=($(compgen -W "ext bootloader onboard onboard-v0 onboard-v1 onboard-v2 two-onboard unlisted none" -- "$cur")) ;;
        -o|--output|--log|--device-table|--image|--simulate-flash|--simulate-dump|--db) COMPREPLY=($(compgen -f -- "$cur")) ;;
        *) COMPREPLY=() ;;
        esac
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$names" -- "$cur"))
    elif [[ $command == download || $command == verify || $command == info || $command == job ]]; then
        COMPREPLY=($(compgen -f -X '!*.[hH][eE][xX]' -- "$cur") $(compgen -d -- "$cur"))
    fi
}
complete -F _qz47flash_cli qz47flash-cli
