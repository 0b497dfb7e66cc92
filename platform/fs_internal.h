// File internals shared by the name space, host files, device-node files and
// the syscall layer. Not part of the kernel-facing interface.
#pragma once

#include "fs.h"

// The open mode (FMODE_READ / FMODE_WRITE) that open flags ask for.
fmode_t plat_open_fmode(int flags);

// Opens a host file with open(2) semantics; a file with one reference or
// ERR_PTR (-errno of the host). Host device nodes are refused with -ENXIO.
// It may sleep.
struct file *hostfile_open(const char *path, int flags, umode_t mode);
// A host file over an open descriptor of this process (taken over: the file
// closes it, and so does a failure); path names it in messages and fault
// rules. Host devices are refused (-ENXIO). A file with one reference or
// ERR_PTR. It may sleep.
struct file *hostfile_from_fd(int fd, const char *path);
// True when file is a host file.
bool hostfile_is(const struct file *file);
// Current size of a host file (fstat); 0 or -errno.
int hostfile_size(struct file *file, loff_t *size);
// Removes a host file; 0 or -errno. Host device nodes are refused (-EPERM).
int hostfile_unlink(const char *path);

// Removes what path names: a device node, a file of a mounted platform file
// system (its unlink), or a host file. 0 or a negative error. It may sleep.
int plat_unlink_path(const char *path);
