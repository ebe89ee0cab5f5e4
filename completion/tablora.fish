# fish completion for tablora: the program, after the data the build writes from the
# command table (see the bash program for what the data holds), with a description
# beside each subcommand, flag and schema id. Static: nothing is run.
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
        else if test -z "$sub"; and begin; test -n "$verbs"; or test -n "$(__tablora_arguments $command)"; end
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
        else if test -z "$sub"; and test -n "$(__tablora_arguments $command)"
            test -n "$dash"; and set offer $__tablora_globals; or set choices (__tablora_values (__tablora_arguments $command) | string split ' ')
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
        else if test -n "$(__tablora_arguments $command)"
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
