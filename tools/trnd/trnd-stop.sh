#!/bin/sh
# trnd-stop DIR PID: stops the trnd serving DIR (its process PID) the way its
# systemd unit does. Every file system mounted on one of its loop devices (the
# LOOP column of DIR/devices) is unmounted first, deepest mount first, then
# trnd gets SIGTERM and is waited for. A busy file system stays mounted and is
# named; trnd then refuses to stop and says so in its log. Exit status 0 when
# trnd ended, 1 otherwise.
set -u
dir=$1
pid=$2
rc=0
for loop in $(awk '$4 != "-" {print $4}' "$dir/devices" 2>/dev/null); do
	for m in $(findmnt -rn -o TARGET -S "$loop" | sort -r); do
		umount "$m" || { echo "trnd-stop: cannot unmount $m (on $loop)" >&2; rc=1; }
	done
done
kill -TERM "$pid" 2>/dev/null || exit 0
# A file system left mounted makes trnd refuse (it says so in its log and
# keeps serving): nothing to wait for then.
[ "$rc" = 0 ] || exit 1
i=0
while kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid")" != Z ]; do
	i=$((i + 1))
	if [ "$i" -gt 600 ]; then
		echo "trnd-stop: trnd (pid $pid) is still running; its log says why" >&2
		exit 1
	fi
	sleep 0.1
done
exit 0
