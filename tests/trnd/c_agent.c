/* A small agent in plain C against control/trndriver.h and libc alone: the
 * wire contract through the real kernel and trnd.
 *
 *   c_agent DIR MAJOR MINOR BACKING          start a session, lend one thread,
 *                                            read the snapshot's first MiB, stop
 *   c_agent DIR MAJOR MINOR BACKING hold     the same, but after the lend it
 *                                            prints "id N" and waits for its
 *                                            stdin to close (or the lend to end)
 *   c_agent DIR MAJOR MINOR BACKING bad      bad input through the real interface
 *   c_agent DIR THREADS SIZE - fetch         THREADS threads each wait in a fetch of
 *                                            SIZE change records; each prints
 *                                            "fetch R errno E" when it returns
 *
 * Exit 0 on success; on failure one line on stderr and exit 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "control/trndriver.h"

static char ctl_path[4096];
static int session_id;
static int lend_fd = -1;
static int lend_done;	 /* atomic: set by the lend thread when its command returned */
static long lend_result; /* written before lend_done */

static int die(const char *what)
{
	fprintf(stderr, "c_agent: %s: %s\n", what, strerror(errno));
	/* A started session would keep the lent thread, and so this process. */
	if (session_id > 0) {
		static struct snap_shot_request req;
		int ctl = open(ctl_path, O_RDWR);
		req.id = session_id;
		if (ctl >= 0)
			ioctl(ctl, IOCTL_STOP_TN, &req);
	}
	exit(1);
}

static void *lend(void *arg)
{
	struct qx_thread_info ti;
	int ctl = open(ctl_path, O_RDWR);
	if (ctl < 0)
		die("open control (lend)");
	memset(&ti, 0, sizeof(ti));
	ti.id = 0;
	ti.session_id = session_id;
	ti.file_fd = lend_fd;
	ti.buffer_size = 1 << 20;
	ti.user_addr = (uint64_t)(uintptr_t)calloc(1, 1 << 20);
	prctl(PR_SET_NAME, "orbio/0", 0, 0, 0);
	lend_result = ioctl(ctl, IOCTL_RUN_IO_THREAD, &ti);
	__atomic_store_n(&lend_done, 1, __ATOMIC_RELEASE);
	free((void *)(uintptr_t)ti.user_addr);
	close(ctl);
	return NULL;
}

static int run(const char *dir, int major, int minor, const char *backing, int hold)
{
	static struct snap_shot_request req;
	char path[4200], bpath[4200];
	pthread_t t;
	int ctl = open(ctl_path, O_RDWR);
	if (ctl < 0)
		die("open control");
	memset(&req, 0, sizeof(req));
	req.major = major;
	req.minor = minor;
	req.mode = USER_SPACE_FILE | CHANGE_TRACKING;
	snprintf(req.backing_file, sizeof(req.backing_file), "%s", backing);
	snprintf(req.device_path, sizeof(req.device_path), "/dev/c_agent_origin");
	if (ioctl(ctl, IOCTL_START_TN2, &req))
		die("IOCTL_START_TN2");
	if (!(req.mode & SESSION_STARTED) || req.id < 1)
		die("start result");
	session_id = req.id;
	snprintf(bpath, sizeof(bpath), "%s.io0", backing);
	lend_fd = open(bpath, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (lend_fd < 0)
		die("backing file");
	if (pthread_create(&t, NULL, lend, NULL))
		die("pthread_create");
	memset(&req, 0, sizeof(req));
	req.id = session_id;
	if (ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, &req))
		die("IOCTL_THREAD_WAIT_TIMEOUT");

	/* The snapshot, read by a companion-agent thread. */
	prctl(PR_SET_NAME, "orbread", 0, 0, 0);
	snprintf(path, sizeof(path), "%s/trn%d", dir, session_id);
	int snap = open(path, O_RDONLY);
	if (snap < 0)
		die("open snapshot");
	/* Not aligned: a file of the daemon takes any buffer and range. */
	char *buf = malloc((1 << 20) + 16);
	ssize_t n = pread(snap, buf + 16, 1 << 20, 0);
	memmove(buf, buf + 16, 1 << 20);
	if (n != 1 << 20)
		die("read snapshot");
	/* ext4's magic at byte 1080 of the device */
	if ((unsigned char)buf[1080] != 0x53 || (unsigned char)buf[1081] != 0xef) {
		fprintf(stderr, "c_agent: the snapshot holds no ext4 super block\n");
		return 1;
	}
	free(buf);
	close(snap);
	prctl(PR_SET_NAME, "c_agent", 0, 0, 0);

	if (hold) {
		printf("id %d\n", session_id);
		fflush(stdout);
		for (;;) {
			struct pollfd p = {0, POLLIN, 0};
			int r = poll(&p, 1, 100);
			if (__atomic_load_n(&lend_done, __ATOMIC_ACQUIRE)) {
				printf("lend returned %ld\n", lend_result);
				fflush(stdout);
				pthread_join(t, NULL);
				return 0;
			}
			if (r > 0) {
				char c;
				if (read(0, &c, 1) <= 0)
					break;
			}
		}
	}
	memset(&req, 0, sizeof(req));
	req.id = session_id;
	if (ioctl(ctl, IOCTL_STOP_TN, &req))
		die("IOCTL_STOP_TN");
	pthread_join(t, NULL);
	if (lend_result != 0) {
		fprintf(stderr, "c_agent: the lend returned %ld\n", lend_result);
		return 1;
	}
	close(lend_fd);
	unlink(bpath);
	close(ctl);
	printf("ok %d\n", session_id);
	return 0;
}

static void on_alarm(int sig)
{
	(void)sig;
}

/* Records at unmapped or partly mapped addresses, descriptors that are not
 * files: each is refused with a clear result. */
static int bad(int major, int minor, const char *backing)
{
	long pg = sysconf(_SC_PAGESIZE);
	int ctl = open(ctl_path, O_RDWR);
	int fails = 0;
	if (ctl < 0)
		die("open control");
	char *mem = mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		die("mmap");
	munmap(mem + pg, pg);
	char *edge = mem + pg; /* the first unmapped byte */

	/* The code's 72 bytes are mapped, the 1152 the command uses are not. */
	long r = ioctl(ctl, IOCTL_GET_TN_LIST, edge - 72);
	if (r != -1 || errno != EPERM) {
		fprintf(stderr, "c_agent: a partly mapped list: %ld errno %d\n", r, errno);
		fails++;
	}
	/* 8 bytes mapped of the 32 the version takes. */
	r = ioctl(ctl, IOCTL_GET_VERSION, edge - 8);
	if (r != -1 || errno != EPERM) {
		fprintf(stderr, "c_agent: a partly mapped version: %ld errno %d\n", r, errno);
		fails++;
	}
	/* Wholly unmapped: the kernel refuses it before the daemon sees it. */
	r = ioctl(ctl, IOCTL_GET_VERSION, edge);
	if (r != -1 || errno != EFAULT) {
		fprintf(stderr, "c_agent: an unmapped version: %ld errno %d\n", r, errno);
		fails++;
	}
	/* A listing whose array is unmapped. */
	struct session_list_request slr;
	memset(&slr, 0, sizeof(slr));
	slr.size = 4;
	slr.sl = (struct session_list *)edge;
	r = ioctl(ctl, IOCTL_GET_TN_LIST2, &slr);
	if (r != 0 && !(r == -1 && errno == EPERM)) {
		fprintf(stderr, "c_agent: an unmapped listing array: %ld errno %d\n", r, errno);
		fails++;
	}
	/* Backing files that are not files: a descriptor that is not open and
	 * one of a device, for a session of its own. */
	static struct snap_shot_request req;
	memset(&req, 0, sizeof(req));
	req.major = major;
	req.minor = minor;
	req.mode = USER_SPACE_FILE;
	snprintf(req.backing_file, sizeof(req.backing_file), "%s", backing);
	if (ioctl(ctl, IOCTL_START_TN2, &req))
		die("IOCTL_START_TN2");
	session_id = req.id;
	struct set_cow_file scf;
	memset(&scf, 0, sizeof(scf));
	scf.id = session_id;
	int fds[2] = {999, open("/dev/null", O_RDONLY)};
	for (int i = 0; i < 2; i++) {
		scf.fd = fds[i];
		r = ioctl(ctl, IOCTL_SET_COW_FILE, &scf);
		if (r != 1) {
			fprintf(stderr, "c_agent: a cow file of descriptor %d: %ld errno %d\n", fds[i], r,
				errno);
			fails++;
		}
	}
	/* No thread came: the session is shut down. */
	r = ioctl(ctl, IOCTL_NO_THREAD_SHUTDOWN, &req);
	if (r != -1 || errno != EPERM) {
		fprintf(stderr, "c_agent: the no-thread shutdown: %ld errno %d\n", r, errno);
		fails++;
	}
	session_id = 0;
	/* A signal ends a waiting fetch (it then returns what is queued): the
	 * kernel's FUSE interrupt becomes a signal to the daemon's task that
	 * runs the command. Without it the fetch would wait for good. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, NULL);
	static struct change_record_usr_v2 recs[100000];
	struct change_recrod_request_v2 crr;
	memset(&crr, 0, sizeof(crr));
	crr.size = 100000;
	crr.cru = recs;
	alarm(1);
	r = ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, &crr);
	if (r < 0 || r >= 100000) {
		fprintf(stderr, "c_agent: a fetch waiting for 100000 records: %ld errno %d\n", r, errno);
		fails++;
	}
	/* The daemon still serves. */
	struct version_info vi;
	if (ioctl(ctl, IOCTL_GET_VERSION, &vi) || vi.major != 4 || vi.build != 270) {
		fprintf(stderr, "c_agent: the version after bad input: errno %d\n", errno);
		fails++;
	}
	close(ctl);
	if (!fails)
		printf("ok bad\n");
	return fails ? 1 : 0;
}

static int fetch_size;

static void *fetch_one(void *arg)
{
	struct change_recrod_request_v2 req;
	struct change_record_usr_v2 *buf = calloc((size_t)fetch_size, sizeof(*buf));
	int ctl = open(ctl_path, O_RDWR);
	long r = -1;
	int e = errno;
	(void)arg;
	if (ctl >= 0 && buf) {
		memset(&req, 0, sizeof(req));
		req.size = fetch_size;
		req.cru = buf;
		r = ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, &req);
		e = r < 0 ? errno : 0;
	}
	printf("fetch %ld errno %d\n", r, e);
	fflush(stdout);
	return NULL;
}

/* Waiting fetches: each thread holds one request of the daemon until
 * records or an unblock come. */
static int fetch(int threads, int size)
{
	pthread_t t[4096];
	int i, n = threads < 4096 ? threads : 4096;
	fetch_size = size;
	for (i = 0; i < n; i++)
		if (pthread_create(&t[i], NULL, fetch_one, NULL))
			return die("pthread_create");
	printf("started %d\n", n);
	fflush(stdout);
	for (i = 0; i < n; i++)
		pthread_join(t[i], NULL);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: c_agent DIR MAJOR MINOR BACKING [hold|bad|fetch]\n");
		return 2;
	}
	snprintf(ctl_path, sizeof(ctl_path), "%s/%s", argv[1], TRN_CTL_NAME);
	if (argc < 5)
		return 2;
	if (argc > 5 && !strcmp(argv[5], "fetch"))
		return fetch(atoi(argv[2]), atoi(argv[3]));
	if (argc > 5 && !strcmp(argv[5], "bad"))
		return bad(atoi(argv[2]), atoi(argv[3]), argv[4]);
	return run(argv[1], atoi(argv[2]), atoi(argv[3]), argv[4], argc > 5 && !strcmp(argv[5], "hold"));
}
