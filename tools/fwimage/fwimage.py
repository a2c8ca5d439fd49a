#!/usr/bin/env python3
"""fwimage: maps PI firmware images, builds FFS files and inserts them into
a firmware volume. Run `fwimage.py --help`."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fwimage.cli import main  # noqa: E402

if __name__ == '__main__':
    sys.exit(main())
