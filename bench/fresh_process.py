# One way for every benchmark to run a command in a fresh process: its exit status, its
# output and its peak RSS (wait4), with an optional time limit.
"""Fresh-process launcher shared by the benchmarks in bench/.

    result = fresh_process.run(cmd, timeout=60)
    result.code        exit code (negative: killed by that signal; None: timed out)
    result.out, .err   the child's stdout and stderr, as text
    result.maxrss_kb   the child's peak resident set, from wait4
    result.last_json() the last line of stdout that parses as JSON, or None

The peak RSS is the child's own. A process started by fork and exec keeps the peak RSS of
the image it replaced, which would be the caller's (often a benchmark holding meshes), so
the command is started by a small launcher interpreter that reports the wait4 figures of
its own child on a pipe of its own.
"""
import json
import os
import signal
import subprocess
import sys
import threading

# argv: the write end of the report pipe, then the command. Output is inherited.
LAUNCHER = """
import os, subprocess, sys
report = int(sys.argv[1])
try:
    child = subprocess.Popen(sys.argv[2:])
except OSError as e:
    os.write(report, b"127 0")
    sys.exit(0)
_, status, usage = os.wait4(child.pid, 0)
os.write(report, b"%d %d" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss))
"""


class Result:
    def __init__(self, code, out, err, maxrss_kb):
        self.code, self.out, self.err, self.maxrss_kb = code, out, err, maxrss_kb

    @property
    def ok(self):
        return self.code == 0

    def last_json(self):
        for line in reversed(self.out.strip().splitlines()):
            try:
                return json.loads(line)
            except ValueError:
                continue
        return None

    def reason(self):
        """A one-line account of a failed run."""
        if self.code is None:
            return "timed out"
        reason = f"exit status {self.code}" if self.code >= 0 else f"killed by signal {-self.code}"
        if self.code == -9:
            reason += " (out of memory?)"
        tail = self.err.strip().splitlines()[-1:] or [""]
        return f"{reason}: {tail[0][:200]}" if tail[0] else reason


def run(cmd, timeout=None, env=None):
    """Runs cmd (a list) in a new process with stdin closed; returns a Result."""
    report_read, report_write = os.pipe()
    try:
        proc = subprocess.Popen([sys.executable, "-c", LAUNCHER, str(report_write)] + list(cmd),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True, env=env,
                                pass_fds=(report_write,), start_new_session=True)
    finally:
        os.close(report_write)
    out, err = [], []
    readers = [threading.Thread(target=lambda: out.append(proc.stdout.read())),
               threading.Thread(target=lambda: err.append(proc.stderr.read()))]
    for reader in readers:
        reader.start()
    timed_out = threading.Event()

    def kill():
        timed_out.set()
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # the launcher and the command
        except ProcessLookupError:
            pass

    timer = threading.Timer(timeout, kill) if timeout else None
    if timer:
        timer.start()
    proc.wait()
    if timer:
        timer.cancel()
    for reader in readers:
        reader.join()
    proc.stdout.close()
    proc.stderr.close()
    with os.fdopen(report_read, "rb") as f:
        report = f.read().split()
    if timed_out.is_set():
        return Result(None, "".join(out), "".join(err), 0)
    if len(report) != 2:  # the launcher itself failed
        return Result(proc.returncode or 1, "".join(out), "".join(err), 0)
    return Result(int(report[0]), "".join(out), "".join(err), int(report[1]))
