// The syscall surface: how user-side code (agents, tests, tools) reaches the
// kernel side. This header stands alone: it includes no kernel-side header.
//
// Each call runs in the calling thread's task and process. A negative kernel
// result that is an error number (-4095 .. -1) becomes -1 with errno set to
// its magnitude (-ERESTARTSYS becomes EINTR); otherwise the kernel's result
// is returned.
//
// Paths: device nodes ("/dev/trndriver", "/dev/trn3", "/dev/sda1"), files of
// mounted platform file systems, and any other absolute path as a host file.
// I/O on a block-device node moves whole 512-byte sectors (offset and length
// must be multiples of 512, else EINVAL): it is split into requests within
// the device queue's limits and waits for them.
//
// Buffers passed to sys_ioctl (and addresses inside the records it carries),
// sys_pread and sys_pwrite must be user memory of the calling process:
// allocate them with sys_user_alloc.
#pragma once

#include <sys/types.h>

#include <cstddef>

int sys_open(const char *path, int flags, unsigned int mode = 0644);
int sys_close(int fd);
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
ssize_t sys_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t offset);
int sys_fsync(int fd);
int sys_unlink(const char *path);
// Size in bytes of an open file or device, or -1 with errno.
long long sys_fsize(int fd);

// Memory of the calling process that the kernel side may copy to and from,
// zeroed. A block of a page or more starts on a page boundary (as memory a
// process maps does); a smaller one on a 64-byte line.
void *sys_user_alloc(size_t len);
void sys_user_free(void *p);

// The calling thread's process id and thread id as the kernel side sees them.
int sys_getpid(void);
int sys_gettid(void);
// Sets the calling thread's command name (cut to 15 characters).
int sys_set_comm(const char *name);
// Sends a signal to a thread by its thread id; 0 or -1 with errno.
int sys_tkill(int tid, int sig);
// Sets the disposition of sig in the calling process: 0 default, 1 ignore.
int sys_signal_ignore(int sig, int ignore);
