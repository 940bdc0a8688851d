#!/usr/bin/env python3
"""Runs a program under stacked seccomp filters, to price a system call's filtering.

    seccomp-exec.py cache|nocache PROGRAM [ARGS...]

Installs FILTERS (default 10) filters, each a linear list of 150 system call numbers no x86-64
call has (they would fail with EPERM), then execs PROGRAM. "cache": the filters read only the
call's number, so the kernel (5.11 and later) caches their verdict per number and runs none of
them; "nocache": each also reads the call's first argument, so every call runs every filter.
For throughput/run.sh: a script that execs this with charon's path, named in PLAIN_CHARON.
"""
import ctypes
import os
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
BPF_LD_W_ABS, BPF_JEQ_K, BPF_RET_K = 0x20, 0x15, 0x06
RET_ALLOW, RET_EPERM = 0x7FFF0000, 0x00050000 | 1


def instruction(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def program(read_argument):
    code = b""
    if read_argument:
        code += instruction(BPF_LD_W_ABS, 0, 0, 16)  # args[0], low half
    code += instruction(BPF_LD_W_ABS, 0, 0, 0)  # the call's number
    for number in range(500, 650):
        code += instruction(BPF_JEQ_K, 0, 1, number) + instruction(BPF_RET_K, 0, 0, RET_EPERM)
    return code + instruction(BPF_RET_K, 0, 0, RET_ALLOW)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("cache", "nocache"):
        sys.exit(__doc__)
    libc = ctypes.CDLL(None, use_errno=True)
    arg = ctypes.c_ulong
    if libc.prctl(PR_SET_NO_NEW_PRIVS, arg(1), arg(0), arg(0), arg(0)) != 0:
        sys.exit("seccomp-exec: no_new_privs refused")
    code = program(sys.argv[1] == "nocache")
    text = ctypes.create_string_buffer(code, len(code))
    fprog = struct.pack("HxxxxxxQ", len(code) // 8, ctypes.addressof(text))
    header = ctypes.create_string_buffer(fprog, len(fprog))
    for _ in range(int(os.environ.get("FILTERS", "10"))):
        if libc.prctl(PR_SET_SECCOMP, arg(SECCOMP_MODE_FILTER), arg(ctypes.addressof(header)),
                      arg(0), arg(0)) != 0:
            sys.exit("seccomp-exec: filter refused, errno %d" % ctypes.get_errno())
    os.execv(sys.argv[2], sys.argv[2:])


main()
