/*
 * What the /init programs of the test VMs share: the first mounts, reports
 * on a serial line of their own, loading the kernel's modules, and powering
 * off, on a failure too, since pid 1 may not exit. Each program is one file
 * that defines SELF, the name its own lines start with, and includes this.
 */
#ifndef SHARED_INIT_H
#define SHARED_INIT_H

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* From linux/module.h (Linux 5.17), which musl's headers lack. */
#define MODULE_INIT_COMPRESSED_FILE	4

/* Until the serial line is open, stderr is /dev/console and not redirected. */
static int serial = 2;

static void
say(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vdprintf(serial, fmt, ap);
	va_end(ap);
}

[[noreturn]] static void
die(const char *what)
{
	say(SELF ": %s: %s\n", what, strerror(errno));
	reboot(RB_POWER_OFF);
	_exit(1);
}

[[noreturn]] static void
power_off(void)
{
	reboot(RB_POWER_OFF);
	die("reboot");
}

/*
 * Mounts /dev, /dev/pts with the options given, and /proc. Run by hand on
 * the build host, it would mount over /dev and power off: only pid 1 goes on.
 */
static void
mount_early(const char *devpts)
{
	if (getpid() != 1) {
		fputs(SELF ": not pid 1, refusing to run\n", stderr);
		exit(1);
	}
	if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) == -1)
		die("mount /dev");
	if (mkdir("/dev/pts", 0755) == -1 ||
	    mount("devpts", "/dev/pts", "devpts", 0, devpts) == -1)
		die("mount /dev/pts");
	if (mount("proc", "/proc", "proc", 0, nullptr) == -1)
		die("mount /proc");
}

/*
 * Descriptors 0 to 2 are /dev/console, which the tests redirect: from now on
 * the reports go to the serial line at path instead.
 */
static void
open_serial(const char *path)
{
	if ((serial = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC)) == -1) {
		serial = 2;
		die(path);
	}
}

/* The kernel unpacks a module whose name ends in .xz itself. */
static void
insmod(const char *path)
{
	size_t len = strlen(path);
	int flags = len > 3 && strcmp(path + len - 3, ".xz") == 0 ?
	    MODULE_INIT_COMPRESSED_FILE : 0;
	int fd;

	if ((fd = open(path, O_RDONLY | O_CLOEXEC)) == -1 ||
	    syscall(SYS_finit_module, fd, "", flags) == -1)
		die(path);
	close(fd);
}

#endif
