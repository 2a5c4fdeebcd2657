"""What the browser tests need of the programs they start."""
import socket
import subprocess

SKIP = 77  # ctest's code for a skipped test: Chromium cannot start


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, timeout=10):
    """Ends proc as an operator would: SIGTERM, then SIGKILL after timeout s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
