#!/usr/bin/python3
"""The same job as the PCA library, written the way a user would with Pillow and numpy.

    numpy_baseline.py FOLDER COMPONENTS START END

Lists FOLDER's *.bmp files in the library's order, takes the frames START .. END - 1,
removes each pixel's mean over them, decomposes the frame-by-frame covariance D.T @ D,
projects onto the leading eigenvectors, stretches each component from its minimum to its
maximum onto 0..255, colours it through the last file's palette and saves COMPONENT_PCA.bmp
(24-bit) into FOLDER. Prints the wall time of the job (interpreter start-up and imports
not included) and the peak resident memory.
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


def main():
    folder, m, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    t0 = time.perf_counter()

    names = sorted((f for f in os.listdir(folder) if f.lower().endswith(".bmp")), key=listing_key)
    start = min(max(start, 0), len(names))
    selected = names[start:max(start, min(end, len(names)))]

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
