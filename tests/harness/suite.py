"""The command line every process-level test suite shares: the binaries it runs, then unittest's
own flags."""
import argparse
import os
import sys
import unittest


def main(binaries, names):
    """Fills `binaries` with the absolute paths given as --NAME for each of `names`, then runs the
    suite."""
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument(f"--{name}", required=True)
    args, rest = parser.parse_known_args()
    binaries.update({name: os.path.abspath(getattr(args, name)) for name in names})
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
