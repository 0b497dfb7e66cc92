// Fatal assertions and warnings.

#include <cstdlib>

#include "platform/types.h"
#include "platform/printk.h"

void plat_bug(const char *file, int line, const char *cond)
{
	printk(KERN_EMERG "kernel BUG at %s:%d! (%s)\n", file, line, cond);
	fprintf(stderr, "kernel BUG at %s:%d! (%s)\n", file, line, cond);
	// abort need not flush stdio buffers, so the message is pushed out first.
	fflush(stderr);
	abort();
}

// Unlike plat_bug, it writes only to the kernel log and execution continues.
void plat_warn(const char *file, int line, const char *cond)
{
	printk(KERN_WARNING "WARNING: at %s:%d: %s\n", file, line, cond);
}
