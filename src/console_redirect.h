/* SPDX-License-Identifier: MIT */
#ifndef CONSOLE_REDIRECT_H
#define CONSOLE_REDIRECT_H

/* Requests TIOCCONS on the device and reports even success on stderr; null ends in EBADF. */
void request_console_redirect(const char *device);

#endif
