#!/usr/bin/python3
"""Memory of the real daemon per camera.

Runs the tavrik binary with 1, 2, 8 and 32 (or the given counts of) file
cameras: JPEG files a writer thread here rewrites a few times a second, each
version with a modification second of its own, as a camera program would.
After the cameras have run for a while it reads the daemon's resident set
(VmRSS) a few times and keeps the median, then stops it. The figure that
matters is what each further camera adds: (RSS(n) - RSS(1)) / (n - 1).

    /usr/bin/python3 bench/camera_memory.py --tavrik build/rel/tavrik
    /usr/bin/python3 bench/camera_memory.py --tavrik build/rel/tavrik \
        --option "despeckle EedDl" --option "smart_mask_speed 5"

--scene moving alternates two pictures with a box in different places, so
every camera is in an event and writes pictures (into a folder under /tmp
that is removed afterwards); still (the default) keeps every camera quiet.
Needs ffmpeg to make the pictures.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def make_pictures(folder, width, height, scene):
    """The JPEG versions the cameras show, as bytes."""
    size = f"{width}x{height}"
    out = []
    boxes = ["", ",drawbox=x=40:y=40:w=120:h=120:color=white:t=fill"]
    if scene == "moving":
        boxes.append(",drawbox=x=%d:y=%d:w=120:h=120:color=white:t=fill"
                     % (width - 200, height - 200))
    for i, box in enumerate(boxes if scene == "moving" else boxes[:1]):
        path = os.path.join(folder, f"pic{i}.jpg")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc2=size={size}:rate=1{box}", "-frames:v", "1",
                        "-q:v", "4", path], check=True)
        with open(path, "rb") as f:
            out.append(f.read())
    if scene == "moving":
        out = out[1:]  # the two boxes
    return out


class writer:
    """Rewrites every camera's file every period, with its own mtime counter."""

    def __init__(self, paths, pictures, period):
        self.paths = paths
        self.pictures = pictures
        self.period = period
        self.stop = threading.Event()
        self.mtime = 1000000000
        self.thread = threading.Thread(target=self.run, daemon=True)

    def write_all(self, k):
        self.mtime += 1
        data = self.pictures[k % len(self.pictures)]
        for p in self.paths:
            tmp = p + ".tmp"
            with open(tmp, "wb") as f:
                f.write(data)
            os.utime(tmp, (self.mtime, self.mtime))
            os.replace(tmp, p)

    def run(self):
        k = 1
        while not self.stop.wait(self.period):
            self.write_all(k)
            k += 1


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(tavrik, count, pictures, args):
    folder = tempfile.mkdtemp(prefix="tavrik-memory-")
    try:
        paths = []
        main = ["quiet on", f"framerate {args.framerate}"]
        for i in range(1, count + 1):
            cam = os.path.join(folder, f"cam{i}.jpg")
            paths.append(cam)
            conf = os.path.join(folder, f"cam{i}.conf")
            out = os.path.join(folder, f"out{i}")
            lines = [f"netcam_url file://{cam}", f"width {args.width}",
                     f"height {args.height}", f"target_dir {out}"] + args.option
            with open(conf, "w") as f:
                f.write("\n".join(lines) + "\n")
            main.append(f"thread {conf}")
        main_conf = os.path.join(folder, "tavrik.conf")
        with open(main_conf, "w") as f:
            f.write("\n".join(main) + "\n")

        w = writer(paths, pictures, args.period)
        w.write_all(0)
        w.thread.start()
        log = open(os.path.join(folder, "log"), "w")
        proc = subprocess.Popen([tavrik, "-n", "-c", main_conf], stdout=log, stderr=log)
        try:
            time.sleep(args.seconds)
            samples = []
            for _ in range(5):
                samples.append(rss_kib(proc.pid))
                time.sleep(0.5)
            if proc.poll() is not None:
                sys.exit(f"tavrik ended early; its log is in {folder}/log")
            return statistics.median(samples)
        finally:
            w.stop.set()
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            w.thread.join()
            log.close()
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tavrik", default="build/rel/tavrik", help="the daemon binary")
    ap.add_argument("--counts", default="1,2,8,32", help="camera counts to run")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--framerate", type=int, default=2,
                    help="framerate option (a file camera gives about 2 pictures a second)")
    ap.add_argument("--period", type=float, default=0.2, help="seconds between rewrites")
    ap.add_argument("--seconds", type=float, default=12, help="run time before measuring")
    ap.add_argument("--scene", choices=["still", "moving"], default="still")
    ap.add_argument("--option", action="append", default=[],
                    help='an extra camera option line, e.g. "despeckle EedDl"')
    ap.add_argument("--keep", action="store_true", help="keep the run folders")
    args = ap.parse_args()

    tavrik = os.path.abspath(args.tavrik)
    counts = [int(c) for c in args.counts.split(",")]
    scratch = tempfile.mkdtemp(prefix="tavrik-memory-pics-")
    try:
        pictures = make_pictures(scratch, args.width, args.height, args.scene)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    results = {}
    for n in counts:
        results[n] = measure(tavrik, n, pictures, args)
        print(f"{n:4d} cameras: RSS {results[n] / 1024:8.1f} MB", flush=True)
    base = min(counts)
    for n in counts:
        if n > base:
            per = (results[n] - results[base]) / (n - base) / 1024
            print(f"{n:4d} cameras: {per:6.2f} MB per camera beyond {base}")


if __name__ == "__main__":
    main()
