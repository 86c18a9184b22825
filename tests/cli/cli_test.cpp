/*
 * Runs the built tool the way a user does, with its standard output on a
 * pseudo-terminal, a file, a pipe (read or not), /dev/null or closed, and compares what it
 * writes and its exit status with the table below.
 *
 * usage: cli_test [--libc glibc|musl] [--console null|pty|missing] [--without-setpcap]
 *                 group tool seam-tool [emulator ...]
 *
 * The console redirection is the whole machine's, so every child loses
 * CAP_SYS_ADMIN before it execs: the kernel here must refuse every request.
 * Where that cannot be made sure of, the tool is not run at all.
 *
 * --console runs the cases in a mount namespace of its own in which
 * /dev/console is what a chroot or a container may have in its place.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

enum out_kind { TO_PTY, TO_FILE, TO_PIPE, TO_GONE, TO_NULL, TO_CLOSED };
enum err_kind { ERR_PIPE, ERR_CLOSED, ERR_TO_OUT };

enum { REAL = -1, NO_ARGV = 1 };

struct run_case {
	const char *group;
	const char *name;
	const char *words[3];
	int flags;
	out_kind out;
	err_kind err;
	int seam;               /* REAL, or the errno the seam's request ends with */
	const char *want_out;   /* %T: the terminal's path; %C: the report of "off"; %S, %B: see wordings */
	const char *want_err;
	const char *want_log;   /* seam runs only */
};

#define REPORT "ioctl TIOCCONS: "
#define EPERM_LINE REPORT "Operation not permitted\n"
#define EBADF_LINE REPORT "Bad file descriptor\n"
#define TTY_LINE "tty_name: %T\n"
#define NONE_LINE "tty_name: (none)\n"
#define ON_LOG "open %T 0x1\nioctl opened TIOCCONS\nclose opened\n"
#define OFF_LOG "open /dev/console 0x1\nioctl opened TIOCCONS\nclose opened\n"
#define ABSENT_LOG "ioctl -1 TIOCCONS\nclose -1\n"
#define SUCCESS_LINE REPORT "%S\n"
#define BUSY_LINE REPORT "%B\n"

/* The C libraries word these two errors each their own way; the others alike. */
struct wording {
	const char *libc;
	const char *success;	/* errno 0 */
	const char *busy;	/* EBUSY */
	const char *notty;	/* ENOTTY */
};

static const wording wordings[] = {
	{ "glibc", "Success", "Device or resource busy", "Inappropriate ioctl for device" },
	{ "musl", "No error information", "Resource busy", "Not a tty" },
};

static const run_case cases[] = {
	{ "words", "no word", {}, 0, TO_PTY, ERR_PIPE, REAL, "miss argument\n", "", nullptr },
	{ "words", "argc 0", {}, NO_ARGV, TO_PTY, ERR_PIPE, REAL, "miss argument\n", "", nullptr },
	{ "words", "no word, stdout closed", {}, 0, TO_CLOSED, ERR_PIPE, REAL, "", "", nullptr },
	{ "words", "no word, pipe without reader", {}, 0, TO_GONE, ERR_PIPE, REAL, "", "", nullptr },
	{ "words", "upper case on", { "On" }, 0, TO_PTY, ERR_PIPE, REAL, TTY_LINE "error argument\n", "", nullptr },
	{ "words", "upper case off", { "OFF" }, 0, TO_PTY, ERR_PIPE, 0, TTY_LINE "error argument\n", "", "" },
	{ "words", "trailing blank", { "on " }, 0, TO_PTY, ERR_PIPE, 0, TTY_LINE "error argument\n", "", "" },
	{ "words", "longer word", { "offf" }, 0, TO_PTY, ERR_PIPE, 0, TTY_LINE "error argument\n", "", "" },
	{ "words", "prefix", { "o" }, 0, TO_PTY, ERR_PIPE, 0, TTY_LINE "error argument\n", "", "" },
	{ "words", "empty word", { "" }, 0, TO_PTY, ERR_PIPE, 0, TTY_LINE "error argument\n", "", "" },
	{ "words", "unknown word, stdout a file", { "x" }, 0, TO_FILE, ERR_TO_OUT, 0, NONE_LINE "error argument\n", nullptr, "" },
	{ "words", "on with extra words", { "on", "off", "x" }, 0, TO_PTY, ERR_PIPE, REAL, TTY_LINE, EPERM_LINE, nullptr },
	{ "words", "off with extra words", { "off", "on" }, 0, TO_PTY, ERR_PIPE, 0, TTY_LINE, SUCCESS_LINE, OFF_LOG },

	{ "streams", "on, terminal", { "on" }, 0, TO_PTY, ERR_PIPE, REAL, TTY_LINE, EPERM_LINE, nullptr },
	{ "streams", "on, terminal 2>&1", { "on" }, 0, TO_PTY, ERR_TO_OUT, REAL, TTY_LINE EPERM_LINE, nullptr, nullptr },
	{ "streams", "on, stderr closed", { "on" }, 0, TO_PTY, ERR_CLOSED, REAL, TTY_LINE, nullptr, nullptr },
	{ "streams", "on, file", { "on" }, 0, TO_FILE, ERR_PIPE, REAL, NONE_LINE, EBADF_LINE, nullptr },
	{ "streams", "on, file 2>&1", { "on" }, 0, TO_FILE, ERR_TO_OUT, REAL, NONE_LINE EBADF_LINE, nullptr, nullptr },
	{ "streams", "on, pipe", { "on" }, 0, TO_PIPE, ERR_PIPE, REAL, NONE_LINE, EBADF_LINE, nullptr },
	{ "streams", "on, pipe without reader", { "on" }, 0, TO_GONE, ERR_PIPE, REAL, "", EBADF_LINE, nullptr },
	{ "streams", "on, /dev/null", { "on" }, 0, TO_NULL, ERR_PIPE, REAL, "", EBADF_LINE, nullptr },
	{ "streams", "on, stdout closed", { "on" }, 0, TO_CLOSED, ERR_PIPE, REAL, "", EBADF_LINE, nullptr },
	{ "streams", "off, terminal", { "off" }, 0, TO_PTY, ERR_PIPE, REAL, TTY_LINE, REPORT "%C\n", nullptr },
	{ "streams", "off, stderr closed", { "off" }, 0, TO_PTY, ERR_CLOSED, REAL, TTY_LINE, nullptr, nullptr },
	{ "streams", "off, file 2>&1", { "off" }, 0, TO_FILE, ERR_TO_OUT, REAL, NONE_LINE REPORT "%C\n", nullptr, nullptr },
	{ "streams", "off, pipe 2>&1", { "off" }, 0, TO_PIPE, ERR_TO_OUT, REAL, NONE_LINE REPORT "%C\n", nullptr, nullptr },
	{ "streams", "off, /dev/null", { "off" }, 0, TO_NULL, ERR_PIPE, REAL, "", REPORT "%C\n", nullptr },
	{ "streams", "off, stdout closed", { "off" }, 0, TO_CLOSED, ERR_PIPE, REAL, "", REPORT "%C\n", nullptr },

	{ "request", "on granted", { "on" }, 0, TO_PTY, ERR_PIPE, 0, TTY_LINE, SUCCESS_LINE, ON_LOG },
	{ "request", "on busy", { "on" }, 0, TO_PTY, ERR_PIPE, EBUSY, TTY_LINE, BUSY_LINE, ON_LOG },
	{ "request", "on granted, stderr closed", { "on" }, 0, TO_PTY, ERR_CLOSED, 0, TTY_LINE, nullptr, ON_LOG },
	{ "request", "on, no terminal", { "on" }, 0, TO_PIPE, ERR_PIPE, 0, NONE_LINE, EBADF_LINE, ABSENT_LOG },
	{ "request", "on, stdout closed", { "on" }, 0, TO_CLOSED, ERR_PIPE, 0, "", EBADF_LINE, ABSENT_LOG },
	{ "request", "off granted, terminal", { "off" }, 0, TO_PTY, ERR_PIPE, 0, TTY_LINE, SUCCESS_LINE, OFF_LOG },
	{ "request", "off granted, file 2>&1", { "off" }, 0, TO_FILE, ERR_TO_OUT, 0, NONE_LINE SUCCESS_LINE, nullptr, OFF_LOG },
	{ "request", "off granted, pipe", { "off" }, 0, TO_PIPE, ERR_PIPE, 0, NONE_LINE, SUCCESS_LINE, OFF_LOG },
	{ "request", "off granted, pipe without reader", { "off" }, 0, TO_GONE, ERR_PIPE, 0, "", SUCCESS_LINE, OFF_LOG },
	{ "request", "off granted, stdout closed", { "off" }, 0, TO_CLOSED, ERR_PIPE, 0, "", SUCCESS_LINE, OFF_LOG },
	{ "request", "off busy, file", { "off" }, 0, TO_FILE, ERR_PIPE, EBUSY, NONE_LINE, BUSY_LINE, OFF_LOG },
};

static int report_fd = 2;
static const char *tool_path, *seam_path;
static char **emulator;
static const char *tty_path = "";
static int off_errno;
static const wording *libc_words = &wordings[0];
static std::string tmp_dir;
static std::string out_path, log_path;	/* the running case's, removed even on failure */

static void
die(const char *what)
{
	dprintf(report_fd, "cli_test: %s: %s\n", what, strerror(errno));
	if (!out_path.empty())
		unlink(out_path.c_str());
	if (!log_path.empty())
		unlink(log_path.c_str());
	exit(2);
}

static bool
caps(__user_cap_data_struct *d)
{
	__user_cap_header_struct h = { _LINUX_CAPABILITY_VERSION_3, 0 };

	return syscall(SYS_capget, &h, d) == 0;
}

static bool
set_caps(__user_cap_data_struct *d)
{
	__user_cap_header_struct h = { _LINUX_CAPABILITY_VERSION_3, 0 };

	return syscall(SYS_capset, &h, d) == 0;
}

static bool
privileged(void)
{
	__user_cap_data_struct d[2];

	return geteuid() == 0 || !caps(d) || ((d[0].permitted | d[0].effective) & (1u << CAP_SYS_ADMIN)) != 0;
}

/*
 * Root keeps every capability in its bounding set across exec, and any in
 * its inheritable set, so both must lose CAP_SYS_ADMIN. A drop that fails
 * is fatal only while this process could pass the capability on.
 */
static bool
drop_sys_admin(void)
{
	__user_cap_data_struct d[2];

	prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
	if (caps(d)) {
		d[0].inheritable &= ~(1u << CAP_SYS_ADMIN);
		set_caps(d);
	}
	prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
	bool kept = prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) != 0 || !caps(d) ||
	    (d[0].inheritable & (1u << CAP_SYS_ADMIN)) != 0;
	return !kept || !privileged();
}

/* The value of a placeholder of the table, or null for none. */
static const char *
placeholder(char c)
{
	switch (c) {
	case 'T':
		return tty_path;
	case 'C':
		return off_errno == ENOTTY ? libc_words->notty : strerror(off_errno);
	case 'S':
		return libc_words->success;
	case 'B':
		return libc_words->busy;
	default:
		return nullptr;
	}
}

static std::string
expand(const char *want)
{
	std::string s;

	for (const char *p = want; *p != '\0'; p++) {
		const char *value = p[0] == '%' ? placeholder(p[1]) : nullptr;
		if (value != nullptr) {
			s += value;
			p++;
		} else {
			s += *p;
		}
	}
	return s;
}

static std::string
slurp(const char *path)
{
	std::string s;
	char buf[512];
	ssize_t n;
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		return s;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

/* The terminal's line discipline turns each newline into CR LF. */
static std::string
uncook(const std::string &s)
{
	std::string t;

	for (size_t i = 0; i < s.size(); i++)
		if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
			t += s[i];
	return t;
}

static int
temp_file(std::string *path, const char *name)
{
	*path = tmp_dir + "/cli_test." + name + ".XXXXXX";
	int fd = mkostemp(&(*path)[0], O_CLOEXEC);

	if (fd < 0)
		die(path->c_str());
	return fd;
}

static void
child(const run_case &c, int out_fd, int err_fd, const char *log)
{
	const char *tool = c.seam == REAL ? tool_path : seam_path;

	if (!drop_sys_admin()) {
		dprintf(report_fd, "cli_test: refusing to run the tool: CAP_SYS_ADMIN cannot be dropped\n");
		_exit(125);
	}

	/* As a shell would start it, whatever this process inherited. */
	signal(SIGPIPE, SIG_DFL);

	int null_fd = open("/dev/null", O_RDWR);
	dup2(null_fd, 0);
	if (c.out != TO_CLOSED)
		dup2(out_fd, 1);
	if (c.err == ERR_PIPE)
		dup2(err_fd, 2);
	else if (c.err == ERR_TO_OUT && c.out != TO_CLOSED)
		dup2(1, 2);
	else
		close(2);
	if (c.out == TO_CLOSED)
		close(1);

	unsetenv("CONSOLE_REDIRECT_SEAM");
	unsetenv("CONSOLE_REDIRECT_SEAM_LOG");
	if (c.seam != REAL) {
		char num[16];
		snprintf(num, sizeof num, "%d", c.seam);
		setenv("CONSOLE_REDIRECT_SEAM", num, 1);
		setenv("CONSOLE_REDIRECT_SEAM_LOG", log, 1);
	}

	const char *argv[16];
	int n = 0;
	for (char **e = emulator; *e != nullptr; e++)
		argv[n++] = *e;
	/* An emulator cannot hand over an empty argv; "" is what the kernel then puts in it. */
	if (n > 0 && (c.flags & NO_ARGV) != 0) {
		argv[n++] = "-0";
		argv[n++] = "";
	}
	if (n > 0 || (c.flags & NO_ARGV) == 0)
		argv[n++] = tool;
	for (const char *w : c.words)
		if (w != nullptr)
			argv[n++] = w;
	argv[n] = nullptr;

	if (emulator[0] != nullptr)
		execvp(emulator[0], const_cast<char **>(argv));
	else
		execv(tool, const_cast<char **>(argv));
	dprintf(report_fd, "cli_test: exec %s: %s\n", tool, strerror(errno));
	_exit(126);
}

static void
drain(int *fds, std::string *outs, int nfds)
{
	pollfd p[2];

	for (;;) {
		int open_fds = 0;
		for (int i = 0; i < nfds; i++) {
			/* poll() passes over the negative descriptors of streams already done. */
			p[i] = { fds[i], POLLIN, 0 };
			open_fds += fds[i] >= 0;
		}
		if (open_fds == 0)
			return;
		if (poll(p, static_cast<nfds_t>(nfds), 30000) <= 0) {
			errno = ETIMEDOUT;
			die("waiting for the tool's output");
		}
		for (int i = 0; i < nfds; i++) {
			char buf[512];
			if (fds[i] < 0 || p[i].revents == 0)
				continue;
			ssize_t got = read(fds[i], buf, sizeof buf);
			if (got > 0) {
				outs[i].append(buf, static_cast<size_t>(got));
			} else {
				/* A pty master reads EIO once the slave is gone. */
				close(fds[i]);
				fds[i] = -1;
			}
		}
	}
}

static bool
check(const char *name, const char *stream, const std::string &got, const char *want)
{
	if (want == nullptr)
		return true;
	std::string w = expand(want);
	if (got == w)
		return true;
	printf("FAIL %s: %s\n  want \"%s\"\n  got  \"%s\"\n", name, stream, w.c_str(), got.c_str());
	return false;
}

static bool
run(const run_case &c)
{
	int out_fd = -1, out_read = -1, pipe_fds[2], err_pipe[2] = { -1, -1 };

	close(temp_file(&log_path, "log"));
	switch (c.out) {
	case TO_PTY:
		if ((out_read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 ||
		    grantpt(out_read) != 0 || unlockpt(out_read) != 0)
			die("posix_openpt");
		tty_path = ptsname(out_read);
		if ((out_fd = open(tty_path, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0)
			die(tty_path);
		break;
	case TO_FILE:
		out_fd = temp_file(&out_path, "out");
		break;
	case TO_PIPE:
	case TO_GONE:
		if (pipe2(pipe_fds, O_CLOEXEC) != 0)
			die("pipe");
		out_fd = pipe_fds[1];
		if (c.out == TO_GONE)
			close(pipe_fds[0]);
		else
			out_read = pipe_fds[0];
		break;
	case TO_NULL:
		out_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
		break;
	case TO_CLOSED:
		break;
	}
	if (c.err == ERR_PIPE && pipe2(err_pipe, O_CLOEXEC) != 0)
		die("pipe");

	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0)
		child(c, out_fd, err_pipe[1], log_path.c_str());

	if (out_fd >= 0)
		close(out_fd);
	if (err_pipe[1] >= 0)
		close(err_pipe[1]);
	int fds[2] = { out_read, err_pipe[0] };
	std::string got[2];
	drain(fds, got, 2);

	int status;
	if (waitpid(pid, &status, 0) != pid)
		die("waitpid");
	if (c.out == TO_FILE)
		got[0] = slurp(out_path.c_str());
	if (c.out == TO_PTY)
		got[0] = uncook(got[0]);
	std::string log = slurp(log_path.c_str());
	if (c.out == TO_FILE)
		unlink(out_path.c_str());
	unlink(log_path.c_str());
	out_path.clear();
	log_path.clear();
	if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
		exit(2);

	bool ok = check(c.name, "stdout", got[0], c.want_out);
	ok = check(c.name, "stderr", got[1], c.want_err) && ok;
	ok = check(c.name, "calls", log, c.want_log) && ok;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		printf("FAIL %s: exit status 0x%x, want 0\n", c.name, static_cast<unsigned>(status));
		ok = false;
	}
	if (ok)
		printf("ok   %s\n", c.name);
	return ok;
}

/*
 * What "off" must report, found without a request of our own: a device
 * that cannot be opened leaves the tool no descriptor; one that is no
 * terminal (/dev/null bound over it) answers ENOTTY before the kernel looks
 * at any capability; a terminal refuses a caller without CAP_SYS_ADMIN.
 */
static int
console_answer(void)
{
	int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);

	if (fd < 0)
		return EBADF;
	int err = isatty(fd) ? EPERM : errno;
	close(fd);
	if (err != EPERM && err != ENOTTY) {
		errno = err;
		die("/dev/console");
	}
	return err;
}

static void
write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);

	if (fd < 0 || write(fd, text, strlen(text)) < 0)
		die(path);
	close(fd);
}

/* Not root: the namespace comes with a user namespace, root only in there. */
static bool
mount_namespace(void)
{
	char map[32];
	unsigned uid = geteuid(), gid = getegid();

	if (unshare(CLONE_NEWNS) == 0)
		return true;
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
		return false;
	write_file("/proc/self/setgroups", "deny");
	snprintf(map, sizeof map, "0 %u 1", uid);
	write_file("/proc/self/uid_map", map);
	snprintf(map, sizeof map, "0 %u 1", gid);
	write_file("/proc/self/gid_map", map);
	return true;
}

/*
 * A mount the namespace refuses, as a container's seccomp profile or a
 * locked mount may, leaves no console of its own to test with: a skip.
 */
static void
cannot(const char *what)
{
	if (errno != EPERM && errno != EACCES)
		die(what);
	printf("cannot make a /dev/console of its own here: %s: %s\n", what, strerror(errno));
	exit(77);
}

static void
bind(const char *from, const char *to)
{
	if (mount(from, to, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
		std::string what = std::string("binding ") + from + " over " + to;
		cannot(what.c_str());
	}
}

/*
 * A /dev of its own, without a console: /dev/null, and pseudo-terminals
 * from a devpts of its own, since a ptmx node opens only beside its pts.
 */
static void
hide_console(void)
{
	char from[32];
	int null_fd = open("/dev/null", O_PATH | O_CLOEXEC);

	if (null_fd < 0)
		die("/dev/null");
	if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
		cannot("mounting a tmpfs on /dev");
	int made = open("/dev/null", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	if (made < 0)
		die("/dev/null");
	close(made);
	snprintf(from, sizeof from, "/proc/self/fd/%d", null_fd);
	bind(from, "/dev/null");
	close(null_fd);
	if (mkdir("/dev/pts", 0755) != 0)
		die("/dev/pts");
	if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
		cannot("mounting a devpts on /dev/pts");
	if (symlink("pts/ptmx", "/dev/ptmx") != 0)
		die("/dev/ptmx");
}

/*
 * /dev/console as a chroot or container may have it. Nothing reaches the
 * host's mounts: the namespace's mounts are made private before any other.
 */
static void
replace_console(const char *how)
{
	if (strcmp(how, "null") != 0 && strcmp(how, "pty") != 0 && strcmp(how, "missing") != 0) {
		fprintf(stderr, "cli_test: --console null, pty or missing, not %s\n", how);
		exit(2);
	}
	/* A build chroot may have none; the namespace's maps and binds go through it. */
	if (access("/proc/self/fd", F_OK) != 0) {
		printf("needs /proc, for a namespace's user map and binds, and /proc is not mounted here\n");
		exit(77);
	}
	if (!mount_namespace()) {
		printf("needs a mount namespace, which takes CAP_SYS_ADMIN or a user namespace: %s\n",
		    strerror(errno));
		exit(77);
	}
	/* In a chroot "/" is no mount point of its own, and only its /dev may be one. */
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
	    mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		printf("cannot keep the mounts made here from the rest of the machine: "
		    "neither / nor /dev is a mount point\n");
		exit(77);
	}
	/*
	 * A container started without a terminal has no /dev/console to bind
	 * over, and its /dev is the container's: the console goes on a /dev
	 * of the namespace's own, the one the "missing" case makes.
	 */
	if (strcmp(how, "missing") != 0 && access("/dev/console", F_OK) != 0) {
		hide_console();
		int made = open("/dev/console", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
		if (made < 0)
			die("/dev/console");
		close(made);
	}
	if (strcmp(how, "null") == 0) {
		bind("/dev/null", "/dev/console");
	} else if (strcmp(how, "pty") == 0) {
		/* The master stays open for the whole run, as a container's does. */
		int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
			die("posix_openpt");
		bind(ptsname(master), "/dev/console");
	} else {
		hide_console();
	}
}

static bool
on_path(const char *name)
{
	if (strchr(name, '/') != nullptr)
		return access(name, X_OK) == 0;
	const char *path = getenv("PATH");
	std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
	size_t start = 0;
	for (;;) {
		size_t end = dirs.find(':', start);
		std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
		if (access(((dir.empty() ? "." : dir) + "/" + name).c_str(), X_OK) == 0)
			return true;
		if (end == std::string::npos)
			return false;
		start = end + 1;
	}
}

int
main(int argc, char *argv[])
{
	if ((report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3)) < 0)
		report_fd = 2;
	if (argc > 2 && strcmp(argv[1], "--libc") == 0) {
		for (const wording &w : wordings)
			if (strcmp(w.libc, argv[2]) == 0)
				libc_words = &w;
		if (strcmp(libc_words->libc, argv[2]) != 0) {
			fprintf(stderr, "cli_test: no wording known for %s\n", argv[2]);
			return 2;
		}
		argv += 2;
		argc -= 2;
	}
	const char *console = nullptr;
	if (argc > 2 && strcmp(argv[1], "--console") == 0) {
		console = argv[2];
		argv += 2;
		argc -= 2;
	}
	if (argc > 1 && strcmp(argv[1], "--without-setpcap") == 0) {
		/* Shows that the guard holds: without CAP_SETPCAP the bounding set cannot shrink. */
		__user_cap_data_struct d[2];
		if (!privileged()) {
			printf("not privileged: nothing to guard\n");
			return 77;
		}
		/*
		 * As root in a container: no exec can give the capability back,
		 * so the drop that CAP_SETPCAP makes is never needed and never
		 * fails. The inheritable set loses it without CAP_SETPCAP.
		 */
		if (prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) == 0) {
			printf("CAP_SYS_ADMIN is not in the bounding set, as in a container: "
			    "no child can gain it, so there is no drop to guard\n");
			return 77;
		}
		if (!caps(d))
			die("capget");
		d[0].effective &= ~(1u << CAP_SETPCAP);
		if (!set_caps(d))
			die("capset");
		argv++;
		argc--;
	}
	if (argc < 4) {
		fprintf(stderr, "usage: cli_test [--libc glibc|musl] [--console null|pty|missing] [--without-setpcap]\n"
		    "                group tool seam-tool [emulator ...]\n");
		return 2;
	}
	const char *group = argv[1];
	tool_path = argv[2];
	seam_path = argv[3];
	emulator = argv + 4;
	setvbuf(stdout, nullptr, _IOLBF, 0);
	const char *tmp = getenv("TMPDIR");
	tmp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";

	/* Without it every run would fail as if the tool were not there. */
	if (emulator[0] != nullptr && !on_path(emulator[0])) {
		const char *base = strrchr(emulator[0], '/');
		base = base != nullptr ? base + 1 : emulator[0];
		printf("cli_test: needs %s%s\n", emulator[0],
		    strncmp(base, "qemu-", 5) == 0 ? " (Debian package qemu-user)" : ", which is not on PATH");
		return 2;
	}
	if (console != nullptr)
		replace_console(console);
	off_errno = console_answer();
	if (console != nullptr)
		printf("/dev/console %s: off reports %s\n", console, placeholder('C'));

	int passed = 0, failed = 0;
	for (const run_case &c : cases) {
		if (strcmp(c.group, group) != 0)
			continue;
		if (run(c))
			passed++;
		else
			failed++;
	}
	printf("%d passed, %d failed\n", passed, failed);
	return failed == 0 && passed > 0 ? 0 : 1;
}
