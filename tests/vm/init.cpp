/*
 * /init of the test VM: runs the tool in every scenario below as pid 1's
 * child, with the kernel really granting or refusing, checks what the tool
 * printed and where the kernel then sends writes to /dev/console, reports on
 * the serial line, named by vmserial= on the kernel's command line, and
 * powers the machine off.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

/* run.sh takes the lines that start so from the serial log. */
#define SELF		"vminit"
#include "../shared/init.h"

#define TOOL		"/bin/console_redirect"
#define HVCDEV		"/dev/hvc0"
#define TTY		"tty_name: %s\n"
#define NOTTY		"tty_name: (none)\n"
#define REPORT(s)	"ioctl TIOCCONS: " s "\n"

/*
 * /init is built with the tool's C library, whose words for two of the
 * errors differ; the other three read the same in both.
 */
#ifdef __GLIBC__
#define LIBC		"glibc"
#define R_SUCCESS	REPORT("Success")
#define R_EBUSY		REPORT("Device or resource busy")
#else
#define LIBC		"musl"
#define R_SUCCESS	REPORT("No error information")
#define R_EBUSY		REPORT("Resource busy")
#endif
#define R_EPERM		REPORT("Operation not permitted")
#define R_EBADF		REPORT("Bad file descriptor")
#define R_EINVAL	REPORT("Invalid argument")

/*
 * How long, in seconds, /init waits for what only a fault keeps from coming:
 * the machine is emulated, on a host that may be loaded, and its virtual
 * CPU can stand still for seconds.
 */
#define PATIENCE	30

/*
 * Where a scenario puts a stream, and who gets writes to /dev/console: the
 * first ones index terms[]; HVC is the virtio console line, whose far end
 * only the host reads, and NOBODY the serial line.
 */
enum { PTS_A, PTS_B, PTS_C, PTMX, NTERMS, HVC = NTERMS, CONSOLE, TMPFILE, CLOSED,
	TO_STDOUT, NOBODY };

/* What a row does besides, or instead of, running the tool. */
enum { PLAIN, NOPROC, HANGUP, LOGOUT };

struct term {
	int near;		/* the end the tool gets */
	int far;		/* the end read here; -1 once hung up */
	char path[32];
};

struct scenario {
	const char *name;
	int action;
	uid_t uid;
	const char *word[2];
	int out, err;
	const char *want_out;	/* %s: path of the terminal on stdout */
	const char *want_err;
	int holder;		/* who gets writes to /dev/console afterwards */
};

static const uid_t user = 1000;

/* In order: each row starts from the state the one before left. */
static const struct scenario scenarios[] = {
	{ "off with nothing redirected", PLAIN, 0, { "off" }, PTS_A, TMPFILE, TTY, R_SUCCESS, NOBODY },
	{ "on takes the console and keeps it after exit", PLAIN, 0, { "on" }, PTS_A, TMPFILE, TTY, R_SUCCESS, PTS_A },
	{ "on from a second terminal is busy", PLAIN, 0, { "on" }, PTS_B, TMPFILE, TTY, R_EBUSY, PTS_A },
	{ "unknown word", PLAIN, 0, { "of" }, PTS_B, TMPFILE, TTY "error argument\n", "", PTS_A },
	{ "unknown word in capitals", PLAIN, 0, { "OFF" }, PTS_B, TMPFILE, TTY "error argument\n", "", PTS_A },
	{ "missing word", PLAIN, 0, { nullptr }, PTS_B, TMPFILE, "miss argument\n", "", PTS_A },
	/* /dev/console is root's alone, so the device cannot be opened. */
	{ "off as a user", PLAIN, user, { "off" }, PTS_B, TMPFILE, TTY, R_EBADF, PTS_A },
	{ "on with stdout a file", PLAIN, 0, { "on" }, TMPFILE, TMPFILE, NOTTY, R_EBADF, PTS_A },
	{ "on with both streams in one file", PLAIN, 0, { "on" }, TMPFILE, TO_STDOUT, NOTTY, R_EBADF, PTS_A },
	{ "on with stdout closed", PLAIN, 0, { "on" }, CLOSED, TMPFILE, "", R_EBADF, PTS_A },
	{ "off from another terminal ends it", PLAIN, 0, { "off" }, PTS_B, TMPFILE, TTY, R_SUCCESS, NOBODY },
	{ "on as a user is refused", PLAIN, user, { "on" }, PTS_B, TMPFILE, TTY, R_EPERM, NOBODY },
	/* The device becomes descriptor 2; no report may land on it. */
	{ "on with stderr closed", PLAIN, 0, { "on" }, PTS_A, CLOSED, TTY, "", PTS_A },
	{ "off with stdout a file", PLAIN, 0, { "off" }, TMPFILE, TMPFILE, NOTTY, R_SUCCESS, NOBODY },
	{ "on ignores further words", PLAIN, 0, { "on", "off" }, PTS_B, TMPFILE, TTY, R_SUCCESS, PTS_B },
	{ "off with both streams in one file", PLAIN, 0, { "off" }, TMPFILE, TO_STDOUT, NOTTY, R_SUCCESS, NOBODY },
	/*
	 * ttyname() names /dev/ptmx, so the tool opens a new master, which
	 * the kernel refuses as console. A master it took would be out of
	 * sight here; the next row, granted, shows that none was taken.
	 */
	{ "on with stdout a pty master", PLAIN, 0, { "on" }, PTMX, TMPFILE, TTY, R_EINVAL, NOBODY },
	{ "on, both streams on the terminal", PLAIN, 0, { "on" }, PTS_A, TO_STDOUT, TTY, R_SUCCESS, PTS_A },
	{ "off, both streams on the terminal", PLAIN, 0, { "off" }, PTS_A, TO_STDOUT, TTY, R_SUCCESS, NOBODY },
	/*
	 * An early initramfs may switch the console before it mounts /proc.
	 * glibc's ttyname() then scans /dev and finds the terminal; musl's
	 * reads /proc/self/fd only, finds none, and the tool has no device.
	 */
#ifdef __GLIBC__
	{ "on without /proc finds the terminal", NOPROC, 0, { "on" }, PTS_A, TMPFILE, TTY, R_SUCCESS, PTS_A },
	{ "off without /proc", NOPROC, 0, { "off" }, PTS_A, TMPFILE, TTY, R_SUCCESS, NOBODY },
#else
	{ "on without /proc finds no terminal", NOPROC, 0, { "on" }, PTS_A, TMPFILE, NOTTY, R_EBADF, NOBODY },
	{ "off without /proc", NOPROC, 0, { "off" }, PTS_A, TMPFILE, NOTTY, R_SUCCESS, NOBODY },
#endif
	/*
	 * An ssh session's end: the server closes the master, the kernel
	 * hangs the terminal up and must drop it as console, leaving writes
	 * to the serial line, and the next terminal's request free to succeed.
	 */
	{ "on from a session's terminal", PLAIN, 0, { "on" }, PTS_C, TMPFILE, TTY, R_SUCCESS, PTS_C },
	{ "its hang-up ends the redirection", HANGUP, 0, {}, PTS_C, TMPFILE, "", "", NOBODY },
	{ "on from another terminal after the hang-up", PLAIN, 0, { "on" }, PTS_B, TMPFILE, TTY, R_SUCCESS, PTS_B },
	{ "off after the hang-up", PLAIN, 0, { "off" }, PTS_A, TMPFILE, TTY, R_SUCCESS, NOBODY },
	/*
	 * A second line that is no pseudo-terminal. Logging out of a session
	 * on it hangs it up, which must end the redirection too.
	 */
	{ "on from a virtio console", PLAIN, 0, { "on" }, HVC, TMPFILE, TTY, R_SUCCESS, HVC },
	{ "its session's end ends the redirection", LOGOUT, 0, {}, HVC, TMPFILE, "", "", NOBODY },
	{ "on from a terminal after the virtio console's hang-up", PLAIN, 0, { "on" }, PTS_A, TMPFILE, TTY, R_SUCCESS, PTS_A },
	/*
	 * The kernel takes a request made through /dev/console as off. The
	 * tool's line goes to the terminal that still holds the console.
	 */
	{ "on from /dev/console itself ends the redirection", PLAIN, 0, { "on" }, CONSOLE, TMPFILE, TTY, R_SUCCESS, NOBODY },
};

static struct term terms[NTERMS];
static int hvc = -1;		/* -1 once hung up */

static void
newterm(struct term *t, int master_near)
{
	struct termios tio;
	int master, slave;

	master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master == -1 || unlockpt(master) == -1)
		die("/dev/ptmx");
	slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (slave == -1 || tcgetattr(slave, &tio) == -1)
		die(ptsname(master));
	/* Raw, so that the bytes read at one end are those written at the other. */
	cfmakeraw(&tio);
	if (tcsetattr(slave, TCSANOW, &tio) == -1)
		die("tcsetattr");
	t->near = master_near ? master : slave;
	t->far = master_near ? slave : master;
	snprintf(t->path, sizeof t->path, "%s", master_near ? "/dev/ptmx" : ptsname(master));
}

static const char *
quote(const char *s, char *buf, size_t size)
{
	size_t n = 0;

	for (; *s != '\0' && n + 5 < size; s++) {
		if (*s == '\n')
			n += (size_t)snprintf(buf + n, size - n, "\\n");
		else if (*s < ' ' || *s > '~')
			n += (size_t)snprintf(buf + n, size - n, "\\x%02x", (unsigned char)*s);
		else
			buf[n++] = *s;
	}
	buf[n] = '\0';
	return buf;
}

static int
check(const char *what, const char *got, const char *want)
{
	char g[512], w[512];

	if (strcmp(got, want) == 0)
		return 1;
	say("# %s: got \"%s\", want \"%s\"\n", what,
	    quote(got, g, sizeof g), quote(want, w, sizeof w));
	return 0;
}

/*
 * Reads fd, the far end of terminal what, until what came ends with end, or
 * nothing more comes.
 */
static void
drain(int fd, const char *what, const char *end, char *buf, size_t size)
{
	size_t len = 0, n = strlen(end);
	struct pollfd p = { fd, POLLIN, 0 };

	buf[0] = '\0';
	while (len < n || strcmp(buf + len - n, end) != 0) {
		if (poll(&p, 1, PATIENCE * 1000) != 1) {
			say("# %s: nothing more within %d s, waiting for the line %.*s\n",
			    what, PATIENCE, (int)(n - 1), end);
			return;
		}
		ssize_t r = read(fd, buf + len, size - 1 - len);
		if (r <= 0)
			return;
		len += (size_t)r;
		buf[len] = '\0';
	}
}

static void
readfile(int fd, char *buf, size_t size)
{
	ssize_t r = pread(fd, buf, size - 1, 0);

	buf[r > 0 ? r : 0] = '\0';
}

static void
child(const struct scenario *s, int out, int err)
{
	const char *argv[] = { TOOL, s->word[0], s->word[1], nullptr };
	int null = open("/dev/null", O_RDONLY);

	dup2(null, 0);
	if (s->out < NTERMS)
		dup2(terms[s->out].near, 1);
	else if (s->out == HVC)
		dup2(hvc, 1);
	else if (s->out == CONSOLE)
		dup2(open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC), 1);
	else if (s->out == TMPFILE)
		dup2(out, 1);
	else
		close(1);
	if (s->err == TMPFILE)
		dup2(err, 2);
	else if (s->err == TO_STDOUT)
		dup2(1, 2);
	else
		close(2);
	if (s->uid != 0 && (setgroups(0, nullptr) == -1 ||
	    setgid(s->uid) == -1 || setuid(s->uid) == -1)) {
		say("# setuid: %s\n", strerror(errno));
		_exit(127);
	}
	execv(TOOL, (char *const *)argv);
	say("# exec %s: %s\n", TOOL, strerror(errno));
	_exit(127);
}

static int
tool(const struct scenario *s, int out, int err)
{
	int status;
	pid_t pid;

	if (s->action == NOPROC && umount("/proc") == -1)
		die("umount /proc");
	if ((pid = fork()) == -1)
		die("fork");
	if (pid == 0)
		child(s, out, err);
	if (waitpid(pid, &status, 0) == -1)
		die("waitpid");
	if (s->action == NOPROC && mount("proc", "/proc", "proc", 0, nullptr) == -1)
		die("mount /proc");
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		say("# wait status %#x, want exit 0\n", (unsigned)status);
		return 0;
	}
	return 1;
}

/* A terminal that has been hung up takes no more writes. */
static int
hung_up(int fd, const char *path, const char *after)
{
	if (write(fd, "x", 1) != -1 || errno != EIO) {
		say("# %s: still writable after %s\n", path, after);
		return 0;
	}
	return 1;
}

/* Closes the master as an ssh server does when its session ends. */
static int
hangup(struct term *t)
{
	close(t->far);
	t->far = -1;
	return hung_up(t->near, t->path, "its master closed");
}

/*
 * Logs out of a session on the virtio console: its leader, whose controlling
 * terminal the line is, exits, and the kernel hangs the line up.
 */
static int
logout(void)
{
	int status, fd;
	pid_t pid;

	if ((pid = fork()) == -1)
		die("fork");
	if (pid == 0) {
		if (setsid() == -1 || (fd = open(HVCDEV, O_RDWR)) == -1 ||
		    ioctl(fd, TIOCSCTTY, 0) == -1) {
			say("# session on %s: %s\n", HVCDEV, strerror(errno));
			_exit(1);
		}
		_exit(0);
	}
	if (waitpid(pid, &status, 0) == -1)
		die("waitpid");
	if (status != 0 || !hung_up(hvc, HVCDEV, "its session ended"))
		return 0;
	close(hvc);
	hvc = -1;
	return 1;
}

static const char *
pathof(int stream)
{
	if (stream < NTERMS)
		return terms[stream].path;
	if (stream == HVC)
		return HVCDEV;
	if (stream == CONSOLE)
		return "/dev/console";
	return "";
}

/* before: who held the console when the row began. */
static int
run(int n, const struct scenario *s, int before)
{
	char text[256], marker[32], end[32], want[512], got[512];
	int out, err, con, ok, shown;

	out = open("/tmp/out", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	err = open("/tmp/err", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out == -1 || err == -1)
		die("/tmp");
	if (s->action == HANGUP)
		ok = hangup(&terms[s->out]);
	else if (s->action == LOGOUT)
		ok = logout();
	else
		ok = tool(s, out, err);

	/* The tool has exited: whatever it redirected must stay so. */
	snprintf(marker, sizeof marker, "console %d\n", n);
	con = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (con == -1 || write(con, marker, strlen(marker)) == -1)
		die("/dev/console");
	close(con);
	/*
	 * The host reads the virtio console after the power-off, and a hang-up
	 * drops what the line still buffers: wait until qemu has it all.
	 */
	if (hvc != -1 && tcdrain(hvc) == -1)
		die("tcdrain " HVCDEV);

	snprintf(text, sizeof text, s->want_out, pathof(s->out));
	if (s->err == TO_STDOUT)
		strncat(text, s->want_err, sizeof text - strlen(text) - 1);
	/* A write to /dev/console goes where the console goes. */
	shown = s->out == CONSOLE ? before : s->out;

	/*
	 * The marker, where it went, went through a slave's output before
	 * the end line written now, so finding the end line is enough to know
	 * that nothing more is to come: no wait is needed to see that nothing
	 * came, and the slaves, held open here, cannot hang up meanwhile.
	 */
	snprintf(end, sizeof end, "end %d\n", n);
	for (int t = 0; t < NTERMS; t++) {
		if (terms[t].far == -1)
			continue;
		if (write(terms[t].near, end, strlen(end)) == -1)
			die("write");
		drain(terms[t].far, terms[t].path, end, got, sizeof got);
		snprintf(want, sizeof want, "%s%s%s", t == shown ? text : "",
		    t == s->holder ? marker : "", end);
		ok &= check(terms[t].path, got, want);
	}
	if (s->out == TMPFILE) {
		readfile(out, got, sizeof got);
		ok &= check("stdout", got, text);
	}
	if (s->err == TMPFILE) {
		readfile(err, got, sizeof got);
		ok &= check("stderr", got, s->want_err);
	}
	close(out);
	close(err);

	say("%s %d - %s\n", ok ? "ok" : "not ok", n, s->name);
	return ok;
}

/* Loads what /lib/modules holds, in the order of the names. */
static void
load(void)
{
	struct dirent **names;
	char path[300];
	int n;

	if ((n = scandir("/lib/modules", &names, nullptr, alphasort)) == -1)
		die("/lib/modules");
	for (int i = 0; i < n; i++) {
		if (names[i]->d_name[0] == '.')
			continue;
		snprintf(path, sizeof path, "/lib/modules/%s", names[i]->d_name);
		insmod(path);
	}
}

int
main()
{
	char serials[256] = "", hvcs[256] = "", what[64];
	const char *line = getenv("vmserial");
	struct utsname u;
	int passed = 0, failed = 0, before = NOBODY;

	mount_early(nullptr);
	if (line == nullptr) {
		errno = EINVAL;
		die("vmserial= on the kernel's command line");
	}
	open_serial(line);
	if (uname(&u) == 0)
		say("kernel: %s %s %s; /init and the tool: %s, %s\n",
		    u.sysname, u.release, u.machine, USERLAND, LIBC);

	load();
	/*
	 * The line is ready up to about 250 ms after its driver loads: until
	 * then the node is missing, or opens with ENODEV, or, seen on a loaded
	 * host, with ENXIO while its device number is not registered yet, or
	 * with EINVAL (seen with Linux 6.12 and 7.2, the kernel logging
	 * "hvc_open: request_irq failed") while the port that the node stands
	 * for is not yet on the driver's list of consoles: the node comes first.
	 */
	for (int i = 0; (hvc = open(HVCDEV, O_RDWR | O_NOCTTY | O_CLOEXEC)) == -1; i++) {
		if (errno != ENOENT && errno != ENODEV && errno != ENXIO && errno != EINVAL)
			die(HVCDEV);
		if (i == PATIENCE * 100) {
			int e = errno;

			snprintf(what, sizeof what, "%s, not ready within %d s of its driver",
			    HVCDEV, PATIENCE);
			errno = e;
			die(what);
		}
		usleep(10000);
	}

	newterm(&terms[PTS_A], 0);
	newterm(&terms[PTS_B], 0);
	newterm(&terms[PTS_C], 0);
	newterm(&terms[PTMX], 1);
	/* As login would, so that the user can open the terminal. */
	if (fchown(terms[PTS_B].near, user, user) == -1)
		die("fchown");

	for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; i++) {
		if (run((int)i + 1, &scenarios[i], before))
			passed++;
		else
			failed++;
		before = scenarios[i].holder;
		if (before == NOBODY)
			snprintf(serials + strlen(serials), sizeof serials - strlen(serials),
			    " %zu", i + 1);
		if (before == HVC)
			snprintf(hvcs + strlen(hvcs), sizeof hvcs - strlen(hvcs), " %zu", i + 1);
	}
	/* Only the lines' readers on the host see what reached them; tell them what should. */
	say("serial:%s\n", serials);
	say("hvc0:%s\n", hvcs);
	say("%d passed, %d failed\n", passed, failed);
	power_off();
}
