// Request routing.
#include "intercept/routing.h"

#include "cow/cow.h"
#include "intercept/mrf.h"
#include "platform/hold.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "snapshot/virt.h"

#define TRN_TAG "trn"

// The entry whose users reference the calling thread's innermost
// cow_request holds, with the saved function read with it; what the
// kernel would keep in the task. A request of another intercepted disk
// that the handler passes on is served by a nested cow_request, which
// puts the outer one back when it returns.
struct cow_entered {
	struct saved_mrf *smrf;
	make_request_fn *mrf;
};
static thread_local struct cow_entered cow_entered_now;

void cow_request(struct request_queue *q, struct bio *bio)
{
	struct cow_entered outer = cow_entered_now;
	make_request_fn *mrf = NULL;
	// The request has entered the interception: until it is passed on, the
	// disk's entry (and with it the saved function) stays in the table, even
	// when a stop gives the queue its own function back meanwhile.
	struct saved_mrf *smrf = get_smrf_user(bio->bi_bdev, &mrf);
	if (!smrf) {
		// The block layer read the queue's function before a stop gave the
		// queue its own back and retired the entry: that function serves it.
		make_request_fn *fn;
		spin_lock_irq(q->queue_lock);
		fn = q->make_request_fn;
		spin_unlock_irq(q->queue_lock);
		if (fn && fn != cow_request) {
			fn(q, bio);
			return;
		}
	}
	hold_point("intercept.cow_request");
	cow_entered_now.smrf = smrf;
	cow_entered_now.mrf = mrf;
	generic_request(__cow_request, q, bio);
	cow_entered_now = outer;
	put_smrf_user(smrf);
}

make_request_fn *cow_request_mrf_fn(struct block_device *bdev)
{
	struct saved_mrf *smrf = cow_entered_now.smrf;
	struct block_device *disk = bdev ? mrf_disk_bdev(bdev) : NULL;
	// The entry's numbers never change; the reference keeps it alive.
	if (smrf && disk && disk->bd_disk && disk->bd_disk->major == smrf->major &&
	    disk->bd_disk->first_minor == smrf->minor)
		return cow_entered_now.mrf;
	return get_mrf_fn(bdev);
}

void virt_request(struct request_queue *q, struct bio *bio) { generic_request(__virt_request, q, bio); }

int do_request(trn_request_fn *request_fn, struct request_queue *q, struct bio *bio) { return request_fn(q, bio); }

// True when bio is addressed to q's disk itself (already remapped), so that
// the handler of q may serve it.
static bool bio_for_queue(struct request_queue *q, struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	if (!bdev || !bdev->bd_disk || bdev->bd_disk->queue != q)
		return false;
	return !bdev->bd_contains || bdev->bd_contains == bdev;
}

int generic_request(trn_request_fn *request_fn, struct request_queue *q, struct bio *bio)
{
	struct bio_list bio_list_on_stack;
	struct bio_list *bio_list_save;
	struct bio_list *pending = current->bio_list;
	struct bio *b;
	bool first = true;

	bio_list_init(&bio_list_on_stack);
	bio_list_add(&bio_list_on_stack, bio);
	if (pending) {
		while ((b = bio_list_pop(pending)) != NULL)
			bio_list_add(&bio_list_on_stack, b);
	}

	bio_list_save = current->bio_list;
	current->bio_list = NULL;

	while ((b = bio_list_pop(&bio_list_on_stack)) != NULL) {
		if (first || bio_for_queue(q, b))
			do_request(request_fn, q, b);
		else
			generic_make_request(b);  // its own queue's function, at once
		first = false;
	}

	current->bio_list = bio_list_save;
	return 0;
}

make_request_fn *get_mrf_fn(struct block_device *bdev)
{
	struct block_device *disk;
	make_request_fn *mrf = NULL;
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: Get make request function for null block device!\n", TRN_TAG);
		return NULL;
	}
	disk = mrf_disk_bdev(bdev);
	if (!find_smrf_fn(disk, &mrf)) {
		printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n", TRN_TAG, MAJOR(disk->bd_dev),
		       MINOR(disk->bd_dev));
		return NULL;
	}
	return mrf;
}

int statfs(struct file *file, struct kstatfs *st)
{
	if (!file || vfs_statfs(&file->f_path, st))
		return 1;
	return 0;
}
