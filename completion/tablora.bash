# bash completion for tablora. Static: nothing is run while completing.

_tablora() {
  local cur prev words cword
  _init_completion || return

  local globals="--json --output --api-url --no-browser --no-input"
  case $prev in
    --output) COMPREPLY=($(compgen -W "human json" -- "$cur")); return ;;
    --api-url) return ;;
  esac

  # The command and subcommand are the first words that are neither global options nor
  # their values.
  local command="" sub="" i w
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    case $w in
      --output | --api-url) ((i++)); continue ;;
      --*) continue ;;
    esac
    if [[ -z $command ]]; then command=$w
    elif [[ -z $sub ]]; then sub=$w
    fi
  done

  local choices=""
  case $command in
    "") choices="auth account venues queues commands schema version help $globals" ;;
    auth) [[ -z $sub ]] && choices="login status logout" ;;
    account) [[ -z $sub ]] && choices="show" ;;
    venues)
      case $sub in
        "") choices="search calendar" ;;
        search) choices="--city --state --market" ;;
        calendar) choices="--start-date --end-date" ;;
      esac ;;
    queues)
      case $sub in
        "") choices="list join leave" ;;
        join) choices="--venue --dates --start --end --party-size --priority --auto-cancel --allow-same-day --confirm" ;;
        leave) choices="--confirm" ;;
      esac ;;
    schema) [[ -z $sub ]] && choices="venues.search venues.calendar queues.join queues.leave" ;;
  esac
  [[ -n $command && $cur == -* ]] && choices="$choices $globals"
  COMPREPLY=($(compgen -W "$choices" -- "$cur"))
}
complete -F _tablora tablora
