#!/bin/bash
# The real-mode chaos soak: trnd over two disk files with ext4 on each
# partition's loop device, fio and a file writer on both, backups in a loop
# (full and incremental export files), and at seeded random moments: SIGKILL
# or SIGTERM of a backing-up agent, SIGKILL of a held plain-C agent and of a
# change-record fetcher, an outside `fsfreeze -u` while a backup runs, and a
# restart of trnd (SIGTERM, or kill -9 and the restart's clean-up). Every
# completed backup is restored and checked: e2fsck -fn, and the sums of every
# file the writer had written and synced before the backup began. Every step
# is bounded; at the end nothing may be left: mounts, loop devices,
# processes, sessions.
#
#   soak-real.sh BUILD DURATION [SEED]
#
# Root only (plus /dev/fuse, loop devices, fio, mkfs.ext4, e2fsck,
# fsfreeze); otherwise it says what is missing on one line and exits 0.
# Each failure is one line "soak-real: FAIL seed=S t=T CLASS: what", then the
# logs are kept. Exit 0 when nothing failed.
#
# The backup step is backup_one(): SOAK_BACKUP=file (the default) writes
# trnctl's export files; SOAK_BACKUP=repo makes restore points in a
# repository (backup --repo: each point restored and checked, the killed
# agents' backups are points too, and the repository must verify clean at
# the end).
set -u

build=${1:?usage: soak-real.sh BUILD DURATION [SEED]}
duration=${2:?usage: soak-real.sh BUILD DURATION [SEED]}
seed=${3:-$(( $(date +%s) % 100000 ))}
backup_kind=${SOAK_BACKUP:-file}
bound=${SOAK_BOUND:-120} # seconds any one step may take

why=""
[ "$(id -u)" = 0 ] || why="root"
[ -z "$why" ] && [ ! -w /dev/fuse ] && why="/dev/fuse"
[ -z "$why" ] && [ ! -w /dev/loop-control ] && why="loop devices"
for c in fio mkfs.ext4 e2fsck fsfreeze dumpe2fs sha256sum timeout findmnt; do
	[ -z "$why" ] && ! command -v $c >/dev/null && why=$c
done
for b in trnd trnctl trnd_c_agent; do
	[ -z "$why" ] && [ ! -x "$build/$b" ] && why="$build/$b"
done
if [ -n "$why" ]; then
	echo "soak-real skipped: it needs $why"
	exit 0
fi
build=$(cd "$build" && pwd)

RANDOM=$seed
soak_pid=$$
W=$(mktemp -d /tmp/soakreal.XXXXXX)
chmod 755 "$W"
M=$W/mnt
mkdir -p "$M" "$W/chk" "$W/out"
start=$(date +%s)
end=$((start + duration))
failures=0
checked=0
thawed=0
declare -A events=()
declare -A classes=()
trnd_pid=""
declare -A loopdev=() base_manifest=() base_image=()
writers=()
devs=(sda1 sdb1)

echo "soak-real: seed $seed, $duration s, backups as $backup_kind files, in $W"

now() { echo $(($(date +%s) - start)); }
say() { echo "soak-real: t=$(now) $*"; }
fail() {
	local class=$1
	shift
	failures=$((failures + 1))
	classes[$class]=$((${classes[$class]:-0} + 1))
	echo "soak-real: FAIL seed=$seed t=$(now) $class: $*"
}
trnctl() { timeout "$bound" "$build/trnctl" --mount "$M" "$@"; }

start_trnd() {
	: >"$W/trnd.out"
	"$build/trnd" --mount "$M" --disk "sda=$W/sda.img,size=192M,parts=176M" \
		--disk "sdb=$W/sdb.img,size=192M,parts=176M" --loop --log "$W/trnd.log" \
		>"$W/trnd.out" 2>>"$W/trnd.err" &
	trnd_pid=$!
	for _ in $(seq 1 300); do
		grep -q '^ready ' "$W/trnd.out" && break
		kill -0 $trnd_pid 2>/dev/null || break
		sleep 0.1
	done
	if ! grep -q '^ready ' "$W/trnd.out"; then
		fail trnd-start "trnd did not start: $(tail -3 "$W/trnd.err")"
		return 1
	fi
	for d in "${devs[@]}"; do
		loopdev[$d]=$(awk -v d=$d '$1 == d {print $2}' "$W/trnd.out")
	done
	# A restarted daemon keeps no change history: the next incremental
	# backup is a full one (trnctl says so).
	return 0
}

mount_fs() {
	for d in "${devs[@]}"; do
		mkdir -p "$W/fs_$d"
		if [ ! -e "$W/made_$d" ]; then
			mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "${loopdev[$d]}" || return 1
			: >"$W/synced_$d"
			touch "$W/made_$d"
		fi
		timeout "$bound" mount "${loopdev[$d]}" "$W/fs_$d" || {
			fail mount "cannot mount ${loopdev[$d]} ($d)"
			return 1
		}
	done
}

# The file writer of one file system: files of random data, each fsynced
# before it is listed (with its sum) in synced_DEV; beyond 300 files the
# oldest is deleted (listed as such before the delete) so the file system
# never fills. Names are never used twice, across restarts too.
writer() {
	local d=$1 fs=$W/fs_$1 i live=()
	live=($(awk '$1 == "del" {delete s[$2]; next} {s[$2] = 1; o[++n] = $2}
		END {for (k = 1; k <= n; k++) if (o[k] in s) print o[k]}' "$W/synced_$d"))
	i=$(($(wc -l <"$W/synced_$d") + 1))
	# It ends with its file system or with the soak.
	while mountpoint -q "$fs" && kill -0 $soak_pid 2>/dev/null; do
		local n=w$i
		head -c $(((RANDOM % 64 + 1) * 4096)) /dev/urandom >"$fs/$n.tmp" 2>/dev/null || exit 0
		dd if="$fs/$n.tmp" of="$fs/$n" bs=1M conv=fsync status=none 2>/dev/null || exit 0
		rm -f "$fs/$n.tmp"
		echo "$(sha256sum <"$fs/$n" | cut -c1-64) $n" >>"$W/synced_$d"
		live+=("$n")
		if [ ${#live[@]} -gt 300 ]; then
			echo "del ${live[0]}" >>"$W/synced_$d"
			rm -f "$fs/${live[0]}"
			live=("${live[@]:1}")
		fi
		i=$((i + 1))
	done
}

start_writers() {
	writers=()
	for d in "${devs[@]}"; do
		fio --name=w --filename="$W/fs_$d/fio.dat" --size=24M --rw=randwrite --bs=4k \
			--ioengine=psync --verify=crc32c --verify_backlog=256 --verify_fatal=1 --verify_state_save=0 \
			--time_based --runtime=$((duration + 600)) --output="$W/fio_$d.out" >/dev/null 2>&1 &
		writers+=($!)
		writer $d &
		writers+=($!)
	done
}

stop_writers() {
	local p d
	for p in "${writers[@]}"; do
		kill -TERM $p 2>/dev/null
	done
	for p in "${writers[@]}"; do
		wait $p 2>/dev/null
	done
	writers=()
	# A writer's last dd may outlive its shell: end whatever of ours still
	# uses the file systems (nothing else does).
	local i
	for d in "${devs[@]}"; do
		for i in $(seq 1 50); do
			mountpoint -q "$W/fs_$d" && fuser -s -m "$W/fs_$d" 2>/dev/null || break
			fuser -s -k -KILL -m "$W/fs_$d" 2>/dev/null
			sleep 0.1
		done
	done
}

# Unmounts a file system of ours, retrying a busy one within the bound.
unmount_fs() {
	local i
	for i in $(seq 1 $((bound * 2))); do
		timeout "$bound" umount "$1" 2>/dev/null && return 0
		fuser -k -m "$1" >/dev/null 2>&1
		sleep 0.5
	done
	return 1
}

# Whether every session has ended within $1 seconds.
sessions_end() {
	local i
	for i in $(seq 1 $(($1 * 5))); do
		trnctl list 2>/dev/null | grep -q 'no sessions' && return 0
		sleep 0.2
	done
	return 1
}

# The files listed as synced in the first N lines of synced_DEV (those
# written and synced before the backup began), less those deleted before it
# ended (the snapshot point lies in between), checked against the image
# mounted at chk.
check_sums() {
	expect_sums "$W/synced_$1.at_end" "$2"
	(cd "$W/chk" && sha256sum -c --quiet "$W/expect.sums") >"$W/sums.out" 2>&1
}

# expect.sums: the files of writer log $1 listed within its first $2 lines
# and not deleted anywhere in it.
expect_sums() {
	awk -v n="$2" '$1 == "del" {gone[$2] = 1; next} NR <= n {s[$2] = $1}
		END {for (f in s) if (!(f in gone)) print s[f] "  " f}' "$1" >"$W/expect.sums"
}

# Checks image IMG of dev: e2fsck -fn clean and, mounted, every file synced
# within the first N lines of its writer's log. $4: the failure class, $5:
# what the image is, for messages.
check_image() {
	local d=$1 img=$2 n=$3 ok=1
	checked=$((checked + 1))
	if ! timeout "$bound" e2fsck -fn "$img" >"$W/fsck.out" 2>&1; then
		ok=0
		fail "$4" "e2fsck -fn of $d's $5 failed: $(grep -v '^e2fsck\|^Pass' "$W/fsck.out" | head -3 | tr '\n' ' ')"
	fi
	if timeout "$bound" mount -o ro,loop,noload "$img" "$W/chk" 2>"$W/mnt.err"; then
		check_sums $d "$n" || {
			ok=0
			fail "$4" "$d's $5 lacks files synced before it: $(head -3 "$W/sums.out" | tr '\n' ' ')"
		}
		timeout "$bound" umount "$W/chk" || fail leftover "cannot unmount $W/chk"
	else
		ok=0
		fail "$4" "cannot mount $d's $5: $(cat "$W/mnt.err")"
	fi
	[ $ok = 1 ]
}

# Restores backup OUT of dev (a full image, or an incremental applied to the
# previous restored image) and checks it. $3: lines of synced_DEV before it.
check_backup() {
	local d=$1 out=$2 n=$3 kind img
	kind=$(grep -o '"kind": "[a-z]*"' "$out.json" | cut -d'"' -f4)
	if [ "$kind" = incremental ]; then
		img=$W/out/restored_$d.$RANDOM.img
		cp --sparse=always "${base_image[$d]}" "$img" &&
			trnctl apply "$out" "$img" >"$W/apply.out" 2>&1 || {
			fail restore "cannot apply $out: $(tail -2 "$W/apply.out")"
			return 1
		}
	else
		img=$out
	fi
	local ok=1
	check_image $d "$img" "$n" "$4" "$kind backup $(basename "$out")" || ok=0
	[ -n "${base_image[$d]:-}" ] && [ "${base_image[$d]}" != "$img" ] && rm -f "${base_image[$d]}" "${base_image[$d]}.json"
	[ "$kind" = incremental ] && rm -f "$out"
	base_image[$d]=$img
	base_manifest[$d]=$out.json
	[ $ok = 1 ]
}

# Restores point ID of dev from the repository and checks it as
# check_backup does. $2: the backup's --json output.
check_point() {
	local d=$1 out=$2 n=$3 id kind img
	id=$(grep -o '"point": "[^"]*"' "$out" | cut -d'"' -f4)
	kind=$(grep -o '"kind": "[a-z]*"' "$out" | cut -d'"' -f4)
	img=$W/out/point_$d.img
	if [ -z "$id" ] || ! trnctl restore --repo "$W/repo" "$id" "$img" >"$W/restore.out" 2>&1; then
		fail restore "cannot restore $d's point ${id:-?}: $(tail -2 "$W/restore.out" "$out" | tr '\n' ' ')"
		return 1
	fi
	local ok=0
	check_image $d "$img" "$n" "$4" "$kind point $id" && ok=1
	rm -f "$img"
	[ $ok = 1 ]
}

# One backup of dev into an export file; with $2 set, an outside
# `fsfreeze -u` hits while it runs. The failure class for a bad image is $3.
backup_one() {
	local d=$1 thaw=${2:-} class=${3:-backup-image} out n args=()
	out=$W/out/$d.$(now).$RANDOM
	n=$(wc -l <"$W/synced_$d")
	if [ -n "${base_manifest[$d]:-}" ] && [ $((RANDOM % 3)) != 0 ]; then
		args=(--incremental "${base_manifest[$d]}")
	fi
	case $backup_kind in
	file) trnctl backup $d "$out" "${args[@]}" >"$W/backup.out" 2>&1 & ;;
	repo) trnctl backup $d --repo "$W/repo" --machine soak --backing-dir "$W/out" --json \
		>"$W/backup.out" 2>"$W/backup.err" & ;;
	*)
		echo "soak-real: unknown SOAK_BACKUP=$backup_kind" >&2
		exit 2
		;;
	esac
	local bp=$!
	if [ -n "$thaw" ]; then
		sleep 0.0$((RANDOM % 10))
		fsfreeze -u "$W/fs_$d" 2>/dev/null && say "outside thaw of $d hit a freeze"
	fi
	local ok=0
	wait $bp || ok=$?
	cp "$W/synced_$d" "$W/synced_$d.at_end" # deletions up to the backup's end
	if [ $ok != 0 ]; then
		if [ -n "$thaw" ] && grep -q 'could not freeze\|cannot freeze' "$W/trnd.log"; then
			say "backup of $d refused after the outside thaw: $(tail -1 "$W/backup.out")"
			return 0
		fi
		fail backup "backup of $d failed: $(tail -2 "$W/backup.out" "$W/backup.err" 2>/dev/null | tr '\n' ' ')"
		return 1
	fi
	if [ -n "$thaw" ] && [ "$(grep -c 'was thawed by someone else' "$W/trnd.log")" != "${thawed:-0}" ]; then
		# Thawed between the freeze and the snapshot point or after it:
		# only the first makes an inconsistent image, and the log says so.
		thawed=$(grep -c 'was thawed by someone else' "$W/trnd.log")
		class=outside-thaw-race
	fi
	if [ "$backup_kind" = repo ]; then
		check_point $d "$W/backup.out" "$n" "$class"
		return
	fi
	check_backup $d "$out" "$n" "$class"
	rm -f "$out.changes.json"
}

# A backing-up agent killed (SIGKILL or SIGTERM) mid-way: its session must
# end by itself or through `trnctl stop`.
kill_agent() {
	local d=$1 sig=$2
	if [ "$backup_kind" = repo ]; then
		"$build/trnctl" --mount "$M" backup $d --repo "$W/repo" --machine soak --backing-dir "$W/out" \
			>/dev/null 2>&1 &
	else
		"$build/trnctl" --mount "$M" backup $d "$W/out/killed" >/dev/null 2>&1 &
	fi
	local p=$!
	sleep 0.$((RANDOM % 10))
	kill -$sig $p 2>/dev/null
	# A killed agent's lent threads stay in their lend until its session
	# stops, and the process is not reaped before: stop first, then wait.
	stop_left_sessions "agent (trnctl backup) killed with SIG$sig"
	reap $p "agent (trnctl backup) killed with SIG$sig"
	rm -f "$W/out/killed"*
}

# Waits (bounded) for a killed process of ours to be gone.
reap() {
	local i
	for i in $(seq 1 $((bound * 10))); do
		[ -d /proc/$1 ] && [ "$(ps -o stat= -p $1 | cut -c1)" != Z ] || break
		[ "$(ps -o stat= -p $1 | cut -c1)" = Z ] && [ "$(ls /proc/$1/task | wc -l)" = 1 ] && break
		sleep 0.1
	done
	if [ "$(ls /proc/$1/task 2>/dev/null | wc -l)" -gt 1 ]; then
		fail hang "$2: its threads are still in trnd after $bound s"
		return 1
	fi
	wait $1 2>/dev/null
	return 0
}

# A dead agent's session stays until someone stops it (the driver's watchdog
# does after a while): stop each one left, as an operator would; it must
# then end within the bound.
stop_left_sessions() {
	local id
	local t0=$(now)
	sessions_end 1 && return 0
	for id in $(trnctl list 2>/dev/null | grep -o '^trn[0-9]*' | tr -d trn); do
		trnctl stop "$id" >"$W/stop.out" 2>&1 || say "$1: trnctl stop $id: $(cat "$W/stop.out")"
	done
	sessions_end "$bound" || fail killed-agent-session "$1: a session stays: $(trnctl list 2>&1 | tr '\n' ' ')"
	[ $(($(now) - t0)) -le 30 ] || fail slow-stop "$1: its session took $(($(now) - t0)) s to stop: $(grep -v '^<6>' "$W/trnd.log" | tail -3 | tr '\n' ' ')"
}

# The plain-C agent, holding a session with one lent thread, killed.
kill_c_agent() {
	local d=$1 mm
	mm=$(awk -v d=$d '$1 == d {print $2}' "$M/devices" | tr : ' ')
	coproc CAGENT { exec "$build/trnd_c_agent" "$M" $mm "$W/out/cagent" hold 2>"$W/cagent.err"; }
	local p=$CAGENT_PID line=""
	read -r -t "$bound" line <&"${CAGENT[0]}"
	case $line in
	id\ *) ;;
	*) fail c-agent "the plain-C agent did not start: $(cat "$W/cagent.err")" ;;
	esac
	sleep 0.$((RANDOM % 10))
	kill -KILL $p 2>/dev/null
	stop_left_sessions "plain-C agent killed in its lend"
	reap $p "plain-C agent killed in its lend"
	rm -f "$W/out/cagent"*
}

# A change-record fetcher killed: the next incremental backup is a full one.
kill_fetcher() {
	"$build/trnctl" --mount "$M" records >/dev/null 2>&1 &
	local p=$!
	sleep 0.0$((RANDOM % 10))
	kill -KILL $p 2>/dev/null
	stop_left_sessions "change-record fetcher killed"
	reap $p "change-record fetcher killed"
}

# Synced files must be on the live file systems after a restart.
check_live() {
	for d in "${devs[@]}"; do
		expect_sums "$W/synced_$d" "$(wc -l <"$W/synced_$d")"
		(cd "$W/fs_$d" && sha256sum -c --quiet "$W/expect.sums") >"$W/sums.out" 2>&1 ||
			fail restart-data "$d after $1 lacks synced files: $(head -3 "$W/sums.out" | tr '\n' ' ')"
	done
}

restart_trnd() {
	local how=$1
	stop_writers
	if [ "$how" = kill ]; then
		kill -KILL $trnd_pid
		wait $trnd_pid 2>/dev/null
		# Its ext4s sit on loop devices over a dead mount: unmount them
		# (the restart says so otherwise), then it clears the rest.
		for d in "${devs[@]}"; do
			unmount_fs "$W/fs_$d" || fail restart "cannot unmount $W/fs_$d after kill -9 of trnd"
		done
	else
		for d in "${devs[@]}"; do
			unmount_fs "$W/fs_$d" || fail restart "cannot unmount $W/fs_$d"
		done
		kill -TERM $trnd_pid
		local i
		for i in $(seq 1 $((bound * 10))); do
			kill -0 $trnd_pid 2>/dev/null || break
			sleep 0.1
		done
		if kill -0 $trnd_pid 2>/dev/null; then
			fail hang "trnd did not stop on SIGTERM within $bound s: $(tail -3 "$W/trnd.log" | tr '\n' ' ')"
			kill -KILL $trnd_pid
		fi
		wait $trnd_pid 2>/dev/null || fail restart "trnd ended badly: $(tail -3 "$W/trnd.log" | tr '\n' ' ')"
	fi
	base_manifest=()
	start_trnd || return 1
	mount_fs || return 1
	check_live "a restart ($how)"
	start_writers
}

finish() {
	stop_writers
	for d in "${devs[@]}"; do
		mountpoint -q "$W/fs_$d" && { unmount_fs "$W/fs_$d" || fail leftover "cannot unmount $W/fs_$d"; }
	done
	if [ -n "$trnd_pid" ] && kill -0 $trnd_pid 2>/dev/null; then
		trnctl list 2>&1 | grep -q 'no sessions' ||
			fail leftover "sessions left: $(trnctl list 2>&1 | tr '\n' ' ')"
		kill -TERM $trnd_pid
		for _ in $(seq 1 $((bound * 10))); do
			kill -0 $trnd_pid 2>/dev/null || break
			sleep 0.1
		done
		if kill -0 $trnd_pid 2>/dev/null; then
			fail hang "trnd did not stop at the end: $(tail -3 "$W/trnd.log" | tr '\n' ' ')"
			kill -KILL $trnd_pid
		fi
		wait $trnd_pid 2>/dev/null
		tail -1 "$W/trnd.log" | grep -q 'stopped; leaks none' ||
			fail leftover "trnd did not end clean: $(tail -2 "$W/trnd.log" | tr '\n' ' ')"
	fi
	# A repository that killed agents wrote into is whole.
	if [ "$backup_kind" = repo ] && [ -d "$W/repo" ] &&
		! timeout $((bound * 5)) "$build/trnctl" verify --repo "$W/repo" >"$W/verify.out" 2>&1; then
		fail repo "verify of the repository failed: $(tail -3 "$W/verify.out" | tr '\n' ' ')"
	fi
	# Nothing may be left: mounts, loop devices, processes.
	grep -q " $W/" /proc/mounts && fail leftover "mounts left: $(grep " $W/" /proc/mounts | tr '\n' ' ')"
	if cat /sys/block/loop*/loop/backing_file 2>/dev/null | grep -q "^$W/"; then
		fail leftover "loop devices left: $(grep -l "^$W/" /sys/block/loop*/loop/backing_file | tr '\n' ' ')"
	fi
	jobs -p | grep -q . && fail leftover "processes left: $(jobs -p | tr '\n' ' ')"
	# What the lead needs to classify each failure stays with it.
	local summary="" k
	for k in "${!events[@]}"; do summary+=" $k=${events[$k]}"; done
	echo "soak-real: seed $seed, $(now) s, events:$summary; $checked backups restored and checked"
	for k in "${!classes[@]}"; do echo "soak-real: failures of class $k: ${classes[$k]}"; done
	if [ $failures = 0 ]; then
		rm -rf "$W"
	else
		echo "soak-real: logs kept in $W (trnd.log, trnd.err)"
	fi
	echo "soak-real: $checked passed, $failures failed"
	[ $failures = 0 ]
}

trap 'finish; exit 1' INT TERM

start_trnd && mount_fs || {
	finish
	exit 1
}
start_writers
sleep 2
while [ "$(date +%s)" -lt $end ]; do
	d=${devs[$((RANDOM % 2))]}
	r=$((RANDOM % 20))
	case $r in
	0 | 1 | 2 | 3 | 4 | 5 | 6 | 7) ev=backup ;;
	8 | 9) ev=outside-thaw ;;
	10 | 11) ev=agent-kill9 ;;
	12) ev=agent-term ;;
	13 | 14) ev=c-agent-kill ;;
	15 | 16) ev=fetcher-kill ;;
	17) ev=restart-term ;;
	18) ev=restart-kill9 ;;
	*) ev=backup ;;
	esac
	ev=${SOAK_ONLY:-$ev} # one kind of event alone, to chase a failure
	events[$ev]=$((${events[$ev]:-0} + 1))
	[ -n "${SOAK_TRACE:-}" ] && say "$ev $d"
	case $ev in
	backup) backup_one $d ;;
	outside-thaw) backup_one $d thaw ;;
	agent-kill9) kill_agent $d KILL ;;
	agent-term) kill_agent $d TERM ;;
	c-agent-kill) kill_c_agent $d ;;
	fetcher-kill) kill_fetcher ;;
	restart-term) restart_trnd term || break ;;
	restart-kill9) restart_trnd kill || break ;;
	esac
	for p in "${writers[@]}"; do
		kill -0 $p 2>/dev/null || {
			fail writer "a writer ended (fio: $(grep -i 'err\|verify' "$W"/fio_*.out 2>/dev/null | head -2 | tr '\n' ' '))"
			stop_writers
			start_writers
			break
		}
	done
	kill -0 $trnd_pid 2>/dev/null || {
		fail trnd-died "trnd died: $(tail -3 "$W/trnd.log" | tr '\n' ' ')"
		break
	}
done
finish
