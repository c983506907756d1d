"""Runs a call in a forked child with CPU-time, wall-time and memory caps, and says how it ended.

The fuzz harnesses read crafted files with it: whatever a reader does to its process (a
segfault, an endless loop, an allocation that eats the machine) stays in the child and comes
back as one ``Outcome``. The child is a fork of the caller, so modules the caller imported
before are ready in it at no cost.

- ``run(fn, *args, seconds=..., memory=...)`` runs one call and waits for it;
- ``run_all(calls, workers=...)`` runs many, up to ``workers`` children at a time, and
  yields their outcomes in order.

The call's return value comes back through a pipe (it must pickle, and its pickle must stay
under 64 KiB); a ``MemoryError`` in the child is the outcome "memory", any other exception
"error" with the last line of its traceback.
"""
import os
import pickle
import resource
import signal
import time
import traceback
from typing import Any, NamedTuple

# How a call ended.
RETURNED = "returned"
ERROR = "error"
MEMORY = "memory"
CRASH = "crash"
HANG = "hang"

_MAX_RESULT = 64 << 10
_HANG_SIGNALS = (signal.SIGALRM, signal.SIGXCPU, signal.SIGKILL)


def _wall_seconds(seconds):
    # the CPU cap is what bounds a busy call; the wall cap only catches a call that waits, and
    # is generous, so that a child given little of a loaded machine is not taken for a hang
    return 4 * int(seconds) + 10


class Outcome(NamedTuple):
    """``status`` is one of RETURNED, ERROR, MEMORY, CRASH, HANG; ``value`` is what the call
    returned (RETURNED); ``detail`` names the signal, the exception line or the cap passed."""

    status: str
    value: Any = None
    detail: str = ""

    def __str__(self):
        return self.status + (" (%s)" % self.detail if self.detail else "")


def _data_size():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmData:"):
                return int(line.split()[1]) * 1024
    return 0


def _child(fn, args, seconds, memory, write_fd):
    status, value, detail = ERROR, None, "no result"
    try:
        import faulthandler

        faulthandler.disable()  # a crash is the parent's finding, not a dump on its terminal
        limit = _data_size() + int(memory)
        resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))
        cpu = int(seconds) + 1
        resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu + 1))
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(_wall_seconds(seconds))
        try:
            status, value, detail = RETURNED, fn(*args), ""
        except MemoryError:
            status, value, detail = MEMORY, None, "MemoryError"
        except BaseException:  # noqa: BLE001 - reported to the parent, which judges it
            lines = traceback.format_exc().strip().splitlines()
            status, value, detail = ERROR, None, lines[-1][:2000] if lines else "?"
        try:
            data = pickle.dumps((status, value, detail))
        except Exception as exc:  # noqa: BLE001
            data = pickle.dumps((ERROR, None, "result does not pickle: %r" % (exc,)))
        if len(data) > _MAX_RESULT:
            data = pickle.dumps((ERROR, None, "result larger than %d bytes" % _MAX_RESULT))
        os.write(write_fd, data)
    finally:
        os._exit(0)


class _Running:
    def __init__(self, fn, args, seconds, memory):
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_fd)
            _child(fn, args, seconds, memory, write_fd)
        os.close(write_fd)
        self.pid, self.read_fd = pid, read_fd
        self.deadline = time.monotonic() + _wall_seconds(seconds) + 3
        self.chunks = []
        os.set_blocking(read_fd, False)

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.read_fd, 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            self.chunks.append(chunk)

    def poll(self):
        """The outcome once the child has ended, else None (kills it past its wall time)."""
        self._drain()  # a result larger than the pipe would otherwise block the child
        done, status = os.waitpid(self.pid, os.WNOHANG)
        if not done:
            if time.monotonic() <= self.deadline:
                return None
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            os.close(self.read_fd)
            return Outcome(HANG, None, "killed after its wall time")
        self._drain()
        os.close(self.read_fd)
        if os.WIFSIGNALED(status):
            sig = signal.Signals(os.WTERMSIG(status))
            return Outcome(HANG if sig in _HANG_SIGNALS else CRASH, None, sig.name)
        data = b"".join(self.chunks)
        if not data:
            return Outcome(CRASH, None, "exit status %d without a result" % os.WEXITSTATUS(status))
        return Outcome(*pickle.loads(data))

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.read_fd)


def run(fn, *args, seconds=5.0, memory=512 << 20):
    """Runs ``fn(*args)`` in a forked child: at most ``seconds`` of CPU time (and four times as
    much wall time, plus ten seconds) and ``memory`` bytes of data beyond what the caller holds.
    Returns an Outcome."""
    return next(run_all([(fn, args)], workers=1, seconds=seconds, memory=memory))


def run_all(calls, workers=1, seconds=5.0, memory=512 << 20):
    """Runs each ``(fn, args)`` of ``calls`` as ``run`` does, up to ``workers`` at a time; yields
    the Outcomes in the order of ``calls``."""
    workers = max(1, int(workers))
    calls = iter(calls)
    running = {}  # index -> _Running
    finished = {}
    next_index = 0  # of the next call to start
    next_out = 0  # of the next outcome to yield
    exhausted = False
    try:
        while True:
            while not exhausted and len(running) < workers:
                call = next(calls, None)
                if call is None:
                    exhausted = True
                    break
                fn, args = call
                running[next_index] = _Running(fn, tuple(args), seconds, memory)
                next_index += 1
            for index, child in list(running.items()):
                outcome = child.poll()
                if outcome is not None:
                    finished[index] = outcome
                    del running[index]
            while next_out in finished:
                yield finished.pop(next_out)
                next_out += 1
            if exhausted and not running and not finished:
                return
            if running:
                time.sleep(0.002)
    finally:
        for child in running.values():
            child.kill()
