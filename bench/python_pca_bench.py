"""Times pcaframes.pca on a folder of frames after numpy has started its BLAS threads.

    PYTHONPATH=<build>/python python3 bench/python_pca_bench.py FOLDER [RUNS]

Loads the folder's frames (PNG or BMP, 8 or 16 bits) into one numpy stack, makes numpy start
its BLAS library's threads with one product, then runs pcaframes.pca (five components) RUNS
times (default 3) and prints "wall_s=<median>" and every run's time.
"""

import os
import sys
import time

import numpy as np
from PIL import Image

import pcaframes


def load(folder):
    names = sorted(f for f in os.listdir(folder) if f.lower().endswith((".png", ".bmp")))
    names = [n for n in names if not n.endswith("_PCA.bmp")]
    first = np.asarray(Image.open(os.path.join(folder, names[0])))
    dtype = np.uint16 if first.dtype != np.uint8 else np.uint8
    stack = np.empty((len(names),) + first.shape[:2], dtype=dtype)
    for i, name in enumerate(names):
        a = np.asarray(Image.open(os.path.join(folder, name)))
        stack[i] = a[..., 2] if a.ndim == 3 else a
    return stack


def main():
    folder = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    stack = load(folder)
    a = np.ones((1500, 1500))
    (a @ a).sum()  # numpy's BLAS starts its threads
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        pcaframes.pca(stack, n_components=5)
        times.append(time.perf_counter() - t0)
    print(f"wall_s={sorted(times)[len(times) // 2]:.3f} runs=" +
          ",".join(f"{t:.3f}" for t in times))


if __name__ == "__main__":
    main()
