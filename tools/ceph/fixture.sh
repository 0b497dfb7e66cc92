#!/bin/bash
# A throw-away Ceph cluster on this machine's loopback address, for tests and
# measurements: one monitor, one manager, 1 to 3 bluestore OSDs on sparse
# files, cephx on, a pool "trn" of size 1 and a client "client.trn" whose
# caps reach that pool only.
#
#   fixture.sh start DIR [--osds N] [--port-base P] [--osd-size BYTES] [--watch PID]
#   fixture.sh stop DIR
#   fixture.sh kill-osd DIR ID     (SIGKILL, as a crash would)
#   fixture.sh start-osd DIR ID
#
# start makes DIR (it must not exist or be empty), writes ceph.conf and the
# keyrings there and prints, on lines of their own:
#   conf DIR/ceph.conf
#   url ceph:trn?conf=DIR/ceph.conf&id=trn
#   ports P-Q
#   started in S s
# The daemons run detached; their pids are in DIR/run/*.pid. A start that
# fails stops what it started and removes DIR. stop ends every daemon by its
# recorded pid (TERM, then KILL after a bound) and removes DIR. With --watch,
# a detached watcher stops the cluster once process PID is gone, however it
# ended (a test binary killed by a signal, or ctest killed).
#
# Ports: a block of PORT_BLOCK ports, P the monitor's (msgr v2), P+1 its v1,
# the rest for the manager and OSDs. Without --port-base a free block is
# probed at random; when the monitor then cannot bind (another fixture took
# the block meanwhile), start tries another block.
set -u
SELF=$(readlink -f "$0")

PORT_BLOCK=64
POOL=trn
CLIENT=trn
STOP_BOUND_S=10
READY_BOUND_S=90

die() {
	echo "fixture: $*" >&2
	exit 1
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# Whether any TCP socket on this machine is bound to a port in [lo, hi].
ports_busy() {
	ss -Htan | awk -v lo="$1" -v hi="$2" '{ n = split($4, a, ":"); p = a[n] + 0; if (p >= lo && p <= hi) busy = 1 }
		END { exit busy ? 0 : 1 }'
}

# Prints a port block base nobody listens in.
probe_port_base() {
	local i base
	for i in $(seq 1 50); do
		base=$((20000 + (RANDOM % 600) * PORT_BLOCK))
		if ! ports_busy "$base" $((base + PORT_BLOCK - 1)); then
			echo "$base"
			return 0
		fi
	done
	return 1
}

# ceph with the admin key, bounded so a dead monitor is an error, not a hang.
cadm() {
	timeout 60 ceph -c "$DIR/ceph.conf" --name client.admin --connect-timeout 30 "$@"
}

write_conf() {
	local base=$1
	cat >"$DIR/ceph.conf" <<EOF
[global]
fsid = $FSID
mon host = [v2:127.0.0.1:$base,v1:127.0.0.1:$((base + 1))]
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind port min = $((base + 2))
ms bind port max = $((base + PORT_BLOCK - 1))
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
auth allow insecure global id reclaim = false
run dir = $DIR/run
pid file = $DIR/run/\$name.pid
log file = $DIR/log/\$name.log
crash dir = $DIR/crash
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
paxos propose interval = 0.1

[mon]
admin socket = $DIR/run/\$name.asok
mon data = $DIR/\$name
keyring = $DIR/\$name/keyring

[mgr]
admin socket = $DIR/run/\$name.asok
mgr data = $DIR/\$name
keyring = $DIR/\$name/keyring

[osd]
admin socket = $DIR/run/\$name.asok
osd data = $DIR/\$name
keyring = $DIR/\$name/keyring
osd objectstore = bluestore
bluestore block path = $DIR/blocks/\$name
bluestore block size = $OSD_SIZE
bluestore block create = true
osd memory target = 1073741824
osd mon shutdown timeout = 0.2
osd snap trim sleep = 0
osd snap trim sleep hdd = 0
osd snap trim sleep ssd = 0
osd snap trim sleep hybrid = 0

[client]
keyring = $DIR/\$name.keyring
admin socket = $DIR/run/\$name.\$pid.asok
EOF
}

# Makes and starts the monitor on the port block at base. Fails when it does
# not answer (its log says why: a port taken, most often).
start_mon() {
	local base=$1
	write_conf "$base"
	rm -rf "$DIR/mon.a"
	monmaptool --create --fsid "$FSID" --addv a "[v2:127.0.0.1:$base,v1:127.0.0.1:$((base + 1))]" \
		"$DIR/monmap" >/dev/null || return 1
	ceph-mon -c "$DIR/ceph.conf" --mkfs -i a --monmap "$DIR/monmap" --keyring "$DIR/mon.keyring" \
		>/dev/null 2>&1 || return 1
	ceph-mon -c "$DIR/ceph.conf" -i a || return 1
	timeout 20 ceph -c "$DIR/ceph.conf" --name client.admin --connect-timeout 15 mon stat >/dev/null 2>&1
}

# Ends the daemons of DIR whose pid files match pattern: TERM, then KILL
# after STOP_BOUND_S seconds; returns when they are gone.
kill_group() {
	local f pid pids=""
	for f in "$DIR"/run/$1.pid; do
		[ -f "$f" ] || continue
		pid=$(cat "$f" 2>/dev/null)
		[ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && pids="$pids $pid"
	done
	[ -z "$pids" ] && return 0
	kill -TERM $pids 2>/dev/null
	local deadline=$((SECONDS + STOP_BOUND_S))
	for pid in $pids; do
		while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
		kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
	done
	for pid in $pids; do
		while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
	done
	return 0
}

# Kills every daemon of DIR by its recorded pid, all at once (an OSD that
# finds the monitor gone waits no longer than "osd mon shutdown timeout").
kill_daemons() {
	kill_group '*'
}

start_osd() {
	local id=$1
	ceph-osd -c "$DIR/ceph.conf" -i "$id" >>"$DIR/log/osd.$id.out" 2>&1
}

# Makes osd.ID (its key registered with the monitor in the same command).
make_osd() {
	local id=$1 uuid key
	uuid=$(uuidgen)
	key=$(ceph-authtool --gen-print-key) || return 1
	mkdir -p "$DIR/osd.$id" || return 1
	(umask 077 && printf '[osd.%s]\n\tkey = %s\n' "$id" "$key" >"$DIR/osd.$id/keyring")
	echo "{\"cephx_secret\": \"$key\"}" >"$DIR/osd.$id/secrets.json"
	cadm osd new "$uuid" "$id" -i "$DIR/osd.$id/secrets.json" >/dev/null || return 1
	rm -f "$DIR/osd.$id/secrets.json"
	ceph-osd -c "$DIR/ceph.conf" -i "$id" --mkfs --osd-uuid "$uuid" >"$DIR/log/osd.$id.mkfs.log" 2>&1 || return 1
}

cmd_start() {
	local osds=1 port_base="" watch="" t0
	t0=$(now)
	while [ $# -gt 0 ]; do
		case "$1" in
		--osds) osds=$2; shift 2 ;;
		--port-base) port_base=$2; shift 2 ;;
		--osd-size) OSD_SIZE=$2; shift 2 ;;
		--watch) watch=$2; shift 2 ;;
		*) die "unknown argument $1" ;;
		esac
	done
	case "$osds" in 1 | 2 | 3) ;; *) die "--osds takes 1 to 3" ;; esac
	if [ -e "$DIR" ] && [ -n "$(ls -A "$DIR" 2>/dev/null)" ]; then
		die "$DIR exists and is not empty"
	fi
	for c in ceph-mon ceph-osd ceph-mgr ceph ceph-authtool monmaptool uuidgen ss; do
		command -v $c >/dev/null || die "$c is not installed"
	done
	mkdir -p "$DIR" || die "cannot make $DIR"
	DIR=$(cd "$DIR" && pwd)
	# The marker holds this start's token: a watcher stops only the cluster
	# it was started with, never a later one in the same folder.
	uuidgen >"$DIR/.trn-ceph-fixture"
	# From here on a failure removes everything made so far.
	trap 'echo "fixture: start failed; logs:" >&2; tail -n 5 "$DIR"/log/*.log >&2 2>/dev/null; kill_daemons; rm -rf "$DIR"; exit 1' ERR
	set -E
	mkdir -p "$DIR/run" "$DIR/log" "$DIR/crash" "$DIR/blocks"
	FSID=$(uuidgen)

	# Keys: the monitor's, the admin's and the manager's are in the
	# monitor's keyring from its first start.
	ceph-authtool --create-keyring "$DIR/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
	ceph-authtool --create-keyring "$DIR/client.admin.keyring" --gen-key -n client.admin \
		--cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' --cap mds 'allow *' >/dev/null
	ceph-authtool --create-keyring "$DIR/mgr.keyring" --gen-key -n mgr.x \
		--cap mon 'allow profile mgr' --cap osd 'allow *' --cap mds 'allow *' >/dev/null
	ceph-authtool "$DIR/mon.keyring" --import-keyring "$DIR/client.admin.keyring" >/dev/null
	ceph-authtool "$DIR/mon.keyring" --import-keyring "$DIR/mgr.keyring" >/dev/null
	chmod 600 "$DIR"/*.keyring

	local base tries=0
	while :; do
		if [ -n "$port_base" ]; then
			base=$port_base
		else
			base=$(probe_port_base) || false
		fi
		if start_mon "$base"; then break; fi
		kill_daemons
		tries=$((tries + 1))
		if [ -n "$port_base" ] || [ $tries -ge 3 ]; then
			false
		fi
	done
	echo "ports $base-$((base + PORT_BLOCK - 1))"

	mkdir -p "$DIR/mgr.x"
	mv "$DIR/mgr.keyring" "$DIR/mgr.x/keyring"
	ceph-mgr -c "$DIR/ceph.conf" -i x

	local id pids=""
	for id in $(seq 0 $((osds - 1))); do
		make_osd "$id" &
		pids="$pids $!"
	done
	for p in $pids; do wait "$p"; done
	for id in $(seq 0 $((osds - 1))); do start_osd "$id"; done

	cadm osd pool create "$POOL" 16 16 >/dev/null 2>&1
	cadm osd pool application enable "$POOL" trn >/dev/null 2>&1
	# rwx: objects, and the lock class's methods (class-read, class-write).
	cadm auth get-or-create "client.$CLIENT" mon 'allow r' osd "allow rwx pool=$POOL" \
		-o "$DIR/client.$CLIENT.keyring" >/dev/null 2>&1
	chmod 600 "$DIR/client.$CLIENT.keyring"

	# Usable: the restricted client writes and removes an object (tried for
	# READY_BOUND_S seconds).
	local ok=0 deadline=$((SECONDS + READY_BOUND_S))
	while [ $SECONDS -lt $deadline ]; do
		if timeout 10 rados -c "$DIR/ceph.conf" --id "$CLIENT" -p "$POOL" put fixture-probe "$DIR/ceph.conf" \
			>/dev/null 2>&1; then
			ok=1
			break
		fi
		sleep 0.25
	done
	[ $ok = 1 ] || { echo "fixture: the pool does not take writes" >&2; false; }
	timeout 10 rados -c "$DIR/ceph.conf" --id "$CLIENT" -p "$POOL" rm fixture-probe >/dev/null 2>&1
	trap - ERR
	if [ -n "$watch" ]; then
		setsid -f bash "$SELF" watch "$DIR" "$watch" "$(cat "$DIR/.trn-ceph-fixture")" </dev/null >/dev/null 2>&1
	fi
	echo "conf $DIR/ceph.conf"
	echo "url ceph:$POOL?conf=$DIR/ceph.conf&id=$CLIENT"
	echo "started in $(elapsed "$t0") s"
}

cmd_stop() {
	local t0
	t0=$(now)
	if [ ! -e "$DIR" ]; then
		echo "nothing to stop: $DIR does not exist"
		return 0
	fi
	[ -f "$DIR/.trn-ceph-fixture" ] || die "$DIR is not a fixture's folder"
	kill_daemons
	rm -rf "$DIR"
	echo "stopped in $(elapsed "$t0") s"
}

[ $# -ge 2 ] || die "usage: fixture.sh start DIR [--osds N] [--port-base P] | stop DIR | kill-osd DIR ID | start-osd DIR ID"
OSD_SIZE=$((8 << 30))
cmd=$1
DIR=$2
shift 2
case "$cmd" in
start) cmd_start "$@" ;;
stop) cmd_stop ;;
kill-osd)
	[ -f "$DIR/.trn-ceph-fixture" ] || die "$DIR is not a fixture's folder"
	pid=$(cat "$DIR/run/osd.$1.pid") || die "no pid recorded for osd.$1"
	kill -KILL "$pid"
	while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
	;;
watch)
	# Stops the cluster in DIR (the one whose token is $2) once process $1
	# is gone; ends by itself when that cluster was stopped meanwhile (a
	# cluster started later in DIR has another token and is not its own).
	mine() { [ "$(cat "$DIR/.trn-ceph-fixture" 2>/dev/null)" = "$2" ]; }
	while mine "$@" && kill -0 "$1" 2>/dev/null; do sleep 0.5; done
	mine "$@" && cmd_stop >/dev/null 2>&1
	exit 0
	;;
start-osd)
	[ -f "$DIR/.trn-ceph-fixture" ] || die "$DIR is not a fixture's folder"
	start_osd "$1"
	;;
*) die "unknown command $cmd" ;;
esac
