/*
 * Linked into a test copy of the tool with open, ioctl and close wrapped,
 * so that the outcomes this machine's kernel never gives (a granted request,
 * a busy one) can be shown, and so that no device is ever opened: the
 * device the tool opens is a memory file standing in for it, which takes
 * the descriptor number a real open would.
 *
 * CONSOLE_REDIRECT_SEAM is the errno the request ends with (0: granted);
 * CONSOLE_REDIRECT_SEAM_LOG names a file that gets one line per call, and
 * what the tool wrote to the device it opened, if anything. A request that
 * is this target's TIOCCONS is logged by that name, since its number differs
 * between architectures (0x541d on most, _IOW('t', 120, int) on mips);
 * any other request by its number.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int __real_open(const char *, int, ...);
int __real_close(int);
int __wrap_open(const char *, int, ...);
int __wrap_open64(const char *, int, ...);
int __wrap_close(int);
int __wrap_ioctl(int, unsigned long, ...);
int __wrap___ioctl_time64(int, unsigned long, ...);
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
stand_in(const char *path, int flags)
{
	note("open %s 0x%x\n", path, static_cast<unsigned>(flags));
	opened = memfd_create("device", MFD_CLOEXEC);
	return opened;
}

int
__wrap_open(const char *path, int flags, ...)
{
	return stand_in(path, flags);
}

int
__wrap_open64(const char *path, int flags, ...)
{
	return stand_in(path, flags);
}

int
__wrap_close(int fd)
{
	note("close %s\n", which(fd));
	if (fd != opened || fd == -1)
		return __real_close(fd);

	struct stat st;
	char buf[256];
	ssize_t n = fstat(fd, &st) == 0 && st.st_size > 0 ? pread(fd, buf, sizeof buf - 1, 0) : 0;
	if (n > 0) {
		buf[n] = '\0';
		note("written to opened: %s", buf);
	}
	opened = -1;
	return __real_close(fd);
}

static int
request(int fd, unsigned long request)
{
	if (request != TIOCCONS) {
		note("ioctl %s 0x%lx\n", which(fd), request);
		errno = EINVAL;
		return -1;
	}
	note("ioctl %s TIOCCONS\n", which(fd));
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

int
__wrap_ioctl(int fd, unsigned long req, ...)
{
	return request(fd, req);
}

/* With 64-bit time, 32-bit glibc names ioctl so. */
int
__wrap___ioctl_time64(int fd, unsigned long req, ...)
{
	return request(fd, req);
}
