"""Redraw the README's figures from the bundled table: the three PNGs and a view of report.html,
and the screenshots of ``zavorer serve`` in docs/serve.md.

    python tools/readme_figures.py

The report view is a screenshot of the page in headless Chromium (Debian's chromium and
chromium-driver) after selecting a unit in the space and a connection in its table. The app's
views are screenshots of a server started on a free port: the bundled table read, its report
after a run, and the one-line message of a table with a blank speaker cell.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import zavorer
from zavorer.present.page import html_report

ROOT = Path(__file__).resolve().parents[1]
FIGURES = ROOT / "docs" / "figures"


def chromium(width: int = 1400, height: int = 1300) -> Any:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(arg)
    options.add_argument(f"--window-size={width},{height}")
    options.binary_location = shutil.which("chromium") or "chromium"
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def wait(check: Any, timeout: float = 300) -> Any:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if value := check():
            return value
        time.sleep(0.1)
    raise TimeoutError("the page did not get there")


def screenshot(page: Path, out: Path) -> None:
    from selenium.webdriver.common.by import By

    driver = chromium()
    try:
        driver.get(page.as_uri())
        while driver.execute_script("return document.body.dataset.ready") != "1":
            time.sleep(0.05)
        driver.execute_script("selectUnit(U.name.indexOf('E03-S2'))")
        driver.find_element(By.CSS_SELECTOR, "#connections tr[data-c]").click()
        driver.execute_script("window.scrollTo(0, document.getElementById('space-h').offsetTop)")
        time.sleep(0.5)
        driver.save_screenshot(str(out))
    finally:
        driver.quit()


def app_screenshots(folder: Path) -> None:
    """``zavorer serve`` as a researcher sees it: serve-read.png, serve-report.png,
    serve-error.png."""
    from selenium.webdriver.common.by import By

    server = subprocess.Popen(
        [sys.executable, "-m", "zavorer", "serve", "--port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,  # its one line when stopped below
        text=True,
    )
    driver = chromium(1300, 1000)
    try:
        assert server.stdout is not None
        url = re.search(r"http://\S+", server.stdout.readline())
        if url is None:
            raise RuntimeError("zavorer serve did not start")
        tid = lambda name: driver.find_element(By.CSS_SELECTOR, f'[data-testid="{name}"]')  # noqa: E731
        driver.get(url.group(0))
        wait(lambda: driver.execute_script("return document.body.dataset.ready") == "1")
        tid("upload").send_keys(str(ROOT / "data" / "discourse.csv"))
        wait(lambda: tid("read").get_attribute("data-state") == "done")
        driver.save_screenshot(str(folder / "serve-read.png"))
        tid("run").click()
        wait(lambda: tid("status").get_attribute("data-state") == "done")
        driver.switch_to.frame(tid("report"))
        wait(lambda: driver.execute_script("return document.body.dataset.ready") == "1")
        driver.execute_script("selectUnit(U.name.indexOf('E03-S2'))")
        driver.switch_to.default_content()
        driver.execute_script("arguments[0].scrollIntoView()", tid("run"))
        time.sleep(0.5)
        driver.save_screenshot(str(folder / "serve-report.png"))
        with tempfile.TemporaryDirectory() as tmp:
            broken = Path(tmp) / "coded-lines.csv"
            lines = (ROOT / "data" / "discourse.csv").read_text().splitlines()
            cells = lines[5].split(",")
            cells[2] = ""  # a line without its speaker
            broken.write_text("\n".join([*lines[:5], ",".join(cells), *lines[6:]]) + "\n")
            driver.get(url.group(0))
            wait(lambda: driver.execute_script("return document.body.dataset.ready") == "1")
            tid("upload").send_keys(str(broken))
            wait(lambda: tid("read").get_attribute("data-state") == "done")
            driver.set_window_size(1300, 800)
            driver.save_screenshot(str(folder / "serve-error.png"))
    finally:
        driver.quit()
        server.terminate()
        server.wait(timeout=30)


def main() -> int:
    analysis = zavorer.analyze(ROOT / "data" / "discourse.csv")
    zavorer.draw_figures(analysis, FIGURES)
    with tempfile.TemporaryDirectory() as tmp:
        page = Path(tmp) / "report.html"
        page.write_text(html_report(analysis), encoding="utf-8")
        screenshot(page, FIGURES / "report.png")
    app_screenshots(FIGURES)
    print(f"wrote {', '.join(sorted(p.name for p in FIGURES.glob('*.png')))} to {FIGURES}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
