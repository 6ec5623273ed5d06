#!/usr/bin/env python3
"""Breaks specified behaviour on purpose, one row at a time, and reports whether the tests notice.

The rows live in tests/breaks/*.json. Each row names a source file, a text found there exactly
once, its replacement (the smallest change that breaks one behaviour and still compiles) and the
GoogleTest executables that should notice. The runner works on scratch clones of HEAD, never on
the work tree, and reads the tables from HEAD too: it builds the named executables and runs them
once unchanged (they must pass), then for each row applies the break, rebuilds only those
executables, runs each whole with a time-out and restores the file. A row is

  KILLED          a test failed or crashed
  TIMED OUT       no test failed, but a test executable ran past its time-out; such a row runs
                  once more on its own, with nothing beside it, before it counts
  SURVIVED        every test still passed
  NOT APPLICABLE  the text is not found exactly once, or the break does not compile

Rows marked "unobservable" (with the reason) are listed, not run.

Usage: scripts/breaks.py [--only ID...] [--file PATH...] [--jobs N] [--check] [--list]
  --only   ids or shell patterns ("stats.*")       --file  rows whose source file is PATH
  --jobs   rows measured at once, each in a clone  --check only check that every row's text is
  --list   print the selected rows                          found exactly once in the work tree
--check and --list read the tables of the work tree (the ones being edited); a measuring run
reads those of the commit it measures.
The scratch clones and their builds stay in $TESSARY_BREAKS_DIR (default
~/.cache/tessary-breaks/<name of the checkout>), so later runs rebuild only what changed; ccache is
used when installed. TESSARY_BREAKS_BUILD_JOBS caps each clone's compile jobs (default: the cores
shared among the clones). Exit status 0 when it could measure, 1 when it could not (a table error, a
failing build or a failing test before any break), 130 on Ctrl-C.
"""

import argparse
import fnmatch
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABLE_DIR = ROOT / "tests" / "breaks"
ROW_FIELDS = {"id", "notice", "file", "find", "replace", "tests"}
OPTIONAL_FIELDS = {"unobservable"}
# Compile speed matters more than code speed here; assertions stay on.
CMAKE_ARGS = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
              "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g0", "-DTESSARY_WERROR=ON",
              "-DTESSARY_TEST_SHARDS=0"]
MIN_TIMEOUT = 60

print_lock = threading.Lock()
# Process groups still running, so that Ctrl-C can end them before the rows' files are restored.
running = set()
running_lock = threading.Lock()


def say(*parts):
    with print_lock:
        print(*parts, flush=True)


class TableError(Exception):
    pass


def work_tree_tables():
    return [(str(path.relative_to(ROOT)), path.read_text(encoding="utf-8"))
            for path in sorted(TABLE_DIR.glob("*.json"))]


def committed_tables(commit):
    """The tables as the measured commit holds them, whatever the work tree holds now."""
    listing = subprocess.run(["git", "-C", str(ROOT), "ls-tree", "--name-only", commit,
                              str(TABLE_DIR.relative_to(ROOT)) + "/"],
                             check=True, capture_output=True, text=True).stdout.split()
    return [(name, subprocess.run(["git", "-C", str(ROOT), "show", f"{commit}:{name}"], check=True,
                                  capture_output=True, text=True).stdout)
            for name in sorted(listing) if name.endswith(".json")]


def load_rows(tables):
    rows = []
    seen = set()
    if not tables:
        raise TableError(f"no tables in {TABLE_DIR.relative_to(ROOT)}")
    for name, text in tables:
        try:
            data = json.loads(text)
        except json.JSONDecodeError as error:
            raise TableError(f"{name}: {error}") from None
        for index, row in enumerate(data.get("rows", [])):
            where = f"{name} row {index + 1}"
            missing = ROW_FIELDS - row.keys()
            unknown = row.keys() - ROW_FIELDS - OPTIONAL_FIELDS
            if missing or unknown:
                raise TableError(f"{where}: missing {sorted(missing)}, unknown {sorted(unknown)}")
            if row["id"] in seen:
                raise TableError(f"{where}: id {row['id']} appears twice")
            if not row["tests"] or row["find"] == row["replace"]:
                raise TableError(f"{where} ({row['id']}): no tests, or a replacement that changes nothing")
            seen.add(row["id"])
            rows.append(row)
    return rows


def select(rows, only, files):
    chosen = rows
    if only:
        chosen = [r for r in chosen if any(fnmatch.fnmatchcase(r["id"], p) for p in only)]
    if files:
        wanted = {os.path.normpath(os.path.relpath(Path(f).resolve(), ROOT)) for f in files}
        chosen = [r for r in chosen if os.path.normpath(r["file"]) in wanted]
    return chosen


def occurrences(root, row):
    path = root / row["file"]
    if not path.is_file():
        return -1
    return path.read_text(encoding="utf-8").count(row["find"])


def run(command, cwd, log=None, timeout=None, env=None):
    """Runs a command in a process group of its own, so that a time-out or Ctrl-C ends whatever
    it started too (tests start the application and the push-service double)."""
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True, env=env)
    with running_lock:
        running.add(process.pid)
    try:
        output, _ = process.communicate(timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        timed_out = True
    except BaseException:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise
    finally:
        with running_lock:
            running.discard(process.pid)
    text = output.decode("utf-8", "replace")
    if log is not None:
        log.write_text(text, encoding="utf-8")
    return process.returncode, timed_out, text


class Slot:
    """One scratch clone of HEAD with a build tree of its own."""

    def __init__(self, base, number, commit, build_jobs):
        self.dir = base / f"slot{number}"
        self.src = self.dir / "src"
        self.build = self.dir / "build"
        self.logs = self.dir / "logs"
        self.commit = commit
        self.build_jobs = build_jobs
        self.env = dict(os.environ, CCACHE_BASEDIR=str(self.src), CCACHE_NOHASHDIR="1")
        self.executables = {}

    def prepare(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        self.logs.mkdir(exist_ok=True)
        if not (self.src / ".git").exists():
            subprocess.run(["git", "clone", "--quiet", "--no-checkout", str(ROOT), str(self.src)],
                           check=True)
        subprocess.run(["git", "-C", str(self.src), "fetch", "--quiet", str(ROOT), self.commit],
                       check=True)
        # Only files that differ are rewritten, so the build tree stays mostly up to date.
        subprocess.run(["git", "-C", str(self.src), "checkout", "--quiet", "--force", "--detach",
                        self.commit], check=True)
        subprocess.run(["git", "-C", str(self.src), "clean", "--quiet", "-fdx"], check=True)
        args = ["cmake", "-S", str(self.src), "-B", str(self.build)] + CMAKE_ARGS
        if shutil.which("ccache"):
            args.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
        code, _, text = run(args, self.src, env=self.env)
        if code != 0:
            raise RuntimeError(f"configuring {self.build} failed:\n{text[-4000:]}")

    def compile(self, targets, log):
        command = ["cmake", "--build", str(self.build), "-j", str(self.build_jobs), "--target",
                   *sorted(targets)]
        code, _, text = run(command, self.src, log=log, env=self.env)
        return code == 0, text

    def executable(self, name):
        if name not in self.executables:
            found = [p for p in self.build.rglob(name) if p.is_file() and os.access(p, os.X_OK)]
            if len(found) != 1:
                raise RuntimeError(f"test executable {name}: found {len(found)} in {self.build}")
            self.executables[name] = found[0]
        return self.executables[name]

    def run_tests(self, name, timeout, log):
        exe = self.executable(name)
        started = time.monotonic()
        code, timed_out, text = run([str(exe), "--gtest_brief=1"], exe.parent, log=log,
                                    timeout=timeout, env=self.env)
        # A parameterised case's line goes on with ", where GetParam() = ...".
        failed = [case.rstrip(",") for case in
                  re.findall(r"^\[  FAILED  \] (\S+)", text, re.MULTILINE)]
        return code, timed_out, sorted(set(f for f in failed if "." in f)), time.monotonic() - started


def measure_row(slot, row, timeouts):
    path = slot.src / row["file"]
    if not path.is_file():
        return "NOT APPLICABLE", f"{row['file']} does not exist"
    original = path.read_bytes()
    text = original.decode("utf-8")
    count = text.count(row["find"])
    if count != 1:
        return "NOT APPLICABLE", f"the text is found {count} times in {row['file']}"
    log_stem = slot.logs / re.sub(r"[^A-Za-z0-9_.-]", "_", row["id"])
    try:
        path.write_bytes(text.replace(row["find"], row["replace"]).encode("utf-8"))
        built, output = slot.compile(row["tests"], Path(f"{log_stem}.build.log"))
        if not built:
            errors = [l for l in output.splitlines() if "error" in l][:2]
            return "NOT APPLICABLE", "the break does not compile: " + " | ".join(errors)
        caught = []
        hung = []
        for name in row["tests"]:
            code, timed_out, failed, _ = slot.run_tests(name, timeouts[name],
                                                         Path(f"{log_stem}.{name}.log"))
            if timed_out and not failed:
                hung.append(f"{name}: timed out after {timeouts[name]} s")
            elif timed_out:
                caught.append(f"{name}: " + ", ".join(failed) + ", then timed out")
            elif code != 0:
                caught.append(f"{name}: " + (", ".join(failed) if failed else f"exit {code}"))
        if caught:
            return "KILLED", "; ".join(caught + hung)
        if hung:
            return "TIMED OUT", "; ".join(hung)
        return "SURVIVED", "every test passed"
    finally:
        # The restored file is newer than the broken object, so the next build compiles it again
        # (from ccache when installed).
        path.write_bytes(original)


def check_table(rows):
    bad = 0
    for row in rows:
        count = occurrences(ROOT, row)
        if count != 1:
            bad += 1
            where = "file missing" if count < 0 else f"text found {count} times"
            say(f"BAD  {row['id']}: {row['file']}: {where}")
    say(f"{len(rows) - bad} rows apply, {bad} do not")
    return 0 if bad == 0 else 1


def interrupt(signum, frame):
    raise KeyboardInterrupt


def main():
    # Ctrl-C and SIGTERM both end the run cleanly, also when the shell started it with SIGINT
    # ignored (a background job).
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", nargs="+", default=[], metavar="ID")
    parser.add_argument("--file", nargs="+", default=[], metavar="PATH")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--list", action="store_true")
    options = parser.parse_args()

    measuring = not (options.list or options.check)
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], check=True,
                            capture_output=True, text=True).stdout.strip()
    try:
        tables = committed_tables(commit) if measuring else work_tree_tables()
        rows = select(load_rows(tables), options.only, options.file)
    except TableError as error:
        say(f"breaks: {error}")
        return 1
    if not rows:
        say("breaks: no rows selected")
        return 1
    if options.list:
        for row in rows:
            mark = "  (unobservable)" if "unobservable" in row else ""
            say(f"{row['id']:50} {row['file']}{mark}\n    {row['notice']}")
        return 0
    if options.check:
        return check_table(rows)

    marked = [r for r in rows if "unobservable" in r]
    rows = [r for r in rows if "unobservable" not in r]
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    if dirty:
        say("breaks: note: uncommitted changes are not measured (the runner works on HEAD and"
            " reads the tables from it)")
    default_base = Path.home() / ".cache" / "tessary-breaks" / (
        ROOT.name + "-" + hashlib.sha1(str(ROOT).encode()).hexdigest()[:8])
    base = Path(os.environ.get("TESSARY_BREAKS_DIR", default_base))
    jobs = max(1, min(options.jobs, len(rows))) if rows else 1
    build_jobs = int(os.environ.get("TESSARY_BREAKS_BUILD_JOBS", 0)) or max(
        2, ((os.cpu_count() or 2) + jobs - 1) // jobs)
    slots = [Slot(base, n + 1, commit, build_jobs) for n in range(jobs)]
    tests = sorted({name for r in rows for name in r["tests"]})
    started = time.monotonic()
    say(f"breaks: {len(rows)} rows on {commit[:12]} with {jobs} clone(s) in {base}")

    timeouts = {}
    threads = []
    interrupted = threading.Event()
    try:
        for slot in slots:
            slot.prepare()
            built, output = slot.compile(tests, slot.logs / "baseline.build.log")
            if not built:
                say(f"breaks: the unchanged build fails ({slot.logs / 'baseline.build.log'}):")
                say("\n".join(output.splitlines()[-30:]))
                return 1
        for name in tests:
            code, timed_out, failed, took = slots[0].run_tests(
                name, 1800, slots[0].logs / f"baseline.{name}.log")
            if code != 0 or timed_out:
                say(f"breaks: {name} fails before any break ({', '.join(failed) or 'exit ' + str(code)});"
                    f" see {slots[0].logs / f'baseline.{name}.log'}")
                return 1
            timeouts[name] = max(MIN_TIMEOUT, int(took * 4))
            say(f"breaks: {name} passes unchanged in {took:.0f} s")

        work = queue.Queue()
        for row in rows:
            work.put(row)
        results = {}

        def worker(slot, note=""):
            while not interrupted.is_set():
                try:
                    row = work.get_nowait()
                except queue.Empty:
                    return
                try:
                    verdict, detail = measure_row(slot, row, timeouts)
                except Exception as error:  # a row that cannot be measured does not stop the rest
                    verdict, detail = "NOT APPLICABLE", f"could not measure: {error}"
                if interrupted.is_set():
                    return
                results[row["id"]] = (verdict, detail)
                say(f"{verdict:15} {row['id']}  ({detail}{note})")

        threads = [threading.Thread(target=worker, args=(slot,), daemon=True) for slot in slots]
        for thread in threads:
            thread.start()
        while any(t.is_alive() for t in threads):
            for thread in threads:
                thread.join(timeout=0.5)

        # Rows beside each other load the machine, and a slow test may run past its time-out only
        # because of that: a row that only timed out runs again, alone, before it counts.
        hung = [row for row in rows if results.get(row["id"], ("",))[0] == "TIMED OUT"]
        if hung and len(slots) > 1:
            say(f"breaks: {len(hung)} row(s) only timed out; running each again on its own")
            work = queue.Queue()
            for row in hung:
                work.put(row)
            threads = [threading.Thread(target=worker, args=(slots[0], ", run alone"),
                                        daemon=True)]
            threads[0].start()
            while threads[0].is_alive():
                threads[0].join(timeout=0.5)
    except KeyboardInterrupt:
        interrupted.set()
        with running_lock:
            for pid in running:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        # Each row restores its file as its killed build or test returns.
        for thread in threads:
            thread.join()
        say("breaks: interrupted")
        return 130

    for row in marked:
        say(f"{'UNOBSERVABLE':15} {row['id']}  ({row['unobservable']})")
    counts = {v: sum(1 for r in results.values() if r[0] == v)
              for v in ("KILLED", "TIMED OUT", "SURVIVED", "NOT APPLICABLE")}
    for verdict in ("TIMED OUT", "SURVIVED", "NOT APPLICABLE"):
        ids = [i for i, r in results.items() if r[0] == verdict]
        if ids:
            say(f"{verdict.lower()}: " + " ".join(sorted(ids)))
    minutes = (time.monotonic() - started) / 60
    tail = f" ({len(marked)} marked unobservable, not run)" if marked else ""
    say(f"{counts['KILLED']} killed, {counts['TIMED OUT']} killed only by a time-out, "
        f"{counts['SURVIVED']} survived, {counts['NOT APPLICABLE']} not applicable{tail} "
        f"in {minutes:.1f} min")
    return 0


if __name__ == "__main__":
    sys.exit(main())
