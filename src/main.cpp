/* SPDX-License-Identifier: MIT */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "console_redirect.h"

/*
 * One write, straight to the descriptor: through stdout's buffer the line
 * would reach a file or a pipe only at exit, after the report.
 */
static ssize_t
print_terminal(const char *tty)
{
	char label[] = "tty_name: ";
	char newline[] = "\n";
	const char *path = tty != nullptr ? tty : "(none)";
	iovec line[] = {
		{ label, sizeof label - 1 },
		{ const_cast<char *>(path), strlen(path) },
		{ newline, 1 },
	};

	return writev(STDOUT_FILENO, line, 3);
}

int
main(int argc, char *argv[])
{
	/* A reader that has gone must not kill the tool, least of all before the request. */
	signal(SIGPIPE, SIG_IGN);

	if (argc <= 1) {
		puts("miss argument");
		return 0;
	}

	const char *tty = ttyname(STDOUT_FILENO);
	/* A failed write has nowhere to be reported, and the request goes ahead all the same. */
	print_terminal(tty);

	if (strcmp(argv[1], "on") == 0)
		request_console_redirect(tty);
	else if (strcmp(argv[1], "off") == 0)
		request_console_redirect("/dev/console");
	else
		puts("error argument");
	return 0;
}
