// Files, descriptor tables, file-system statistics, super blocks, the
// platform's name space and file fault injection.
//
// Name space. Paths are resolved in this order: device nodes (made with
// plat_mknod, by add_disk and by register_chrdev), then mounted platform file
// systems (the longest mount point that prefixes the path, e.g. simplefs), and
// any other absolute path is a file of the host, opened through the host's
// own file system. Every open file is a `struct file` with its own f_op;
// f_op->read and f_op->write take a user address of the calling process (see
// uaccess.h), a length and a position pointer, and advance the position by
// the bytes moved.
#pragma once

#include "list.h"
#include "sync.h"
#include "types.h"

struct block_device;
struct file;
struct inode;
struct module;
struct process;
struct super_block;
struct task_struct;
struct kstatfs;
struct poll_table_struct;
struct vm_area_struct;

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
};

struct inode {
	umode_t i_mode;
	dev_t i_rdev;  // device number of a device node
	loff_t i_size;
	unsigned long i_ino;
	struct super_block *i_sb;
	struct block_device *i_bdev;  // of an open block-device node
	void *i_private;
};

struct dentry {
	char d_name[256];
	struct inode *d_inode;
	struct super_block *d_sb;
};

struct path {
	struct dentry *dentry;
	void *mnt;
};

struct file {
	const struct file_operations *f_op;
	struct path f_path;
	struct inode *f_inode;
	unsigned int f_flags;  // open flags (O_*)
	fmode_t f_mode;
	loff_t f_pos;
	atomic_long_t f_count;  // references; the last fput releases
	void *private_data;
	void *plat;
};
#define f_dentry f_path.dentry

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

// File-system statistics; block counts in units of f_bsize.
struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;  // available to unprivileged users
	u64 f_files;
	u64 f_ffree;
	long f_namelen;
	long f_frsize;
};

struct super_operations {
	// Writes out everything dirty; wait = 1 waits for it to reach the device.
	int (*sync_fs)(struct super_block *sb, int wait);
	// Called by freeze_super after new writes were stopped and dirty data was
	// synced; 0 or an error (the freeze then fails and writes resume).
	int (*freeze_fs)(struct super_block *sb);
	int (*unfreeze_fs)(struct super_block *sb);
	int (*statfs)(struct dentry *, struct kstatfs *);
};

#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1     // new writes wait
#define SB_FREEZE_COMPLETE 4  // frozen

struct super_block {
	struct block_device *s_bdev;
	const struct super_operations *s_op;
	void *s_fs_info;
	unsigned long s_magic;
	struct dentry *s_root;
	int s_frozen;  // SB_* above, guarded by the freeze machinery
	int s_count;   // references (get_super), guarded by the platform
	char s_id[32];
	void *plat;
};

// Stops new writes (sb_start_write waits), waits for writes in progress
// (sb_end_write), syncs, then calls s_op->freeze_fs. 0 or an error.
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
// Brackets one write to a file of sb: waits while sb is frozen or freezing.
void sb_start_write(struct super_block *sb);
void sb_end_write(struct super_block *sb);
// Writes out sb (s_op->sync_fs with wait 1).
int sync_filesystem(struct super_block *sb);
// Makes sb findable through get_super(bdev) and sets bdev->bd_super;
// plat_unregister_super undoes it (waiting for get_super references to go).
void plat_register_super(struct super_block *sb);
void plat_unregister_super(struct super_block *sb);
// Registers sb as a host file system that is not always mounted: get_super
// finds it only while mounted(sb) says it is (mounted is called without any
// platform lock held, and may sleep).
void plat_register_host_super(struct super_block *sb, bool (*mounted)(struct super_block *sb));

// ---- file references ----
// The open file behind descriptor fd of the current process, with one more
// reference, or null when fd is not open.
struct file *fget(unsigned int fd);
// Drops a reference; the last one runs f_op->release and frees the file.
void fput(struct file *file);
static inline struct file *get_file(struct file *f)
{
	atomic64_inc(&f->f_count);
	return f;
}
// Statistics of the file system holding path; 0 or a negative error.
int vfs_statfs(struct path *path, struct kstatfs *buf);
// The seek of a file whose end is at eof (read for SEEK_END only): stores the
// position that whence and offset name in f_pos and returns it; -EINVAL for
// another whence or a position below 0 or past maxsize, -EOVERFLOW when it
// cannot be represented. Does not sleep.
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);

// Opens a file by name for kernel use (no descriptor); ERR_PTR on failure.
struct file *filp_open(const char *filename, int flags, umode_t mode);
int filp_close(struct file *filp, void *id);

// ---- making files (file systems and device drivers) ----
// A new file with one reference, its own inode (mode, rdev), dentry named
// `name`, the given operations and private data. Null on failure.
struct file *plat_alloc_file(const struct file_operations *fops, const char *name, umode_t mode, dev_t rdev,
			     void *private_data);
// Frees a file that was never installed (no release is called).
void plat_free_file(struct file *file);

// Descriptor tables. plat_fd_install puts file at the lowest free descriptor
// of process p (taking over the caller's reference); returns it, or -EMFILE
// when all 1024 descriptors are taken.
struct files_struct;
struct files_struct *plat_files_create(void);
void plat_files_destroy(struct files_struct *files);  // closes what is left
int plat_fd_install(struct process *p, struct file *file);
// Removes fd from p's table and drops that reference; 0 or -EBADF.
int plat_fd_close(struct process *p, int fd);
// The file at fd of p with a new reference, or null.
struct file *plat_fd_get(struct process *p, int fd);
// A host whose process stands for a real one (realproc.h) supplies its
// descriptors: plat_fd_get (and so fget) then returns get(p, fd), a new file
// with one reference or null. Set before any thread of the process runs.
void plat_files_set_source(struct files_struct *files, struct file *(*get)(struct process *p, int fd));

// ---- name space ----
// Device nodes: mode S_IFCHR or S_IFBLK. 0, or -EEXIST.
int plat_mknod(const char *path, umode_t mode, dev_t dev);
int plat_unlink_node(const char *path);
// Finds a node; returns 0 and fills mode and dev, or -ENOENT.
int plat_lookup_node(const char *path, umode_t *mode, dev_t *dev);

// A mounted platform file system: opens the path below its mount point.
// relpath has no leading '/' ("" is the mount point itself).
struct plat_fs_ops {
	// Returns a new file with one reference, or ERR_PTR.
	struct file *(*open)(void *fs, const char *relpath, int flags, umode_t mode);
	int (*unlink)(void *fs, const char *relpath);
};
// 0, -EBUSY when mountpoint is already a mount point, -EINVAL for a bad path.
int plat_mount(const char *mountpoint, const struct plat_fs_ops *ops, void *fs);
// Removes the mount (no new opens reach it), then waits for its ops calls in
// progress to return: call it without holding a lock that ops->open takes.
// 0, or -EINVAL when mountpoint is not a mount point. It may sleep.
int plat_umount(const char *mountpoint);

// Opens path as the syscall layer does (nodes, mounts, host files) for the
// current process; returns a file with one reference or ERR_PTR. A host
// device node is refused (-ENXIO): a platform node that is gone never
// reaches the machine's own device of that name.
struct file *plat_open_path(const char *path, int flags, umode_t mode);

// Character-device opens are resolved by chrdev.cpp, block-device opens by the
// block layer; these hooks are how the name space reaches them.
struct file *plat_chrdev_open(dev_t dev, int flags);
struct file *plat_blkdev_open(dev_t dev, int flags);

// ---- host files and their fault injection ----
struct plat_file_faults {
	// After this many bytes moved (read or written), transfers are cut short:
	// the one crossing the mark stops at it, later ones move half their
	// length (-1: never).
	long short_after;
	// After this many bytes written, writes fail with -ENOSPC; the one
	// crossing the mark is cut at it (-1: never).
	long nospace_after;
	long fail_reads;     // reads fail with -EIO while non-zero (counts down; -1: always)
	unsigned int delay_us;  // sleep before each transfer
	// The nth read (write) transfer of the file, 1 = the first, fails with
	// -EIO and moves nothing; counts down with each transfer (0: never).
	long fail_nth_read;
	long fail_nth_write;
	long epoch; // set by plat_file_fault_rules: the rules end with plat_file_faults_end_open
};
// Applies to every file opened afterwards whose path starts with prefix
// (host files and simplefs files alike); each open file counts its own bytes.
// The longest matching prefix wins; null faults removes the rule of prefix.
// An empty prefix clears all rules.
void plat_set_file_faults(const char *prefix, const struct plat_file_faults *faults);
// Statistics the host file system reports can be overridden for a prefix
// (bavail in f_bsize blocks; -1 clears).
void plat_set_statfs_bavail(const char *prefix, long long bavail);
// Consults the rules for a file (used by every file implementation).
bool plat_file_fault_rules(const char *path, struct plat_file_faults *out);
// The bytes a transfer of len bytes may move under the rules, for a file that
// has moved `moved` and written `written` bytes so far: len, or less once a
// mark is near or passed; -EIO for a failing read (which uses one of
// rules->fail_reads); -ENOSPC for a write past the no-space mark. The caller
// serialises calls for one file.
long plat_file_fault_cut(struct plat_file_faults *rules, long moved, long written, bool write, size_t len);
// Transfers that the rules failed or cut short since start (any file).
long plat_file_faults_hit(void);
// Ends the failures and cuts of the rules that open files took at their
// open (a delay stays); the rules for later opens stay as set.
void plat_file_faults_end_open(void);

// Number of struct file records alive.
long plat_live_files(void);
