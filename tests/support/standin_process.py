"""A stand-in server as a child process: started, waited for until it listens, and stopped.

Every stand-in here (tarvo-storage, tarvo-proxy, the benchmark's sinks) binds a port of its own
choosing and prints "listening <address>" as the first line of its standard output once it
accepts connections. StandIn starts the command, reads that one line and keeps what the
caller's pattern takes from it; a stand-in whose first line is anything else (it failed to bind,
load its certificate or parse its options) is stopped, and the error names it with that line and,
when its standard error was kept, everything it wrote there.

The benchmark driver (bench/) and the Wine tests (tests/windows/) use it; each puts this folder
on sys.path from its own location, so they work however they are started.
"""
import re
import subprocess

STOP_SECONDS = 10  # how long a stand-in may take to end after SIGTERM


class StandIn:
    """One stand-in process; address is group 1 of the pattern on its first line."""

    def __init__(self, name, command, pattern=r"listening (\S+)", stderr=subprocess.PIPE, kill_if_slow=True):
        """name: the program as the error names it.
        pattern: searched for in the first line (anchor it with ^ and $ to take that line only).
        stderr: subprocess.PIPE keeps the stand-in's standard error for the error, subprocess.STDOUT
            reads it as part of the first line, None leaves it on the caller's.
        kill_if_slow: stop() kills a stand-in that has not ended STOP_SECONDS after SIGTERM; when
            False, stop() raises subprocess.TimeoutExpired instead (ending on SIGTERM is required)."""
        self.name = name
        self.kill_if_slow = kill_if_slow
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True)
        line = self.process.stdout.readline()
        match = re.search(pattern, line)
        if not match:
            self.stop()
            detail = f" {self.process.stderr.read()}" if stderr == subprocess.PIPE else ""
            raise RuntimeError(f"{name} did not start: {line!r}{detail}")
        self.address = match.group(1)

    def stop(self):
        """Ends the stand-in with SIGTERM, which each one answers by stopping in order."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                if not self.kill_if_slow:
                    raise
                self.process.kill()
                self.process.wait()

    def kill(self):
        """Ends the stand-in with SIGKILL, for one that needs no orderly end."""
        self.process.kill()
        self.process.wait()
