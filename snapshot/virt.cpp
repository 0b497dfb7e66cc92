// Snapshot device requests.
#include "snapshot/virt.h"

#include "platform/printk.h"
#include "session/session.h"

#define TRN_TAG "trn"

// Ends bio with the refusal status of the calling process. Does not sleep.
static void virt_refuse(struct bio *bio) { bio_endio(bio, is_orb_process() ? -EIO : 0); }

int __virt_request(struct request_queue *q, struct bio *bio)
{
	// No snapshot device table exists yet, so no minor has a device record.
	printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", TRN_TAG);
	virt_refuse(bio);
	return 0;
}
