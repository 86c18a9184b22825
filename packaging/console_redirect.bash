# bash completion for console_redirect(8)

# The words are matched here, without compgen in a process substitution:
# that needs /dev/fd, which a build chroot without /proc does not have.
_console_redirect()
{
	local word
	COMPREPLY=()
	if [ "$COMP_CWORD" -eq 1 ]; then
		for word in on off; do
			[[ $word == "${COMP_WORDS[1]}"* ]] && COMPREPLY+=("$word")
		done
	fi
}
complete -F _console_redirect console_redirect
