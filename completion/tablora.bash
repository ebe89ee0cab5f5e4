# bash completion for tablora: the program. The build puts the data written from the
# command table in front of it (commands, subcommands, flags and their values), so that it
# never falls behind the commands it completes. Static: nothing is run while completing.
# The data it reads:
#   _tablora_commands   the first words; _tablora_globals the global options' entries
#   _tablora_verbs      group -> its subcommands
#   _tablora_flags      "group verb" -> its flags' entries ("name:kind" or "name:kind:set":
#                       b a boolean flag, g a global switch, v a flag whose value is due)
#   _tablora_values     set -> its values
#   _tablora_arguments  word that stands alone -> the set its next word comes from
# shellcheck shell=bash disable=SC2154
# The entry ("name:kind" or "name:kind:set") of flag $1 of the command "$2", global options included.
_tablora_flag() {
  local f
  for f in ${_tablora_flags[$2]} $_tablora_globals; do
    if [[ ${f%%:*} == "$1" ]]; then
      printf '%s\n' "$f"
      return 0
    fi
  done
  return 1
}

_tablora() {
  # _init_completion sets all four; prev is not needed here.
  # shellcheck disable=SC2034
  local cur prev words cword
  # "--start=18:30" stays one word; readline then replaces only what follows "=" or ":".
  _init_completion -n =: || return

  local command="" sub="" pending="" rest="" used=" " i w name entry
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    [[ -n $rest ]] && continue
    if [[ -n $pending ]]; then
      pending=""
      continue
    fi
    if [[ $w == -- ]]; then
      rest=1
      continue
    fi
    if [[ $w == -?* ]]; then
      name=${w#-} && name=${name#-} && name=${name%%=*}
      used+="$name "
      entry=$(_tablora_flag "$name" "$command $sub")
      [[ $w != *=* && $entry == *:v* ]] && pending=$name
      continue
    fi
    if [[ -z $command ]]; then
      command=$w
    elif [[ -z $sub && (-n ${_tablora_verbs[$command]+set} || -n ${_tablora_arguments[$command]+set}) ]]; then
      sub=$w
    fi
  done

  local choices="" offer=""
  if [[ -n $pending ]]; then
    entry=$(_tablora_flag "$pending" "$command $sub")
    [[ $entry == *:*:* ]] && choices=${_tablora_values[${entry##*:}]}
  elif [[ -n $rest ]]; then
    return
  elif [[ $cur == -*=* ]]; then
    name=${cur%%=*} && name=${name#-} && name=${name#-}
    entry=$(_tablora_flag "$name" "$command $sub")
    case $entry in
      *:b) choices="true false" ;;
      *:v:*) choices=${_tablora_values[${entry##*:}]} ;;
    esac
    cur=${cur#*=}
  else
    if [[ -z $command ]]; then
      [[ $cur == -* ]] && offer=$_tablora_globals || choices=$_tablora_commands
    elif [[ -z $sub && -n ${_tablora_verbs[$command]+set} ]]; then
      [[ $cur == -* ]] && offer=$_tablora_globals || choices=${_tablora_verbs[$command]}
    elif [[ -z $sub && -n ${_tablora_arguments[$command]+set} ]]; then
      [[ $cur == -* ]] && offer=$_tablora_globals || choices=${_tablora_values[${_tablora_arguments[$command]}]}
    else
      offer=${_tablora_flags["$command $sub"]}
      [[ $cur == -* ]] && offer+=" $_tablora_globals"
    fi
    for entry in $offer; do
      name=${entry%%:*}
      [[ $used == *" $name "* ]] || choices+=" --$name"
    done
  fi
  mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur")
  __ltrim_colon_completions "$cur"
}
complete -F _tablora tablora
