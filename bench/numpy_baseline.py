#!/usr/bin/python3
"""The same job as the PCA library, written the way a user would with Pillow and numpy.

    numpy_baseline.py FOLDER COMPONENTS START END [--16bit]

Lists FOLDER's *.bmp files in the library's order, takes the frames START .. END - 1,
removes each pixel's mean over them, decomposes the frame-by-frame covariance D.T @ D,
projects onto the leading eigenvectors, stretches each component from its minimum to its
maximum onto 0..255, colours it through the last file's palette and saves COMPONENT_PCA.bmp
(24-bit) into FOLDER. Prints the wall time of the job (interpreter start-up and imports
not included) and the peak resident memory.

With --16bit the frames are FOLDER's 16-bit grey *.png and *.tif files instead, read at
full depth as uint16; the computation is the same, and the components are written through
a grey ramp (the frames have no palette), as pcaframes does for such frames.
"""
import os
import resource
import sys
import time

import numpy as np
from PIL import Image


def listing_key(name):
    # ASCII letters fold to lower case; equal folded names fall back to the raw bytes.
    raw = name.encode("utf-8", "surrogateescape")
    return (raw.lower(), raw)


def read_16bit(path):
    # Pillow opens 16-bit grey TIFF as I;16 (I;16B when big-endian) and, up to version 10,
    # 16-bit grey PNG as I (32-bit); either way the samples are the file's 0..65535.
    with Image.open(path) as im:
        if im.mode.startswith("I;16"):
            return np.asarray(im).astype(np.uint16, copy=False)
        if im.mode == "I":
            a = np.asarray(im)
            if a.size and (a.min() < 0 or a.max() > 65535):
                sys.exit(f"{path}: samples outside 0..65535")
            return a.astype(np.uint16)
        sys.exit(f"{path}: not a 16-bit grey frame (Pillow mode {im.mode})")


def main():
    sixteen = "--16bit" in sys.argv[5:]
    folder, m, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    t0 = time.perf_counter()

    suffixes = (".png", ".tif", ".tiff") if sixteen else (".bmp",)
    names = sorted((f for f in os.listdir(folder) if f.lower().endswith(suffixes)),
                   key=listing_key)
    start = min(max(start, 0), len(names))
    selected = names[start:max(start, min(end, len(names)))]

    if sixteen:
        frames = [read_16bit(os.path.join(folder, f)) for f in selected]
        palette = list(np.repeat(np.arange(256, dtype=np.uint8), 3))
    else:
        # The intensity of a pixel is the blue byte of its colour.
        frames = [np.asarray(Image.open(os.path.join(folder, f)).convert("RGB"))[:, :, 2]
                  for f in selected]
        last = Image.open(os.path.join(folder, names[-1]))
        palette = last.getpalette() if last.mode == "P" else None

    X = np.stack(frames).astype(np.float64)          # n x H x W
    n, H, W = X.shape
    D = X.reshape(n, H * W).T                        # P x n
    D = D - D.mean(axis=1, keepdims=True)

    C = D.T @ D
    w, V = np.linalg.eigh(C)
    order = np.argsort(w)[::-1]
    E = V[:, order[:m]].T                            # m x n
    components = E @ D.T                             # m x P

    lut = np.zeros((256, 3), dtype=np.uint8)
    if palette is not None:
        p = np.array(palette, dtype=np.uint8).reshape(-1, 3)[:256]
        lut[:len(p)] = p
    for k, comp in enumerate(components):
        img = comp.reshape(H, W)
        lo, hi = img.min(), img.max()
        span = hi - lo
        levels = ((img - lo) / span * 255).astype(np.uint8) if span > 0 else \
            np.zeros((H, W), np.uint8)
        Image.fromarray(lut[levels], "RGB").save(os.path.join(folder, f"{k + 1}_PCA.bmp"))

    seconds = time.perf_counter() - t0
    rss_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"wall_s={seconds:.6f} maxrss_kb={rss_kb}")


if __name__ == "__main__":
    main()
