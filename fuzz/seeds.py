#!/usr/bin/env python3
# Writes the seed corpus of control_fuzz (fuzz/corpus/): one input per
# command code, an unknown code, and sequences of a whole session. The byte
# layout is the harness's decoder (fuzz/control_fuzz.cpp).
import os
import struct
import sys

CODES = ["START_TN", "STOP_TN", "GET_TN_LIST", "GET_TN_DEV", "GET_DEV_PATH", "GET_BACKING_FILE",
         "GET_SESSION_ERROR", "GET_CHANGED_RECORDS", "UNBLOCK_CHANGE_RECORDS", "LIST_LOCKS", "GET_VERSION",
         "GET_TN_LIST2", "GET_TN_LIST_COUNT", "UNLOAD", "ERROR_CTS", "SET_COW_FILE", "START_TN2",
         "RUN_IO_THREAD", "THREAD_WAIT_TIMEOUT", "NO_THREAD_SHUTDOWN", "GET_CHANGED_RECORDS_V2"]
HAS_EMBEDDED = {"GET_TN_LIST2", "GET_CHANGED_RECORDS", "GET_CHANGED_RECORDS_V2", "RUN_IO_THREAD"}

u32 = lambda v: struct.pack("<I", v & 0xffffffff)
u16 = lambda v: struct.pack("<H", v & 0xffff)

START_UF = bytes([2, 0, 4])       # a start with a user-space backing file
START_CT = bytes([2, 0, 5])       # the same with change tracking
START_KF = bytes([2, 0, 0])       # a start, backing file written by the driver
STOP_FIRST = bytes([3, 0])
LEND_FIRST = bytes([4, 7, 0, 0, 0, 0]) + u32(0)
WRITE = lambda sec, n, fill: bytes([5]) + u16(sec) + bytes([n, fill])
READ_SNAP = lambda sec, n: bytes([6, 0, 0]) + u16(sec) + bytes([n])
WRITE_SNAP = lambda sec, n: bytes([6, 0, 1]) + u16(sec) + bytes([n])
FETCH = lambda v2, size: bytes([7, v2, size, 0, 0]) + u32(0)
UNBLOCK = bytes([8])
REOPEN = bytes([9])


def ioctl(name, first_id=False, start=False, mode=0, arg=0, fd=0):
    idx = CODES.index(name)
    tmpl = (1 if start else 0) | (2 if first_id else 0) | fd  # fd: 16 the control device, 48 a host file
    b = bytes([0, idx, tmpl])
    if start:
        b += bytes([0, 4])
    if first_id:
        b += bytes([0])
    if name in HAS_EMBEDDED:
        b += bytes([0]) + u32(0)
    b += bytes([0, mode]) + u32(arg)  # no patches; the address mode
    return b


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {}
    for name in CODES:
        pre = START_UF + LEND_FIRST if name not in ("START_TN", "START_TN2", "UNLOAD", "RUN_IO_THREAD") else b""
        # The session commands get a start request's numbers and strings, then the id.
        seeds["cmd_" + name.lower()] = pre + ioctl(name, first_id=bool(pre),
                                                   start=name.startswith("START") or name == "GET_TN_DEV")
    seeds["cmd_run_io_thread"] = START_UF + ioctl("RUN_IO_THREAD", first_id=True) + WRITE(0, 128, 1)
    seeds["cmd_set_cow_file_fd"] = START_UF + ioctl("SET_COW_FILE", first_id=True, fd=48)
    seeds["cmd_set_cow_file_ctl"] = START_KF + ioctl("SET_COW_FILE", first_id=True, fd=16)
    # sixteen starts on backing files of their own names, then one more
    seeds["session_max"] = b"".join(bytes([2, 128, 4, 2 + 12 * i]) for i in range(17)) + REOPEN
    seeds["start_on_snapshot_device"] = START_UF + bytes([2, 128, 4, 0])
    seeds["start_on_used_backing_file"] = START_UF + bytes([2, 128, 4, 4])
    seeds["cmd_unknown"] = bytes([0, 0xf8]) + u32(0x40042a2b) + bytes([0, 0, 0]) + u32(0)
    seeds["cmd_wrong_size"] = bytes([0, 0xf0, 10, 16, 0, 0, 0]) + u32(0)
    for name, mode in (("partly_mapped", 1), ("read_only", 2), ("unmapped", 3), ("null", 4)):
        seeds["addr_" + name] = START_UF + ioctl("GET_TN_DEV", first_id=True, mode=mode, arg=9) + \
            ioctl("GET_TN_LIST2", mode=mode, arg=20) + ioctl("GET_VERSION", mode=mode, arg=3)
    seeds["session_user_file"] = START_UF + LEND_FIRST + LEND_FIRST + WRITE(0, 64, 3) + READ_SNAP(0, 128) + \
        WRITE_SNAP(256, 8) + READ_SNAP(256, 8) + STOP_FIRST
    seeds["session_tracking"] = START_CT + LEND_FIRST + WRITE(100, 8, 5) + FETCH(1, 4) + UNBLOCK + FETCH(0, 1) + \
        REOPEN + FETCH(1, 0x81) + STOP_FIRST
    seeds["session_kernel_file"] = START_KF + WRITE(1000, 16, 9) + READ_SNAP(1000, 16) + STOP_FIRST + \
        READ_SNAP(0, 1)
    seeds["session_no_lender"] = START_UF + WRITE(0, 8, 1) + READ_SNAP(0, 8)
    seeds["session_unload"] = START_CT + LEND_FIRST + WRITE(0, 8, 1) + ioctl("UNLOAD") + START_UF + STOP_FIRST
    seeds["stale_ids"] = START_UF + STOP_FIRST + STOP_FIRST + ioctl("GET_SESSION_ERROR", first_id=True) + \
        READ_SNAP(0, 1) + LEND_FIRST
    for name, data in sorted(seeds.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
