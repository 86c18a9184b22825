# bash completion for console_redirect(8)

_console_redirect()
{
	COMPREPLY=()
	if [ "$COMP_CWORD" -eq 1 ]; then
		mapfile -t COMPREPLY < <(compgen -W 'on off' -- "${COMP_WORDS[1]}")
	fi
}
complete -F _console_redirect console_redirect
