# zsh completion for tablora: the program, after the data the build writes from the
# command table (see the bash program for what the data holds). Static: nothing is run.
# The entry ("name:kind" or "name:kind:set") of flag $1 of the command "$2", global options included.
_tablora_flag() {
  local f
  for f in ${=_tablora_flags[$2]} $_tablora_globals; do
    if [[ ${f%%:*} == $1 ]]; then
      print -r -- $f
      return 0
    fi
  done
  return 1
}

_tablora() {
  local cur=${words[CURRENT]} command= sub= pending= rest= used=" " i w name entry
  local -a choices offer
  for (( i = 2; i < CURRENT; i++ )); do
    w=${words[i]}
    [[ -n $rest ]] && continue
    if [[ -n $pending ]]; then
      pending=
      continue
    fi
    if [[ $w == -- ]]; then
      rest=1
      continue
    fi
    if [[ $w == -?* ]]; then
      name=${w#-} && name=${name#-} && name=${name%%=*}
      used+="$name "
      entry=$(_tablora_flag $name "$command $sub")
      [[ $w != *=* && $entry == *:v* ]] && pending=$name
      continue
    fi
    if [[ -z $command ]]; then
      command=$w
    elif [[ -z $sub && ( -n ${_tablora_verbs[$command]} || -n ${_tablora_arguments[$command]} ) ]]; then
      sub=$w
    fi
  done

  if [[ -n $pending ]]; then
    entry=$(_tablora_flag $pending "$command $sub")
    [[ $entry == *:*:* ]] && choices=(${=_tablora_values[${entry##*:}]})
  elif [[ -n $rest ]]; then
    return 1
  elif [[ $cur == -*=* ]]; then
    name=${cur%%=*} && name=${name#-} && name=${name#-}
    entry=$(_tablora_flag $name "$command $sub")
    case $entry in
      *:b) choices=(true false) ;;
      *:v:*) choices=(${=_tablora_values[${entry##*:}]}) ;;
    esac
    compset -P '*='
  else
    if [[ -z $command ]]; then
      if [[ $cur == -* ]]; then offer=($_tablora_globals); else choices=($_tablora_commands); fi
    elif [[ -z $sub && -n ${_tablora_verbs[$command]} ]]; then
      if [[ $cur == -* ]]; then offer=($_tablora_globals); else choices=(${=_tablora_verbs[$command]}); fi
    elif [[ -z $sub && -n ${_tablora_arguments[$command]} ]]; then
      if [[ $cur == -* ]]; then offer=($_tablora_globals); else choices=(${=_tablora_values[${_tablora_arguments[$command]}]}); fi
    else
      offer=(${=_tablora_flags[$command $sub]})
      [[ $cur == -* ]] && offer+=($_tablora_globals)
    fi
    for entry in $offer; do
      name=${entry%%:*}
      [[ $used == *" $name "* ]] || choices+=(--$name)
    done
  fi
  (( $#choices )) || return 1
  compadd -- $choices
}

_tablora "$@"
