// Real-process records: user memory through process_vm_readv/writev and
// descriptors through pidfd_getfd.
#include "platform/realproc.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/mm.h"
#include "platform/sched.h"
#include "platform/uaccess.h"

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

// Remote pieces per process_vm call: each is one page or less, so a copy
// that meets an unmapped page stops at that page's first byte.
#define REAL_IOV_MAX 64

namespace
{

struct real_proc {
	pid_t pid;
	pid_t own_tgid; // the platform's id of the record, restored at destroy
};

// What each task of the host keeps while it stands for a real thread.
struct stand_state {
	pid_t own_pid = 0;
	bool standing = false;
};
thread_local stand_state tl_stand;

struct real_proc *real_of(struct process *p)
{
	return (struct real_proc *)p->host_data;
}

// The thread whose memory a copy of p reaches: the one the current task
// stands for when it runs in p, else the process itself.
pid_t real_target(struct process *p)
{
	struct task_struct *t = current;
	return t->proc == p && tl_stand.standing ? t->pid : real_of(p)->pid;
}

// Moves n bytes between local and remote memory of pid, page by page;
// returns the bytes moved (a prefix).
unsigned long real_move(pid_t pid, bool write, void *local, unsigned long remote, unsigned long n)
{
	unsigned long done = 0;
	while (done < n) {
		struct iovec rv[REAL_IOV_MAX];
		int cnt = 0;
		unsigned long batch = 0;
		while (cnt < REAL_IOV_MAX && done + batch < n) {
			unsigned long at = remote + done + batch;
			unsigned long in_page = PAGE_SIZE - (at & (PAGE_SIZE - 1));
			unsigned long len = n - done - batch < in_page ? n - done - batch : in_page;
			rv[cnt].iov_base = (void *)at;
			rv[cnt].iov_len = len;
			cnt++;
			batch += len;
		}
		struct iovec lv = {(char *)local + done, batch};
		ssize_t r = write ? process_vm_writev(pid, &lv, 1, rv, cnt, 0)
				  : process_vm_readv(pid, &lv, 1, rv, cnt, 0);
		if (r <= 0)
			break;
		done += (unsigned long)r;
		if ((unsigned long)r < batch)
			break;
	}
	return done;
}

unsigned long real_copy(struct process *p, bool write, void *local, unsigned long remote, unsigned long n)
{
	if (remote + n < remote)
		return n;
	pid_t pid = real_target(p);
	unsigned long done = real_move(pid, write, local, remote, n);
	// The thread may have ended while its process lives on.
	if (!done && n && errno == ESRCH && pid != real_of(p)->pid)
		done = real_move(real_of(p)->pid, write, local, remote, n);
	return n - done;
}

unsigned long real_read(struct process *p, void *to, const void *from, unsigned long n)
{
	return real_copy(p, false, to, (unsigned long)from, n);
}

unsigned long real_write(struct process *p, void *to, const void *from, unsigned long n)
{
	return real_copy(p, true, (void *)from, (unsigned long)to, n);
}

const struct plat_user_accessor real_accessor = {real_read, real_write};

int pidfd_open_of(pid_t pid, unsigned int flags)
{
	return (int)syscall(SYS_pidfd_open, pid, flags);
}

// A duplicate of descriptor fd of the real process as a host file, or null.
struct file *real_fget(struct process *p, int fd)
{
	pid_t tid = real_target(p);
	int pidfd = pidfd_open_of(tid, tid != real_of(p)->pid ? PIDFD_THREAD : 0);
	if (pidfd < 0)
		pidfd = pidfd_open_of(real_of(p)->pid, 0);
	if (pidfd < 0)
		return nullptr;
	int local = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
	close(pidfd);
	if (local < 0)
		return nullptr;
	char link[64], path[PATH_MAX];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", local);
	ssize_t len = readlink(link, path, sizeof(path) - 1);
	path[len > 0 ? len : 0] = 0;
	struct file *file = hostfile_from_fd(local, path);
	return IS_ERR(file) ? nullptr : file;
}

} // namespace

struct process *plat_real_process_create(pid_t pid, const char *comm)
{
	if (pid <= 0)
		return nullptr;
	auto *rp = new (std::nothrow) real_proc{pid, 0};
	if (!rp)
		return nullptr;
	struct process *p = plat_process_create(comm);
	if (!p) {
		delete rp;
		return nullptr;
	}
	rp->own_tgid = p->tgid;
	p->tgid = pid;
	p->host_data = rp;
	plat_user_set_accessor(p, &real_accessor);
	plat_files_set_source(p->files, real_fget);
	return p;
}

void plat_real_process_destroy(struct process *p)
{
	if (!p)
		return;
	struct real_proc *rp = real_of(p);
	p->tgid = rp->own_tgid;
	p->host_data = nullptr;
	delete rp;
	plat_process_destroy(p);
}

struct task_struct *plat_task_stand_for(struct process *p, pid_t tid, pid_t tgid, const char *comm)
{
	struct task_struct *t = current;
	if (!tl_stand.standing) {
		tl_stand.own_pid = t->pid;
		tl_stand.standing = true;
	}
	plat_set_current_process(p, comm);
	// Only the shown ids change; the task registry keeps the platform id.
	__atomic_store_n(&t->pid, tid, __ATOMIC_RELAXED);
	__atomic_store_n(&t->tgid, tgid, __ATOMIC_RELAXED);
	return t;
}

void plat_task_stand_down(const char *comm)
{
	struct task_struct *t = current;
	if (tl_stand.standing) {
		__atomic_store_n(&t->pid, tl_stand.own_pid, __ATOMIC_RELAXED);
		tl_stand.standing = false;
	}
	plat_set_current_process(plat_host_process(), comm);
}
