"""The test harness the Python suites share (e2e, fault, soak, bench), imported as `harness.NAME`
with the repository's tests folder on PYTHONPATH (CONTRIBUTING.md)."""
