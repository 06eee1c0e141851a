"""Redraw the README's figures from the bundled table: the three PNGs and a view of report.html.

    python tools/readme_figures.py

The report view is a screenshot of the page in headless Chromium (Debian's chromium and
chromium-driver) after selecting a unit in the space and a connection in its table.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
import time
from pathlib import Path

import zavorer
from zavorer.present.page import html_report

ROOT = Path(__file__).resolve().parents[1]
FIGURES = ROOT / "docs" / "figures"


def screenshot(page: Path, out: Path) -> None:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(arg)
    options.add_argument("--window-size=1400,1300")
    options.binary_location = shutil.which("chromium") or "chromium"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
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


def main() -> int:
    analysis = zavorer.analyze(ROOT / "data" / "discourse.csv")
    zavorer.draw_figures(analysis, FIGURES)
    with tempfile.TemporaryDirectory() as tmp:
        page = Path(tmp) / "report.html"
        page.write_text(html_report(analysis), encoding="utf-8")
        screenshot(page, FIGURES / "report.png")
    print(f"wrote {', '.join(sorted(p.name for p in FIGURES.glob('*.png')))} to {FIGURES}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
