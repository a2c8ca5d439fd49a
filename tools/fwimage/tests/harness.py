"""What the tests share to run fwimage in their own process and to keep
their inputs in files."""
import contextlib
import io
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

from fwimage import cli  # noqa: E402


def read(path):
    with open(path, 'rb') as handle:
        return handle.read()


def put(folder, name, data):
    """Writes data to folder/name and returns the path."""
    path = os.path.join(folder, name)
    with open(path, 'wb') as out:
        out.write(data)
    return path


def run_cli(*argv):
    """fwimage's status, standard output and standard error. Any exception
    but a usage exit is a fault of the tool and fails the test."""
    out, errors = io.StringIO(), io.StringIO()
    with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(out):
        try:
            status = cli.main([str(a) for a in argv])
        except SystemExit as usage:
            status = usage.code
    return status, out.getvalue(), errors.getvalue()
