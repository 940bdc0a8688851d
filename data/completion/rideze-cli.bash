# bash completion for rideze-cli                                  -*- shell-script -*-

_rideze_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= option= prefix=
    local commands="status servers connect disconnect login diagnostics run help"
    local protocols="PPTP L2TP OVPN-UDP OVPN-TCP OVPN-UDP+ OVPN-TCP+ IPSEC SSH SSH+"
    local modes="abroad global specified"
    local regions="all america japan hk taiwan korea china europe"
    local -A takes_value=([--protocol]=1 [--route-mode]=1 [--user]=1)
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # An option's value: "--protocol OV", or "--protocol=OV", which bash splits at "=" when
    # COMP_WORDBREAKS holds it and leaves whole when it does not.
    if [[ $cur == = ]]; then
        option=$prev
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        prefix=$option=
        cur=${cur#*=}
    else
        option=$prev
    fi
    case $option in
        --protocol)
            COMPREPLY=($(compgen -P "$prefix" -W "$protocols" -- "${cur^^}"))
            return
            ;;
        --route-mode)
            COMPREPLY=($(compgen -P "$prefix" -W "$modes" -- "$cur"))
            return
            ;;
        --user)
            COMPREPLY=()
            return
            ;;
    esac

    # The command: the first word that is neither an option nor an option's value.
    local i word command= positional=0 program=-1
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((program >= 0)); then
            ((program++))
        elif [[ $word == -- && $command == run ]]; then
            program=0
        elif [[ $word == = ]]; then
            ((i++))
        elif [[ $word == -* ]]; then
            [[ -n ${takes_value[$word]} && ${COMP_WORDS[i + 1]} != = ]] && ((i++))
        elif [[ -z $command ]]; then
            command=$word
        else
            ((positional++))
        fi
    done

    local options="--json"
    case $command in
        "") options="--json --help --version" ;;
        servers) options+=" --no-probe" ;;
        connect) options+=" --fastest --protocol --route-mode --foreground" ;;
        login) options+=" --ask --user --password-stdin" ;;
        run) options+=" --bypass --through --in-group" ;;
    esac
    # run's program, then its own arguments.
    if ((program == 0)); then
        COMPREPLY=($(compgen -c -- "$cur"))
        return
    elif ((program > 0)); then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $command == servers ]] && ((positional == 0)); then
        COMPREPLY=($(compgen -W "$regions" -- "${cur,,}"))
    elif [[ $command == diagnostics ]] && ((positional == 0)); then
        # The archive: a new file's name, so the folders on the way to it.
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        # A server's name is the user's to type: listing them takes a login.
        COMPREPLY=()
    fi
}
complete -F _rideze_cli rideze-cli
