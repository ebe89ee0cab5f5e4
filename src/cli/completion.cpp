#include "cli/completion.hpp"

#include "cli/command_table.hpp"
#include "cli/global_options.hpp"

#include <map>
#include <utility>
#include <vector>

namespace tablora {
namespace {

// What every script knows, as words: flags are "name:kind" or "name:kind:set", the kind
// b (a boolean flag, which takes "=true" or "=false"), g (a global switch, which takes
// nothing) or v (a flag whose value is due), and the set the name of its known values.
struct Words {
  std::string commands, groups, schemaIds, globals;
  std::vector<std::pair<std::string, std::string>> verbs;   // group, its subcommands
  std::vector<std::pair<std::string, std::string>> flags;   // "group verb", its flags
  std::vector<std::pair<std::string, std::string>> values;  // set, its values
  // What fish shows beside a candidate: "verb GROUP VERB", "flag GROUP VERB NAME" and
  // "id ID", each with its text.
  std::vector<std::pair<std::string, std::string>> descriptions;
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

Words words() {
  Words w;
  std::vector<std::string> commands, groups, ids;
  for (const GroupSpec& g : commandGroups()) {
    commands.emplace_back(g.word);
    groups.emplace_back(g.word);
    std::vector<std::string> verbs;
    for (std::string_view v : verbsOf(g)) verbs.emplace_back(v);
    w.verbs.emplace_back(std::string(g.word), joined(verbs));
  }
  for (const BuiltinSpec& b : builtinCommands()) commands.emplace_back(b.words.front());
  w.commands = joined(commands);
  w.groups = joined(groups);
  w.schemaIds = joined(describedCommands());
  std::vector<std::string> modes;
  for (OutputMode m : kOutputModes) modes.emplace_back(nameOf(m));
  w.values.emplace_back("outputs", joined(modes));
  std::vector<std::string> globals;
  for (const GlobalOption& o : globalOptions())
    globals.push_back(std::string(o.name) + (!o.takesValue ? ":g" : o.id == GlobalId::output ? ":v:outputs" : ":v"));
  w.globals = joined(globals);
  std::map<std::vector<std::string> (*)(), std::string> sets;
  for (const CommandSpec& c : commandTable()) {
    const std::string command = std::string(c.group) + " " + std::string(c.verb);
    w.descriptions.emplace_back("verb " + command, std::string(c.description));
    if (c.described) w.descriptions.emplace_back("id " + c.id(), std::string(c.description));
    for (const FlagSpec& f : c.flags) w.descriptions.emplace_back("flag " + command + " " + std::string(f.name), std::string(f.help));
    if (c.flags.empty()) continue;
    std::vector<std::string> flags;
    for (const FlagSpec& f : c.flags) {
      std::string entry = std::string(f.name) + (std::holds_alternative<bool>(f.defaultValue) ? ":b" : ":v");
      if (f.values != nullptr) {
        auto [set, added] = sets.emplace(f.values, "values" + std::to_string(sets.size() + 1));
        if (added) w.values.emplace_back(set->second, joined(f.values()));
        entry += ":" + set->second;
      }
      flags.push_back(std::move(entry));
    }
    w.flags.emplace_back(std::string(c.group) + " " + std::string(c.verb), joined(flags));
  }
  return w;
}

constexpr std::string_view kHeader =
    " completion for tablora, written from its command table. Static: nothing is run\n"
    "# while completing.\n";

std::string bashTable(const char* name, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = std::string("declare -gA ") + name + "=(";
  for (const auto& [key, value] : entries) out += "\n  [\"" + key + "\"]=\"" + value + "\"";
  return out + "\n)\n";
}

std::string zshTable(const char* name, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = std::string("typeset -gA ") + name + "\n" + name + "=(";
  for (const auto& [key, value] : entries) out += "\n  \"" + key + "\" \"" + value + "\"";
  return out + "\n)\n";
}

// A text in fish's single quotes.
std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fishSwitch(const char* name, const std::vector<std::pair<std::string, std::string>>& entries,
                       bool quoted = false) {
  std::string out = std::string("function ") + name + "\n    switch \"$argv[1]\"\n";
  for (const auto& [key, value] : entries)
    out += "        case " + fishQuoted(key) + "\n            echo " + (quoted ? fishQuoted(value) : value) + "\n";
  return out + "    end\nend\n";
}

}  // namespace

std::string bashCompletion() {
  Words w = words();
  return "# bash" + std::string(kHeader) + "\n_tablora_commands=\"" + w.commands + "\"\n_tablora_schema_ids=\"" +
         w.schemaIds + "\"\n_tablora_globals=\"" + w.globals + "\"\n" + bashTable("_tablora_verbs", w.verbs) +
         bashTable("_tablora_flags", w.flags) + bashTable("_tablora_values", w.values) + R"(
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
    elif [[ -z $sub && (-n ${_tablora_verbs[$command]+set} || $command == schema) ]]; then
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
    elif [[ -z $sub && $command == schema ]]; then
      [[ $cur == -* ]] && offer=$_tablora_globals || choices=$_tablora_schema_ids
    else
      offer=${_tablora_flags["$command $sub"]}
      [[ $cur == -* ]] && offer+=" $_tablora_globals"
    fi
    for entry in $offer; do
      name=${entry%%:*}
      [[ $used == *" $name "* ]] || choices+=" --$name"
    done
  fi
  COMPREPLY=($(compgen -W "$choices" -- "$cur"))
  __ltrim_colon_completions "$cur"
}
complete -F _tablora tablora
)";
}

std::string zshCompletion() {
  Words w = words();
  return "#compdef tablora\n# zsh" + std::string(kHeader) + "\n_tablora_commands=(" + w.commands +
         ")\n_tablora_schema_ids=(" + w.schemaIds + ")\n_tablora_globals=(" + w.globals + ")\n" +
         zshTable("_tablora_verbs", w.verbs) + zshTable("_tablora_flags", w.flags) +
         zshTable("_tablora_values", w.values) + R"(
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
    elif [[ -z $sub && ( -n ${_tablora_verbs[$command]} || $command == schema ) ]]; then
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
    elif [[ -z $sub && $command == schema ]]; then
      if [[ $cur == -* ]]; then offer=($_tablora_globals); else choices=($_tablora_schema_ids); fi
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
)";
}

std::string fishCompletion() {
  Words w = words();
  return "# fish" + std::string(kHeader) + "\nset -g __tablora_commands " + w.commands +
         "\nset -g __tablora_schema_ids " + w.schemaIds + "\nset -g __tablora_globals " + w.globals + "\n" +
         fishSwitch("__tablora_verbs", w.verbs) + fishSwitch("__tablora_flags", w.flags) +
         fishSwitch("__tablora_values", w.values) + fishSwitch("__tablora_description", w.descriptions, true) + R"(
# The entry ("name:kind" or "name:kind:set") of flag $argv[1] of the command $argv[2], global options included.
function __tablora_flag
    for f in (__tablora_flags $argv[2] | string split ' ') $__tablora_globals
        if test (string split -m1 : -- $f)[1] = "$argv[1]"
            echo $f
            return 0
        end
    end
    return 1
end

function __tablora_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l command ''
    set -l sub ''
    set -l pending ''
    set -l rest ''
    set -l used
    for w in $words[2..-1]
        test -n "$rest"; and continue
        if test -n "$pending"
            set pending ''
            continue
        end
        if test "$w" = --
            set rest 1
            continue
        end
        if string match -qr -- '^-.' $w
            set -l name (string replace -r -- '^--?' '' $w | string replace -r -- '=.*' '')
            set -a used $name
            set -l entry (__tablora_flag $name "$command $sub")
            if not string match -q -- '*=*' $w; and string match -q -- '*:v*' "$entry"
                set pending $name
            end
            continue
        end
        set -l verbs (__tablora_verbs $command)
        if test -z "$command"
            set command $w
        else if test -z "$sub"; and begin; test -n "$verbs"; or test "$command" = schema; end
            set sub $w
        end
    end

    set -l choices
    set -l offer
    set -l prefix ''
    if test -n "$pending"
        set -l entry (__tablora_flag $pending "$command $sub" | string split :)
        test (count $entry) -ge 3; and set choices (__tablora_values $entry[3] | string split ' ')
    else if test -n "$rest"
        return
    else if string match -qr -- '^-.*=' $cur
        set prefix (string replace -r -- '=.*' '=' $cur)
        set -l name (string replace -r -- '^--?' '' $prefix | string replace -- '=' '')
        set -l entry (__tablora_flag $name "$command $sub" | string split :)
        if test "$entry[2]" = b
            set choices true false
        else if test (count $entry) -ge 3
            set choices (__tablora_values $entry[3] | string split ' ')
        end
    else
        set -l verbs (__tablora_verbs $command | string split ' ')
        set -l dash (string match -q -- '-*' $cur; and echo 1)
        if test -z "$command"
            test -n "$dash"; and set offer $__tablora_globals; or set choices $__tablora_commands
        else if test -z "$sub"; and test -n "$verbs"
            test -n "$dash"; and set offer $__tablora_globals; or set choices $verbs
        else if test -z "$sub"; and test "$command" = schema
            test -n "$dash"; and set offer $__tablora_globals; or set choices $__tablora_schema_ids
        else
            set offer (__tablora_flags "$command $sub" | string split ' ')
            test -n "$dash"; and set -a offer $__tablora_globals
        end
        for entry in $offer
            set -l name (string split -m1 : -- $entry)[1]
            test -n "$name"; or continue
            contains -- $name $used; or set -a choices --$name
        end
    end
    for c in $choices
        # Only what the word typed so far begins: fish would otherwise match descriptions.
        string match -q -- "$cur*" $prefix$c; or continue
        # Beside each subcommand, flag and schema id, its description.
        set -l key "verb $command $c"
        if string match -q -- '--*' $c
            set key "flag $command $sub "(string sub -s 3 -- $c)
        else if test "$command" = schema
            set key "id $c"
        end
        set -l description (__tablora_description $key)
        if test -n "$description"
            printf '%s\t%s\n' $prefix$c $description
        else
            echo $prefix$c
        end
    end
end

complete -c tablora -f -a '(__tablora_complete)'
)";
}

}  // namespace tablora
