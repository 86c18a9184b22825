/*
 * /init of the ssh test VM: mounts what dropbear and its sessions need,
 * gives user their home, loads the virtio network drivers, gives the card
 * qemu's user-net guest address, makes a host key, prints its public half on
 * the serial line for the client's known_hosts, and keeps dropbear running
 * in the foreground.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define SELF	"sshinit"
#include "../shared/init.h"

#define HOSTKEY	"/etc/dropbear/dropbear_ed25519_host_key"

/* In dependency order: the kernel package has no modules.dep to say so. */
static const char *const modules[] = {
	"failover", "net_failover", "virtio_net",
	"virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
};

static const char *const home[] = {
	"/home/user", "/home/user/.ssh", "/home/user/.ssh/authorized_keys",
};

static void
ifup(int sock, const char *name, const char *addr, const char *mask)
{
	struct ifreq ifr;
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;

	memset(&ifr, 0, sizeof ifr);
	snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
	if (addr != nullptr) {
		sin->sin_family = AF_INET;
		inet_pton(AF_INET, addr, &sin->sin_addr);
		if (ioctl(sock, SIOCSIFADDR, &ifr) == -1)
			die("SIOCSIFADDR");
		inet_pton(AF_INET, mask, &sin->sin_addr);
		if (ioctl(sock, SIOCSIFNETMASK, &ifr) == -1)
			die("SIOCSIFNETMASK");
	}
	if (ioctl(sock, SIOCGIFFLAGS, &ifr) == -1)
		die(name);
	ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
	if (ioctl(sock, SIOCSIFFLAGS, &ifr) == -1)
		die("SIOCSIFFLAGS");
}

static pid_t
spawn(const char *const argv[])
{
	pid_t pid = fork();

	if (pid == -1)
		die("fork");
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);

		dup2(null, 0);
		dup2(serial, 1);
		dup2(serial, 2);
		execv(argv[0], (char *const *)argv);
		say(SELF ": exec %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	return pid;
}

int
main()
{
	static const char *const keygen[] = {
		"/usr/bin/dropbearkey", "-t", "ed25519", "-f", HOSTKEY, nullptr
	};
	/* No passwords and no forwarding: the key made for the run is the way in. */
	static const char *const server[] = {
		"/usr/sbin/dropbear", "-F", "-E", "-s", "-j", "-k", "-p", "22",
		"-r", HOSTKEY, nullptr
	};
	char path[64];
	int status, sock;
	pid_t pid, dropbear;

	/* Anyone may open /dev/pts/ptmx, as on Debian; its default mode, 000, leaves it to root. */
	mount_early("ptmxmode=666");
	if (mount("sysfs", "/sys", "sysfs", 0, nullptr) == -1)
		die("mount /sys");
	open_serial("/dev/ttyAMA0");

	/*
	 * The archive makes every file root's, and dropbear reads a user's
	 * keys as that user.
	 */
	for (const char *p : home)
		if (chown(p, 1000, 1000) == -1)
			die(p);

	/* As in /etc/hostname and /etc/hosts, where sudo looks it up. */
	if (sethostname("ssh-road", strlen("ssh-road")) == -1)
		die("sethostname");

	for (const char *m : modules) {
		snprintf(path, sizeof path, "/lib/modules/%s.ko", m);
		insmod(path);
	}
	if ((sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) == -1)
		die("socket");
	ifup(sock, "lo", nullptr, nullptr);
	ifup(sock, "eth0", "10.0.2.15", "255.255.255.0");
	close(sock);

	/* It prints the public key, which the host takes from the serial log. */
	pid = spawn(keygen);
	if (waitpid(pid, &status, 0) == -1)
		die("waitpid");
	if (status != 0) {
		say(SELF ": dropbearkey failed, status %#x\n", (unsigned)status);
		power_off();
	}
	dropbear = spawn(server);
	say(SELF ": dropbear started\n");

	/* Orphans of the sessions come here to be reaped. */
	while ((pid = wait(&status)) != dropbear)
		if (pid == -1 && errno != EINTR)
			die("wait");
	say(SELF ": dropbear ended, status %#x\n", (unsigned)status);
	power_off();
}
