/*
 * Linked into a test copy of the tool with --wrap=open,open64,ioctl,close,
 * so that the outcomes this machine's kernel never gives (a granted request,
 * a busy one) can be shown without the request ever reaching the kernel.
 *
 * CONSOLE_REDIRECT_SEAM is the errno the request ends with (0: granted);
 * CONSOLE_REDIRECT_SEAM_LOG names a file that gets one line per call.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
int __real_open(const char *, int, ...);
int __real_open64(const char *, int, ...);
int __real_close(int);
int __wrap_open(const char *, int, ...);
int __wrap_open64(const char *, int, ...);
int __wrap_close(int);
int __wrap_ioctl(int, unsigned long, ...);
}

static int opened = -1;

static void
note(const char *fmt, ...)
{
	const char *path = getenv("CONSOLE_REDIRECT_SEAM_LOG");
	int saved = errno;
	int fd;

	if (path == nullptr || (fd = __real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) < 0) {
		errno = saved;
		return;
	}
	va_list ap;
	va_start(ap, fmt);
	vdprintf(fd, fmt, ap);
	va_end(ap);
	__real_close(fd);
	errno = saved;
}

/* Names the descriptor by where it came from, since its number varies under emulators. */
static const char *
which(int fd)
{
	static char buf[16];

	if (fd == -1)
		return "-1";
	if (fd == opened)
		return "opened";
	snprintf(buf, sizeof buf, "fd%d", fd);
	return buf;
}

static int
logged_open(int (*real)(const char *, int, ...), const char *path, int flags, va_list ap)
{
	int fd = (flags & O_CREAT) != 0 ? real(path, flags, va_arg(ap, int)) : real(path, flags);

	note("open %s 0x%x\n", path, static_cast<unsigned>(flags));
	opened = fd;
	return fd;
}

int
__wrap_open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	int fd = logged_open(__real_open, path, flags, ap);
	va_end(ap);
	return fd;
}

int
__wrap_open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	int fd = logged_open(__real_open64, path, flags, ap);
	va_end(ap);
	return fd;
}

int
__wrap_close(int fd)
{
	note("close %s\n", which(fd));
	return __real_close(fd);
}

int
__wrap_ioctl(int fd, unsigned long request, ...)
{
	note("ioctl %s 0x%lx\n", which(fd), request);
	if (request != TIOCCONS) {
		errno = EINVAL;
		return -1;
	}
	if (fcntl(fd, F_GETFD) == -1) {
		errno = EBADF;
		return -1;
	}
	const char *outcome = getenv("CONSOLE_REDIRECT_SEAM");
	int err = outcome != nullptr ? atoi(outcome) : EINVAL;
	if (err == 0)
		return 0;
	errno = err;
	return -1;
}
