# quorvel-shell-integration (fish)
# Prompt marks (OSC 133) and working-folder reports (OSC 7) for fish started
# in one of Quorvel's terminals; any other fish is left alone.
if set -q QUORVEL_TERMINAL; and not set -q __QUORVEL_HOOKS_LOADED
    set -g __QUORVEL_HOOKS_LOADED 1

    # No greeting; one defined in config.fish (read later) still wins.
    function fish_greeting
    end
    set -g __QUORVEL_HOST (uname -n 2>/dev/null)
    test -n "$__QUORVEL_HOST"; or set -g __QUORVEL_HOST localhost

    function __quorvel_urlencode_path
        set -l segments
        for segment in (string split / -- $argv[1])
            if test -n "$segment"
                set -a segments (string escape --style=url -- $segment)
            else
                set -a segments ''
            end
        end
        string join / -- $segments
    end

    function __quorvel_restore_status
        return $argv[1]
    end

    function __quorvel_capture_user_prompt
        if functions -q fish_prompt; and not functions fish_prompt | string match -q '*__quorvel_user_prompt*'
            functions -e __quorvel_user_prompt
            functions -c fish_prompt __quorvel_user_prompt
        end
    end

    function __quorvel_install_prompt
        # Conda's wrapper already calls the wrapped prompt.
        if test -z "$QUORVEL_BLOCKS"; and functions -q __fish_prompt_orig; and functions fish_prompt | string match -q '*__fish_prompt_orig*'; and functions __fish_prompt_orig | string match -q '*__quorvel_user_prompt*'
            return
        end
        __quorvel_capture_user_prompt
        if test -n "$QUORVEL_BLOCKS"
            function fish_right_prompt
            end
            function fish_greeting
            end
        end
        function fish_prompt
            set -l __quorvel_status $status
            printf '\e]133;D;%s\e\\\\' $__quorvel_status
            printf '\e]7;file://%s%s\e\\\\' $__QUORVEL_HOST (__quorvel_urlencode_path $PWD)
            printf '\e]133;A\e\\\\'
            if test -n "$QUORVEL_BLOCKS"
                if set -q __quorvel_block_seen
                    printf '\n\n'
                else
                    printf '\n'
                end
                printf '\e]133;B\e\\\\'
                return
            end
            __quorvel_restore_status $__quorvel_status
            if functions -q __quorvel_user_prompt
                __quorvel_user_prompt
            else
                printf '%s > ' (prompt_pwd)
            end
            printf '\e]133;B\e\\\\'
        end
    end
    __quorvel_install_prompt

    function __quorvel_preexec --on-event fish_preexec
        set -g __quorvel_block_seen 1
        set -l command_line (string join ' ' -- $argv | string replace -ra '[\x01-\x1f\x7f]' ' ' | string join ' ')
        printf '\e]133;C;%s\e\\\\' (string sub -l 256 -- "$command_line")
    end
end
