/* SPDX-License-Identifier: MIT */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include "console_redirect.h"

void
request_console_redirect(const char *device)
{
	const int fd = device != nullptr ? open(device, O_WRONLY) : -1;

	/*
	 * A granted request leaves errno as it was, and ttyname() has often
	 * just set it, so success must be stated rather than inherited.
	 */
	const int err = ioctl(fd, TIOCCONS) == 0 ? 0 : errno;

	/*
	 * Close before reporting: with standard error closed, the device
	 * itself may be descriptor 2, and the report must not land on it.
	 */
	close(fd);
	errno = err;
	/* On a stderr of no orientation yet, perror() writes through a dup() and a new stream. */
	fwide(stderr, -1);
	perror("ioctl TIOCCONS");
}
