"""Shared fixtures of the module's tests.

Every test gets a fresh root: the workspace is initialised in its own tmp_path with
autocommit off and closed afterwards, so no test sees another's prefixes. Tests
that need a second process run `run_child` with a script on the same root.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import vorlen


@pytest.fixture
def root(tmp_path):
    """A workspace at a fresh root (autocommit off), closed after the test."""
    vorlen.close()
    vorlen._init(str(tmp_path), {"autocommit": False})
    try:
        yield tmp_path
    finally:
        vorlen.close()


@pytest.fixture
def bare(tmp_path, monkeypatch):
    """No workspace, the working directory a fresh directory; closed after the test."""
    vorlen.close()
    monkeypatch.chdir(tmp_path)
    try:
        yield tmp_path
    finally:
        vorlen.close()


def run_child(root, script, *args, timeout=120, import_vorlen=True):
    """Runs `script` in a child Python process on the same root.

    The script sees `sys`, `root` (a str), `args` (the strings given) and, unless
    import_vorlen is false, `vorlen` imported; it reports through stdout. Returns
    the completed process; a non-zero exit fails the calling test with the
    child's output.
    """
    prelude = "import sys\nroot = sys.argv[1]\nargs = sys.argv[2:]\n"
    if import_vorlen:
        prelude += "import vorlen\n"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(script), str(root), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return done


def start_child(root, script, *args):
    """Starts `script` like run_child but returns the running process (pipes on
    stdin and stdout) for a conversation line by line."""
    prelude = "import sys, vorlen\nroot = sys.argv[1]\nargs = sys.argv[2:]\n"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.Popen(
        [sys.executable, "-u", "-c", prelude + textwrap.dedent(script), str(root), *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
