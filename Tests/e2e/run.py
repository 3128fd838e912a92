"""Runs unittest tests by name for ctest: exit 0 when every test ran and passed, 1
when any failed, and 77, which ctest counts as skipped, when none failed but some
could not run here; their reasons are printed last."""
import sys
import unittest


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("SKIPPED %s: %s" % (test, reason))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
