#!/bin/sh
# Installs the Debian packages the build needs when they are missing.
# Runs apt-get only as root; otherwise names what is missing and fails.
set -e
need=""
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd cmake || need="$need cmake"
have_cmd ninja || need="$need ninja-build"
have_cmd g++ || need="$need g++"
have_pkg libgtest-dev || need="$need libgtest-dev"
have_pkg libgmock-dev || need="$need libgmock-dev"
# user-side tools: command lines, JSON, SHA-256
have_pkg libcli11-dev || need="$need libcli11-dev"
have_pkg nlohmann-json3-dev || need="$need nlohmann-json3-dev"
have_pkg libssl-dev || need="$need libssl-dev"
# the repository of restore points: chunk compression, ext4's block bitmaps
have_pkg libzstd-dev || need="$need libzstd-dev"
have_pkg libext2fs-dev || need="$need libext2fs-dev"
have_pkg libsqlite3-dev || need="$need libsqlite3-dev"
for p in $TRN_EXTRA_PACKAGES; do have_pkg "$p" || need="$need $p"; done
# trnd (FUSE) and its tests (fio, ext4): installed as root; without them trnd
# is not built and its tests skip, so another user is only told.
want=""
have_pkg libfuse3-dev || want="$want libfuse3-dev"
have_pkg fuse3 || want="$want fuse3"
have_pkg fio || want="$want fio"
have_cmd mkfs.ext4 || want="$want e2fsprogs"
# the live-database checks of restored points (SQLite, PostgreSQL with amcheck)
have_cmd sqlite3 || want="$want sqlite3"
have_pkg postgresql || want="$want postgresql"
have_pkg postgresql-contrib || want="$want postgresql-contrib"
# the Ceph backend of the repository and its throw-away test cluster
for p in ceph-mon ceph-osd ceph-mgr ceph-common librados-dev libradospp-dev librbd-dev; do
	have_pkg $p || want="$want $p"
done
# make fuzz and the suite's fuzz_corpus test: clang, libFuzzer and the
# sanitizers' runtimes (without them the test skips).
have_cmd clang++ || want="$want clang"
have_pkg libclang-rt-14-dev || want="$want libclang-rt-14-dev"
# make bench's chart (build/bench/results.svg; without gnuplot only the
# table and results.json are made).
have_cmd gnuplot || want="$want gnuplot-nox"
if [ "$(id -u)" = 0 ]; then
	need="$need$want"
elif [ -n "$want" ]; then
	echo "note: trnd, make fuzz, their tests and make bench's chart want:$want (run as root to install them)" >&2
fi

[ -z "$need" ] && exit 0
if [ "$(id -u)" = 0 ]; then
	echo "installing:$need"
	export DEBIAN_FRONTEND=noninteractive
	apt-get install -y $need || { apt-get update && apt-get install -y $need; }
else
	echo "missing packages:$need (run as root, or install them)" >&2
	exit 1
fi
