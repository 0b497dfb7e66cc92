// Write interception.
#include "cow/cow.h"

#include "control/trn.h"
#include "cow/changes.h"
#include "intercept/routing.h"
#include "platform/printk.h"
#include "session/cts.h"

#define TRN_TAG "trn"

int __cow_request(struct request_queue *q, struct bio *bio)
{
	bool write = cow_bio_is_write(bio);
	struct ct_session *cts;
	make_request_fn *mrf;

	down(&session_list_lock);
	trn_lock_signal();
	mrf = get_mrf_fn(bio->bi_bdev);
	if (!mrf) {
		up(&session_list_lock);
		printk(KERN_ERR "%s: ERROR: could not find MRF.\n", TRN_TAG);
		bio_endio(bio, -EIO);
		return 0;
	}
	// The registry of snapshot sessions holds no session yet, so no chunk of
	// this request needs copying: the change-tracking session comes from
	// the listed regions alone.
	cts = get_cts_session_bio(bio);
	up(&session_list_lock);

	if (write && cts && !atomic_read(&cts->missed_write))
		record_change(cts, bio, 0);

	mrf(q, bio);
	return 0;
}
