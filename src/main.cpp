#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "console_redirect.h"

int
main(int argc, char *argv[])
{
	if (argc <= 1) {
		puts("miss argument");
		return 0;
	}

	const char *tty = ttyname(STDOUT_FILENO);
	printf("tty_name: %s\n", tty != nullptr ? tty : "(none)");
	/* On a file or a pipe stdout is fully buffered; the report must not overtake it. */
	fflush(stdout);

	if (strcmp(argv[1], "on") == 0)
		request_console_redirect(tty);
	else if (strcmp(argv[1], "off") == 0)
		request_console_redirect("/dev/console");
	else
		puts("error argument");
	return 0;
}
