// The kernel log: printk with levels into a ring buffer.
//
// A message starts with an optional level prefix (KERN_ERR ...); without one
// it is logged at KERN_DEFAULT_LOGLEVEL. Each printk call is one record.
// When the environment variable TRN_KLOG_STDERR is set to a non-empty value
// other than "0", every record is mirrored to stderr as "<level>text".
//
// printk never sleeps and may be called with spin locks held and from
// completion context.
#pragma once

#include <cstdarg>

#include "types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT_LOGLEVEL 4

#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_INFO 6

// Formats and logs one record; returns the number of characters of the text.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args);

#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)

// ---- reading the log (tests and hosts) ----

// One logged record: its level (0..7) and its text with the level prefix
// removed (the trailing newline, if any, is kept).
struct klog_record {
	int level;
	u64 seq;  // increasing record number, from 1
	char text[1024];
};

// Number of records currently in the ring (the ring keeps the newest
// KLOG_CAPACITY records).
#define KLOG_CAPACITY 65536
long klog_count(void);
// Copies record i (0 = oldest kept) into *out; returns false when out of range.
bool klog_get(long i, struct klog_record *out);
// Number of kept records whose text contains needle (and, when level >= 0,
// whose level equals it).
long klog_find(const char *needle, int level);
// Forgets every record.
void klog_clear(void);
// Sequence number of the newest record, 0 when none was ever logged.
u64 klog_last_seq(void);
// A host's copy of the log (trnd's log file): sink sees every record, in
// order, as it is logged, with its level and its text (len bytes, without
// the level prefix). It is called under the log's lock and must neither
// sleep nor log. Null removes it.
void klog_set_sink(void (*sink)(int level, const char *text, size_t len));
