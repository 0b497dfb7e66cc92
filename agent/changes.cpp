// Agent calls of the change-record commands and the lock listing.
#include "agent/changes.h"

#include <cerrno>
#include <cstring>

#include "platform/syscalls.h"

namespace trn
{

namespace
{

// Issues a fetch: the request record and an array of n elements of elem
// bytes in user memory; the array's address goes into the request's cru
// field, which sits at the same place in both request forms.
template <typename Req>
result fetch(control &ctl, unsigned int cmd, Req &req, void *array, size_t n, size_t elem)
{
	result r;
	size_t len = n * elem;
	void *ureq = sys_user_alloc(sizeof(Req));
	void *uarr = len ? sys_user_alloc(len) : nullptr;
	if (!ureq || (len && !uarr)) {
		r.err = ENOMEM;
	} else {
		Req sent = req;
		if (len)
			memset(uarr, 0, len);
		sent.cru = static_cast<decltype(sent.cru)>(uarr);
		memcpy(ureq, &sent, sizeof(Req));
		errno = 0;
		r.ret = sys_ioctl(ctl.fd(), cmd, (unsigned long)ureq);
		r.err = r.ret == -1 ? errno : 0;
		if (r.ret >= 0) {
			auto cru = req.cru;
			memcpy(&req, ureq, sizeof(Req));
			req.cru = cru;
			if (len)
				memcpy(array, uarr, len);
		}
	}
	sys_user_free(uarr);
	sys_user_free(ureq);
	return r;
}

} // namespace

result get_changed_records(control &ctl, change_recrod_request &req, std::vector<change_record_usr> &records)
{
	return fetch(ctl, IOCTL_GET_CHANGED_RECORDS, req, records.data(), records.size(),
		     sizeof(change_record_usr));
}

result get_changed_records_v2(control &ctl, change_recrod_request_v2 &req,
			      std::vector<change_record_usr_v2> &records)
{
	return fetch(ctl, IOCTL_GET_CHANGED_RECORDS_V2, req, records.data(), records.size(),
		     sizeof(change_record_usr_v2));
}

result unblock_change_records(control &ctl)
{
	return ctl.ignored_arg(IOCTL_UNBLOCK_CHANGE_RECORDS);
}

result list_locks(control &ctl)
{
	return ctl.ignored_arg(IOCTL_LIST_LOCKS);
}

} // namespace trn
