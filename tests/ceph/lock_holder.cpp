// A lock holder in a process of its own, for the tests of leases:
//   ceph_lock_holder URL NAME shared|exclusive OWNER
// takes the lock (waiting up to 20 s), prints "held" (or "refused: ...")
// and keeps it until its standard input ends, then releases it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "repository/ceph_store.h"

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: ceph_lock_holder URL NAME shared|exclusive OWNER\n");
		return 2;
	}
	std::string err, holder;
	auto s = trn::repo::open_ceph_store(argv[1], &err);
	if (!s) {
		printf("refused: %s\n", err.c_str());
		return 1;
	}
	auto mode =
	    std::string(argv[3]) == "shared" ? trn::repo::lock_mode::shared : trn::repo::lock_mode::exclusive;
	auto l = s->lock(argv[2], mode, argv[4], 20000, &holder, &err);
	if (!l) {
		printf("refused: %s%s\n", err.c_str(), holder.c_str());
		return 1;
	}
	printf("held\n");
	fflush(stdout);
	char buf[64];
	while (read(0, buf, sizeof buf) > 0) {
	}
	return 0;
}
