/*
 * ptyrun command [argument ...]
 *
 * Runs the command on a new pseudo-terminal, copies what it writes there to
 * standard output, then prints the command's peak resident memory in KiB on
 * standard error. The command is forked from this small program rather than
 * from a shell, as exec records the size of the image it replaces in that
 * figure.
 */
#include <pty.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

int
main(int argc, char *argv[])
{
	if (argc < 2) {
		fputs("usage: ptyrun command [argument ...]\n", stderr);
		return 2;
	}

	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) {
		perror("openpty");
		return 1;
	}
	pid_t pid = fork();
	if (pid == -1) {
		perror("fork");
		return 1;
	}
	if (pid == 0) {
		close(master);
		if (login_tty(slave) == 0)
			execvp(argv[1], argv + 1);
		perror(argv[1]);
		_exit(127);
	}
	close(slave);

	/* Ends with EIO once the command has exited and closed the terminal. */
	char buf[4096];
	ssize_t n;
	while ((n = read(master, buf, sizeof buf)) > 0)
		fwrite(buf, 1, static_cast<size_t>(n), stdout);

	int status;
	struct rusage ru;
	if (wait4(pid, &status, 0, &ru) == -1) {
		perror("wait4");
		return 1;
	}
	fprintf(stderr, "%ld\n", ru.ru_maxrss);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
