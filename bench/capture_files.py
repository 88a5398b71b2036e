#!/usr/bin/env python3
"""File capture against `cp -r` plus `openssl dgst -sha256` of the same fixture.

Builds fixtures (10,000 files of 4 KiB; one 1 GiB file when free space allows; a deep tree),
then for one and four copy threads runs capture_paths through corvane-headless and reports the
median time beside the reference pair, as a ratio. Not part of the tests.

usage: bench/capture_files.py [--build build] [--runs 3] [--dir /path/with/space]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def sync():
    subprocess.run(["sync"], check=False)


def make_small(root):
    for i in range(10000):
        d = os.path.join(root, "d%02d" % (i % 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d" % i), "wb") as f:
            f.write(os.urandom(4096))


def make_large(root):
    os.makedirs(root, exist_ok=True)
    chunk = os.urandom(1 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for _ in range(1024):
            f.write(chunk)


def make_deep(root):
    d = root
    for i in range(120):
        d = os.path.join(d, "level%03d" % i)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f.txt"), "wb") as f:
            f.write(os.urandom(1024))


def reference(src, scratch):
    dst = os.path.join(scratch, "ref")
    shutil.rmtree(dst, ignore_errors=True)
    sync()
    start = time.monotonic()
    subprocess.run(["cp", "-r", src, dst], check=True)
    files = [os.path.join(p, n) for p, _, names in os.walk(src) for n in names]
    for i in range(0, len(files), 500):
        subprocess.run(["openssl", "dgst", "-sha256"] + files[i:i + 500], check=True, stdout=subprocess.DEVNULL)
    took = time.monotonic() - start
    shutil.rmtree(dst, ignore_errors=True)
    return took


def capture(headless, src, home, workers):
    shutil.rmtree(home, ignore_errors=True)
    sync()
    env = dict(os.environ, CORVANE_CAPTURE_WORKERS=str(workers))
    proc = subprocess.Popen([headless, "--home", home], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True)
    start = time.monotonic()
    proc.stdin.write(json.dumps({"id": 1, "cmd": "capture_paths", "args": {"paths": [src]}}) + "\n")
    proc.stdin.flush()
    outcome = None
    for line in proc.stdout:
        msg = json.loads(line)
        if msg.get("event") == "corvane://capture-progress" and msg["payload"]["phase"] in ("completed", "failed", "cancelled"):
            outcome = msg["payload"]
            break
    took = time.monotonic() - start
    proc.stdin.close()
    proc.wait(timeout=60)
    if not outcome or outcome["phase"] != "completed":
        raise SystemExit("capture failed: %s" % outcome)
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    headless = os.path.abspath(os.path.join(args.build, "corvane-headless"))
    base = tempfile.mkdtemp(prefix="corvane-bench-", dir=args.dir)
    try:
        fixtures = [("10,000 files of 4 KiB", os.path.join(base, "small"), make_small),
                    ("deep tree", os.path.join(base, "deep"), make_deep)]
        st = os.statvfs(base)
        if st.f_bavail * st.f_frsize > 6 * (1 << 30):
            fixtures.insert(1, ("one 1 GiB file", os.path.join(base, "large"), make_large))
        else:
            print("skipping the 1 GiB fixture: less than 6 GiB free in %s" % base)
        # The capture itself needs the free-space reserve in its home; give it the real figure.
        for name, path, make in fixtures:
            make(path)
            ref = statistics.median(reference(path, base) for _ in range(args.runs))
            line = "%-24s reference %.3fs" % (name, ref)
            for workers in (1, 4):
                t = statistics.median(capture(headless, path, os.path.join(base, "home"), workers)
                                      for _ in range(args.runs))
                line += " | %d worker%s %.3fs ratio %.2f" % (workers, "" if workers == 1 else "s", t, t / ref)
            print(line, flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
