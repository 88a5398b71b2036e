#!/usr/bin/env python3
"""Applying and undoing many small files, against the bare durable-write recipe.

Captures a directory of small text files (2,000 of 4 KiB unless told) through corvane-headless,
lets the stand-in agent (corvane-agent, scenario mode) rewrite them all, then times
apply_agent_changes and undo_last in turn. The driver is the product build's; the runtime, whose
scenario mode only test builds have, is the test build's, placed beside a copy of the driver (the
driver runs the corvane-agent beside its own executable). The reference writes the same files the way every
user file is written (temporary file, fsync, rename, fsync of the directory) with nothing else:
no hashing, no journal. Prints medians and the ratios to the reference. Not part of the tests.

usage: bench/apply_undo.py [--build build] [--runtime-build build-test] [--runs 3] [--files 2000] [--dir /path]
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

SIZE = 4096
RUN_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"


class Driver:
    def __init__(self, headless, home, resources, credentials):
        self.proc = subprocess.Popen(
            [headless, "--home", home, "--free-bytes", "4294967296", "--resource-dir", resources,
             "--credentials", "dir:" + credentials],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.next_id = 1
        self.events = []

    def send(self, message):
        message["id"] = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            value = json.loads(line)
            if "event" in value:
                self.events.append(value)
            elif value.get("id") == message["id"]:
                if not value["ok"]:
                    raise SystemExit("%s failed: %s" % (message.get("cmd") or message.get("harness"), value["error"]))
                return value["value"]
        raise SystemExit("corvane-headless ended")

    def call(self, cmd, **args):
        return self.send({"cmd": cmd, "args": args})

    def wait_event(self, predicate):
        while True:
            for i, event in enumerate(self.events):
                if predicate(event):
                    del self.events[:i + 1]
                    return event
            self.events.clear()
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("corvane-headless ended")
            value = json.loads(line)
            if "event" in value:
                self.events.append(value)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def reference(root, contents):
    start = time.monotonic()
    for name, data in contents.items():
        target = os.path.join(root, name)
        fd, tmp = tempfile.mkstemp(prefix=".ref-", suffix=".tmp", dir=root)
        try:
            os.write(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, target)
        dfd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runtime-build", default="build-test")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    runtime = os.path.abspath(os.path.join(args.runtime_build, "corvane-agent"))
    if not os.path.exists(runtime):
        raise SystemExit("%s is missing (scripts/build --test makes it)" % runtime)
    base = tempfile.mkdtemp(prefix="corvane-bench-", dir=args.dir)
    try:
        bin_dir = os.path.join(base, "bin")
        os.makedirs(bin_dir)
        headless = os.path.join(bin_dir, "corvane-headless")
        shutil.copy2(os.path.join(args.build, "corvane-headless"), headless)
        os.symlink(runtime, os.path.join(bin_dir, "corvane-agent"))
        source = os.path.join(base, "source")
        resources = os.path.join(base, "resources")
        credentials = os.path.join(base, "credentials")
        os.makedirs(source)
        os.makedirs(os.path.join(resources, "agent-runtime"))
        originals, edited = {}, {}
        steps = ['{"step":"read"}']
        for i in range(args.files):
            name = "note%05d.txt" % i
            originals[name] = (("line %d of %s\n" % (i, name)) * SIZE)[:SIZE].encode()
            edited[name] = originals[name].upper()
            with open(os.path.join(source, name), "wb") as f:
                f.write(originals[name])
            steps.append(json.dumps({"step": "write", "path": name, "text": edited[name].decode()}))
        steps.append('{"step":"emit","event":{"type":"completed"}}')
        with open(os.path.join(resources, "agent-runtime", "index.js"), "w") as f:
            f.write("#corvane-agent-scenario\n" + "\n".join(steps) + "\n")

        d = Driver(headless, os.path.join(base, "home"), resources, credentials)
        d.call("capture_paths", paths=[source])
        d.wait_event(lambda e: e["event"] == "corvane://captured")
        d.call("save_ai_models", input={"models": [
            {"id": "agent", "name": "Agent", "capability": "agent", "kind": "custom-openai",
             "baseUrl": "http://127.0.0.1:1/v1", "model": "m", "apiKey": "sk"}]})
        d.call("start_agent", prompt="upper-case", runId=RUN_ID)
        d.wait_event(lambda e: e["event"] == "corvane://agent-event" and e["payload"].get("type") == "completed")

        applies, undos, refs = [], [], []
        scratch = os.path.join(base, "scratch")
        os.makedirs(scratch)
        for _ in range(args.runs):
            start = time.monotonic()
            result = d.call("apply_agent_changes")
            applies.append(time.monotonic() - start)
            if len(result["appliedPaths"]) != args.files:
                raise SystemExit("unexpected apply result: %s" % result)
            start = time.monotonic()
            d.call("undo_last", id=result["undoGroupId"])
            undos.append(time.monotonic() - start)
            for name, data in originals.items():
                with open(os.path.join(source, name), "rb") as f:
                    if f.read() != data:
                        raise SystemExit("%s was not restored" % name)
            refs.append(reference(scratch, edited))
        d.close()

        ref = statistics.median(refs)
        apply_t = statistics.median(applies)
        undo_t = statistics.median(undos)
        print("%d files of %d bytes, median of %d runs" % (args.files, SIZE, args.runs))
        print("reference (tmp + fsync + rename + dir fsync) %.4fs" % ref)
        print("apply_agent_changes %.4fs ratio %.2f" % (apply_t, apply_t / ref))
        print("undo_last           %.4fs ratio %.2f" % (undo_t, undo_t / ref))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
