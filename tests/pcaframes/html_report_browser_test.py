"""report.html in a real browser: headless Chromium loads the page from its file, with no
console error, every image decodes, and a click on a defect pixel of a component shows that
pixel's series, its rebuild and the residual with the values the run computed (the frames
themselves, and the pages of the recon.tif the tool writes beside the page).

    html_report_browser_test.py PCAFRAMES SAMPLE_FRAMES WORK_DIR [--broken-image]

With --broken-image one image of the page is damaged first, and the test passes only when
its checks find it: the checks would fail on a broken page.

Chromium is required: when it or its driver is missing the test fails, it is never skipped.
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import PIL.Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

WIDTH, HEIGHT, FRAMES, K = 64, 48, 20, 3
# The centre of the sample's first defect at this size (pca_sample_frames prints it).
DEFECT = (16, 14)


def browser(profile: Path):
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        sys.exit("chromium and chromedriver are needed (Debian: chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    # As root in CI: no sandbox, no GPU, a profile of its own.
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile}", "--window-size=1400,1000"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=options)


def check_page(page: Path, profile: Path, frames: np.ndarray, rebuilt: np.ndarray):
    """Every problem found on the page, as text; none when it is right."""
    problems = []
    driver = browser(profile)
    try:
        driver.get(page.resolve().as_uri())
        driver.execute_script("return document.readyState")
        images = driver.execute_script(
            "return Array.from(document.images).map(i => [i.alt, i.complete, i.naturalWidth,"
            " i.naturalHeight]);")
        if len(images) != 5:
            problems.append(f"{len(images)} images on the page, expected 5")
        for alt, complete, w, h in images:
            if not complete or w != WIDTH or h != HEIGHT:
                problems.append(f"image '{alt}' does not decode ({w} x {h})")

        # k = K, then a click on the defect's pixel of component 2.
        driver.execute_script(
            "const k = document.getElementById('k'); k.value = arguments[0];"
            "k.dispatchEvent(new Event('input'));", K)
        img = driver.find_elements(By.CSS_SELECTOR, "img.component")[1]
        cw = img.size["width"]
        ch = img.size["height"]
        x, y = DEFECT
        ActionChains(driver).move_to_element_with_offset(
            img, int((x + 0.5) * cw / WIDTH - cw / 2), int((y + 0.5) * ch / HEIGHT - ch / 2)
        ).click().perform()
        shown = driver.find_element(By.ID, "pixel-view").get_attribute("data-pixel")
        if shown != f"{x},{y}":
            problems.append(f"the click chose pixel '{shown}', expected '{x},{y}'")
        rows = driver.execute_script(
            "return Array.from(document.querySelectorAll('#pixel-table tr')).slice(1)"
            ".map(r => Array.from(r.cells).map(c => c.textContent));")
        if len(rows) != FRAMES:
            problems.append(f"{len(rows)} rows of values, expected {FRAMES}")
        else:
            series = np.array([float(r[2]) for r in rows])
            rebuilt_shown = np.array([float(r[3]) for r in rows])
            residual = np.array([float(r[4]) for r in rows])
            want = frames[:, y, x]
            if not np.allclose(series, want, atol=1e-3):
                problems.append(f"series {series.tolist()} is not the frames' {want.tolist()}")
            want = rebuilt[:, y, x]
            if not np.allclose(rebuilt_shown, want, rtol=1e-6, atol=1e-4):
                problems.append(f"rebuilt {rebuilt_shown.tolist()} is not recon's {want.tolist()}")
            if not np.allclose(residual, series - rebuilt_shown, atol=1e-3):
                problems.append("the residual is not the series less the rebuild")
        for entry in driver.get_log("browser"):
            if entry["level"] in ("SEVERE", "WARNING"):
                problems.append("console: " + entry["message"])
    finally:
        driver.quit()
    return problems


def main():
    pcaframes, sample_frames, work = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    broken = "--broken-image" in sys.argv[4:]
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    subprocess.run([sample_frames, "--count", str(FRAMES), "--width", str(WIDTH), "--height",
                    str(HEIGHT), "--format", "png", "--out", str(work / "frames")], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([pcaframes, str(work / "frames"), "--count", "5", "--html", "--reconstruct",
                    str(K), "--out", str(work / "out"), "--quiet"], check=True,
                   stdout=subprocess.DEVNULL)
    names = sorted((work / "frames").glob("frame*.png"))
    frames = np.stack([np.asarray(PIL.Image.open(f), dtype=np.float64) for f in names])
    rebuilt = []
    with PIL.Image.open(work / "out" / "recon.tif") as stack:
        for j in range(FRAMES):
            stack.seek(j)
            rebuilt.append(np.asarray(stack, dtype=np.float64))
    rebuilt = np.stack(rebuilt)
    page = work / "out" / "report.html"
    if broken:
        text = page.read_text()
        start = text.index("data:image/png;base64,") + len("data:image/png;base64,")
        # The second image's bytes after its signature, cut short: it no longer decodes.
        start = text.index("data:image/png;base64,", start) + len("data:image/png;base64,")
        page.write_text(text[:start + 40] + text[start + 400:])
    with tempfile.TemporaryDirectory(prefix="chromium-profile-") as profile:
        problems = check_page(page, Path(profile), frames, rebuilt)
    if broken:
        if not any("does not decode" in p for p in problems):
            sys.exit("the damaged image went unnoticed: " + "; ".join(problems))
        print("the damaged image was found:", "; ".join(problems))
        return
    if problems:
        sys.exit("\n".join(problems))
    print("report.html: images decode, the defect pixel's series and rebuild match the run")


if __name__ == "__main__":
    main()
