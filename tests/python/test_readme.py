"""The README's usage sections run as written: every Python block there is a
whole program, run in a fresh working directory with the module under test, so
the README cannot drift from the module."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
SECTIONS = ("Use it in your own program", "Using vorlen")


def usage_blocks():
    """(heading, language, code) of every fenced block in the usage sections."""
    text = (TOP / "README.md").read_text()
    blocks = []
    section = heading = None
    lines = iter(text.splitlines())
    for line in lines:
        if line.startswith("## "):
            section = heading = line[3:].strip()
        elif line.startswith("### "):
            heading = line[4:].strip()
        elif line.startswith("```") and section in SECTIONS:
            language = line[3:].strip()
            code = []
            for inner in lines:
                if inner.startswith("```"):
                    break
                code.append(inner)
            blocks.append((heading, language, "\n".join(code) + "\n"))
    return blocks


BLOCKS = usage_blocks()
PYTHON_BLOCKS = [(heading, code) for heading, language, code in BLOCKS if language == "python"]


def run_program(code, cwd, python=sys.executable):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([python, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, f"README example failed ({done.returncode}):\n{code}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_the_usage_sections_hold_examples():
    headings = {heading for heading, _ in PYTHON_BLOCKS}
    assert {"Use it in your own program", "Ordered indexes", "Lists"} <= headings, headings


@pytest.mark.parametrize("code", [code for _, code in PYTHON_BLOCKS],
                         ids=[re.sub(r"\W+", "-", heading).strip("-") for heading, _ in PYTHON_BLOCKS])
def test_example_runs_as_written(code, tmp_path):
    run_program(code, tmp_path)


def test_the_first_program_keeps_its_notes(tmp_path):
    (code,) = [code for heading, code in PYTHON_BLOCKS if heading == "Use it in your own program"]
    assert run_program(code, tmp_path).strip() == "['buy milk']"
    assert run_program(code, tmp_path).strip() == "['buy milk', 'buy milk']"


@pytest.mark.skipif(os.environ.get("VORLEN_TEST_INSTALL") != "1",
                    reason="builds the module into a new virtual environment (minutes, network): VORLEN_TEST_INSTALL=1")
def test_install_into_a_virtual_environment_as_written(tmp_path):
    """The install commands, run from the checkout with a home of their own, give
    an environment whose Python runs the first program."""
    (install,) = [code for heading, language, code in BLOCKS if language == "sh"]
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home))
    env.pop("PYTHONPATH", None)
    done = subprocess.run(["sh", "-e", "-c", install], cwd=TOP, env=env, capture_output=True, text=True,
                          timeout=3600)
    assert done.returncode == 0, f"install failed:\n{done.stdout}\n{done.stderr}"
    (code,) = [code for heading, code in PYTHON_BLOCKS if heading == "Use it in your own program"]
    work = tmp_path / "work"
    work.mkdir()
    program = subprocess.run([str(home / "vorlen-env/bin/python"), "-c", code], cwd=work, env=env,
                             capture_output=True, text=True, timeout=300)
    assert program.returncode == 0, program.stderr
    assert program.stdout.strip() == "['buy milk']"


def test_the_tour_runs(tmp_path):
    """examples/tour.py, which dev/example.sh shows a newcomer, runs to its end."""
    out = run_program((TOP / "examples/tour.py").read_text(), tmp_path)
    assert "the reader's wait returned True" in out
    assert "Cannot modify read-only prefix: books" in out
