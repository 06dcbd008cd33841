"""The command line every process-level test suite shares: the binaries it runs, then unittest's
own flags; and its exit status, which tells ctest a skipped suite from a passed one."""
import argparse
import os
import sys
import unittest

# The exit status of a suite that skipped a test and failed none: ctest reports it as skipped
# (SKIP_RETURN_CODE in the suites' CMake registration), never as passed. 77 is the convention
# that test drivers share.
SKIPPED = 77
# What the suite prints when it ran nothing, so that scripts/test can fail a run in which a suite
# it must run was skipped whole.
SKIPPED_WHOLE = "suite skipped whole"


def main(binaries, names):
    """Fills `binaries` with the absolute paths given as --NAME for each of `names`, then runs the
    suite and exits with its status."""
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument(f"--{name}", required=True)
    args, rest = parser.parse_known_args()
    binaries.update({name: os.path.abspath(getattr(args, name)) for name in names})
    program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    sys.exit(status(program.result))


def status(result):
    """0 when every test ran and passed, 1 on a failure, SKIPPED when a test or a class was
    skipped (a skip is no pass), saying which and whether anything ran at all."""
    if not result.wasSuccessful():
        return 1
    if not result.skipped:
        return 0
    ran = result.testsRun - len([test for test, _ in result.skipped if _is_test(test)])
    for test, reason in result.skipped:
        print(f"skipped: {test}: {reason}", file=sys.stderr)
    if ran == 0:
        print(f"{SKIPPED_WHOLE}: no test ran", file=sys.stderr)
    else:
        print(f"{len(result.skipped)} skipped, {ran} ran and passed", file=sys.stderr)
    return SKIPPED


def _is_test(test):
    """Whether a skipped item is a test that counted as run (not a class whose set-up skipped)."""
    return isinstance(test, unittest.TestCase)
