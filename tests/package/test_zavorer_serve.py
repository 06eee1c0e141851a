"""``zavorer serve``: the web app over HTTP and in a real browser (headless Chromium, Selenium),
against a server each module starts on a free port."""

import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pandas as pd
import pytest

import zavorer

from .conftest import DATA

httpx = pytest.importorskip("httpx", reason="httpx is not installed")
pytest.importorskip("starlette", reason="zavorer[serve] is not installed")
pytest.importorskip("uvicorn", reason="zavorer[serve] is not installed")
pytest.importorskip("python_multipart", reason="zavorer[serve] is not installed")

from zavorer.serve.app import field_of  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
MAX_UPLOAD = 1 << 20  # small, so that the limit is cheap to cross


class Server:
    def __init__(self, process, url, root):
        self.process = process
        self.url = url
        self.base = url.split("/?", 1)[0]
        self.token = url.split("token=", 1)[1]
        self.root = Path(root)
        self.client = httpx.Client(base_url=self.base, timeout=60)

    def call(self, method, path, token=True, **kwargs):
        headers = kwargs.pop("headers", {})
        if token:
            headers["X-Zavorer-Token"] = self.token
        return self.client.request(method, path, headers=headers, **kwargs)

    def session(self):
        return self.call("POST", "/api/session").json()["session"]

    def upload(self, sid, name, data):
        return self.call("POST", f"/api/session/{sid}/upload", files={"file": (name, data)})

    def wait(self, sid, job, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            view = self.call("GET", f"/api/session/{sid}/job/{job}").json()
            if view["state"] != "running":
                return view
            time.sleep(0.1)
        raise AssertionError(f"job {job} still running after {timeout} s")

    def files(self, sid):
        """Every file in the session's private folder."""
        return sorted(p.relative_to(self.root / sid) for p in (self.root / sid).rglob("*"))


def start_server(cwd, *args):
    process = subprocess.Popen(
        [sys.executable, "-m", "zavorer", "serve", "--port", "0", *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    first, second = process.stdout.readline(), process.stdout.readline()
    m = re.match(r"zavorer serve: open (http://127\.0\.0\.1:\d+/\?token=\S+)$", first.strip())
    root = re.search(r"kept in (\S+) until", second)
    if m is None or root is None:
        process.kill()
        raise AssertionError(f"the server did not start: {first}{second}{process.stderr.read()}")
    return Server(process, m.group(1), root.group(1))


def stop_server(server):
    server.client.close()
    server.process.send_signal(signal.SIGINT)
    try:
        server.process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.process.kill()
        raise
    # Stopping it removes every upload and result.
    assert not server.root.exists()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("cwd")
    s = start_server(cwd, "--max-upload", str(MAX_UPLOAD))
    s.cwd = cwd
    yield s
    stop_server(s)
    assert list(cwd.iterdir()) == []  # nothing was written where the server was started


def table_with_sites(folder):
    """The bundled table with one more label column: a site holding teams of both groups."""
    raw = pd.read_csv(DATA, dtype=str)
    raw["site"] = ["north" if int(c[1:]) % 2 else "south" for c in raw["conversation"]]
    path = folder / "discourse.csv"
    raw.to_csv(path, index=False)
    return path


def what_the_report_says(path, monkeypatch, columns=None, settings=None):
    """The report's account of the data, read as the app's worker reads the upload."""
    here = path.parent / "look"
    here.mkdir(exist_ok=True)
    shutil.copy(path, here / ("upload" + path.suffix))
    monkeypatch.chdir(here)
    settings = settings or zavorer.Settings(permutations=0, max_permutations=0)
    analysis = zavorer.analyze("upload" + path.suffix, columns, settings)
    return zavorer.format_report(analysis).split("\n\n", 1)[0]


# -- HTTP: every request needs the token, and hostile bodies are one line


@pytest.mark.parametrize("method, path", [("GET", "/"), ("POST", "/api/session")])
@pytest.mark.parametrize("given", ["none", "wrong", "prefix", "in-query-wrong"])
def test_a_request_without_the_token_is_refused(server, method, path, given):
    headers, params = {}, {}
    if given == "wrong":
        headers["X-Zavorer-Token"] = "x" * len(server.token)
    elif given == "prefix":
        headers["X-Zavorer-Token"] = server.token[:-1]
    elif given == "in-query-wrong":
        params["token"] = server.token + "x"
    r = server.call(method, path, token=False, headers=headers, params=params)
    assert r.status_code == 403
    assert r.text.count("\n") == 0 and "token" in r.text
    # The right token, in the header or in the address, opens it.
    assert server.call(method, path).status_code == 200
    assert server.call(method, path, token=False, params={"token": server.token}).status_code == 200


def test_the_page_loads_nothing_from_elsewhere(server):
    r = server.call("GET", "/")
    assert "default-src 'none'" in r.headers["content-security-policy"]
    assert not re.search(r"""(src|href)=["']?(https?:)?//""", r.text)


def test_an_upload_above_the_limit_is_refused_and_leaves_nothing(server):
    sid = server.session()
    big = b"speaker,conversation,line,A\n" + b"s,c,1,1\n" * (MAX_UPLOAD // 8 + 10)
    r = server.upload(sid, "big.csv", big)
    assert r.status_code == 413
    assert r.json() == {
        "error": "the file is larger than this server accepts (1 MiB)",
        "field": "upload",
    }
    assert [p for p in server.files(sid) if p.suffix] == []
    # Declared too large: refused before the body is sent.
    host, port = server.base.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=30) as raw:
        raw.sendall(
            f"POST /api/session/{sid}/upload HTTP/1.1\r\nHost: {host}\r\n"
            f"X-Zavorer-Token: {server.token}\r\nContent-Length: {1 << 40}\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\n\r\n--b\r\n".encode()
        )
        answer = b""
        while b"}" not in answer and (chunk := raw.recv(65536)):
            answer += chunk
        answer = answer.decode()
    assert answer.startswith("HTTP/1.1 413 ") and "larger than this server accepts" in answer


FORM = "multipart/form-data; boundary=BOUNDARY"


def part(name, filename, body):
    disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
    return f"--BOUNDARY\r\nContent-Disposition: {disposition}\r\n\r\n".encode() + body + b"\r\n"


END = b"--BOUNDARY--\r\n"
CSV = b"speaker,conversation,line,A\ns,c,1,1\n"


@pytest.mark.parametrize(
    "content_type, body, message",
    [
        ("application/json", b"{}", "the upload must be a form holding one file"),
        ("multipart/form-data", part("file", "a.csv", CSV) + END, "the upload must be a form"),
        (FORM, b"this is no form at all", "the upload is malformed"),
        (FORM, b"--BOUNDARY\r\nContent-Disposition: form-data\r\n\r\nxx", "cut short"),
        (FORM, part("file", "a.csv", CSV), "the upload was cut short"),
        (FORM, part("note", None, b"hello") + END, "the upload holds no file"),
        (FORM, part("file", "a.csv", CSV) + part("f2", "b.csv", CSV) + END, "one file at a time"),
        (FORM, part("file", "../../evil.csv", CSV) + END, "a plain name, not a path"),
        (FORM, part("file", "/tmp/evil.csv", CSV) + END, "a plain name, not a path"),
        (FORM, part("file", "..", CSV) + END, "a plain name, not a path"),
        (FORM, part("file", "evil.sh", CSV) + END, "evil.sh is no data file this app reads"),
        (FORM, part("file", "noextension", CSV) + END, "is no data file this app reads"),
    ],
    ids=[
        "not-a-form",
        "no-boundary",
        "garbage",
        "unterminated-part",
        "no-closing-boundary",
        "no-file",
        "two-files",
        "traversal",
        "absolute",
        "dot-dot",
        "bad-extension",
        "no-extension",
    ],
)
def test_a_hostile_upload_is_one_message_and_leaves_nothing(server, content_type, body, message):
    sid = server.session()
    r = server.call(
        "POST", f"/api/session/{sid}/upload", content=body, headers={"Content-Type": content_type}
    )
    assert r.status_code == 400
    error = r.json()
    assert message in error["error"] and "\n" not in error["error"]
    assert error["field"] == "upload"
    assert [p for p in server.files(sid) if p.suffix] == []
    assert sorted(p.name for p in server.cwd.parent.rglob("evil*")) == []


def test_a_file_name_is_never_a_path(server):
    sid = server.session()
    r = server.upload(sid, "Lines of 2024 (final) ; rm -rf ~.CSV", CSV)
    assert r.status_code == 200 and r.json()["name"] == "Lines of 2024 (final) ; rm -rf ~.CSV"
    stored = [p for p in server.files(sid) if p.suffix]
    assert [p.name for p in stored] == ["upload.csv"] and len(stored[0].parts) == 3
    assert (server.root / sid / stored[0]).stat().st_mode & 0o777 == 0o600
    for folder in (server.root, server.root / sid, (server.root / sid / stored[0]).parent):
        assert folder.stat().st_mode & 0o777 == 0o700
    server.wait(sid, r.json()["job"])


def test_bad_choices_are_the_api_messages_beside_their_control(server):
    sid = server.session()
    server.wait(sid, server.upload(sid, "d.csv", DATA.read_bytes()).json()["job"])
    cases = {
        "window": ({"window": "0"}, zavorer.Settings, {"window": 0}),
        "permutations": ({"permutations": "-1"}, zavorer.Settings, {"permutations": -1}),
        "connect": ({"connect": "sideways"}, zavorer.Settings, {"connect": "sideways"}),
        "group": ({"group": "speaker"}, zavorer.Columns, {"group": "speaker"}),
    }
    for control, (form, cls, api) in cases.items():
        with pytest.raises(zavorer.ZavorerInputError) as e:
            cls(**api)
        r = server.call("POST", f"/api/session/{sid}/run", json=form)
        assert r.status_code == 400, control
        assert r.json() == {"error": str(e.value), "field": control}
    # A run the data refuse: the reader's message, beside the column it names.
    r = server.call("POST", f"/api/session/{sid}/run", json={"unit": "who"})
    view = server.wait(sid, r.json()["job"])
    assert view["state"] == "failed"
    assert view["error"].startswith("upload.csv: unit column 'who' not found (columns: ")
    assert view["field"] == "unit"
    assert [p for p in server.files(sid) if "runs" in p.parts and p.name != "runs"] == []


def test_messages_of_the_api_are_placed_beside_their_control(tmp_path, monkeypatch):
    raw = pd.read_csv(DATA, dtype=str)
    frame = raw.assign(speaker=raw["speaker"].where(raw.index != 3))
    cases = [
        (lambda: zavorer.Settings(window=0), "window"),
        (lambda: zavorer.Settings(seed=-1), "seed"),
        (lambda: zavorer.Columns(unit="line", line="line"), "line"),
        (lambda: zavorer.load_table(frame), "unit"),
        (lambda: zavorer.load_table(DATA, zavorer.Columns(line="who")), "line"),
        (lambda: zavorer.load_table(DATA, zavorer.Columns(codes=("Data", "Nope"))), "codes"),
        (lambda: zavorer.analyze(DATA, settings=zavorer.Settings(rotate=("a", "b"))), "rotate"),
        (lambda: zavorer.load_table(tmp_path / "missing.csv"), "upload"),
    ]
    for call, control in cases:
        with pytest.raises(zavorer.ZavorerInputError) as e:
            call()
        assert field_of(str(e.value)) == control, str(e.value)


def run_files(server, sid, form):
    r = server.call("POST", f"/api/session/{sid}/run", json=form)
    assert r.status_code == 200, r.text
    view = server.wait(sid, r.json()["job"])
    assert view["state"] == "done", view
    z = server.call("GET", f"/api/session/{sid}/job/{view['job']}/download")
    assert z.headers["content-type"] == "application/zip"
    with zipfile.ZipFile(io.BytesIO(z.content)) as f:
        return {name: f.read(name) for name in f.namelist()}


def test_two_pages_run_at_once_without_mixing_their_files(server):
    sessions = [server.session(), server.session()]
    for sid, name in zip(sessions, ["one.csv", "two.csv"]):
        server.wait(sid, server.upload(sid, name, DATA.read_bytes()).json()["job"])
    started = []
    for sid, window in zip(sessions, [3, 5]):
        form = {"window": str(window), "permutations": "0"}
        r = server.call("POST", f"/api/session/{sid}/run", json=form)
        started.append(r.json()["job"])
    views = [server.wait(sid, job) for sid, job in zip(sessions, started)]
    assert [v["state"] for v in views] == ["done", "done"]
    for sid, job, window in zip(sessions, started, [3, 5]):
        z = server.call("GET", f"/api/session/{sid}/job/{job}/download")
        with zipfile.ZipFile(io.BytesIO(z.content)) as f:
            record = json.loads(f.read("run.json"))
        assert record["settings"]["window"] == window
        # A page cannot reach the other's runs.
        other = sessions[1 - sessions.index(sid)]
        assert server.call("GET", f"/api/session/{other}/job/{job}/download").status_code == 404
    # Ending a page removes its folder and nothing else.
    assert server.call("POST", f"/api/session/{sessions[0]}/end").status_code == 204
    assert not (server.root / sessions[0]).exists() and (server.root / sessions[1]).exists()


def test_a_cancelled_run_leaves_nothing_behind(server):
    sid = server.session()
    server.wait(sid, server.upload(sid, "d.csv", DATA.read_bytes()).json()["job"])
    r = server.call("POST", f"/api/session/{sid}/run", json={"permutations": "99999"})
    job = r.json()["job"]
    assert server.call("GET", f"/api/session/{sid}/job/{job}").json()["state"] == "running"
    assert any("runs" in p.parts for p in server.files(sid))
    view = server.call("POST", f"/api/session/{sid}/job/{job}/cancel").json()
    assert view["state"] == "cancelled"
    assert [p for p in server.files(sid) if "runs" in p.parts and p.name != "runs"] == []
    assert server.call("GET", f"/api/session/{sid}/job/{job}/download").status_code == 409


def test_without_its_parts_serve_is_one_line_and_status_2(tmp_path):
    blocker = tmp_path / "sitecustomize.py"
    blocker.write_text(
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'starlette':\n"
        "            raise ImportError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, Block())\n"
    )
    env = {**os.environ, "PYTHONPATH": str(tmp_path)}
    done = subprocess.run(
        [sys.executable, "-m", "zavorer", "serve", "--port", "0"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.strip().splitlines() == [
        "error: zavorer serve needs starlette, uvicorn and python-multipart (starlette is "
        "missing): pip install 'zavorer[serve]'"
    ]


def test_a_port_in_use_is_one_line_and_status_2(server):
    port = server.base.rsplit(":", 1)[1]
    done = subprocess.run(
        [sys.executable, "-m", "zavorer", "serve", "--port", port],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        f"error: cannot listen on 127.0.0.1 port {port}: "
    )


# -- In a real browser


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    if CHROMIUM is None or DRIVER is None:
        pytest.skip("no browser: install Debian's chromium and chromium-driver (make deps does)")
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    downloads = tmp_path_factory.mktemp("downloads")
    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(arg)
    options.add_argument("--window-size=1400,1000")
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(DRIVER, env=env), options=options)
    driver.execute_cdp_cmd(
        "Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)}
    )
    driver.downloads = downloads
    yield driver
    driver.quit()


def until(check, timeout=120, what="the page"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"{what} did not get there in {timeout} s")


def by_testid(driver, name):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.CSS_SELECTOR, f'[data-testid="{name}"]')


def open_app(driver, server):
    driver.get(server.url)
    until(lambda: driver.execute_script("return document.body.dataset.ready") == "1")


def upload_in_page(driver, path):
    read = by_testid(driver, "read")
    driver.execute_script("arguments[0].dataset.state = ''", read)
    by_testid(driver, "upload").send_keys(str(path))
    until(lambda: read.get_attribute("data-state") in ("done", "failed"), what="reading")


def error_beside(driver, control):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.CSS_SELECTOR, f'[data-error-for="{control}"]').text


def test_upload_choose_run_look_and_download_as_the_command_line_writes(
    browser, server, tmp_path, monkeypatch
):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    table = table_with_sites(tmp_path)
    # The command line on the same table and choices, meanwhile.
    cli = tmp_path / "cli"
    command = ["analyze", table, "--group", "site", "--permutations", "19", "--out", cli]
    reference = subprocess.Popen(
        [sys.executable, "-m", "zavorer", *map(str, command)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    open_app(browser, server)
    upload_in_page(browser, table)
    read = by_testid(browser, "read")
    # What was read: the report's own first lines; the new column is left out, with its reason.
    assert read.text == what_the_report_says(table, monkeypatch)
    assert "left out (not codes): site (" in read.text
    group = Select(by_testid(browser, "group"))
    assert [o.get_attribute("value") for o in group.options] == ["", *pd.read_csv(table).columns]
    assert group.first_selected_option.get_attribute("value") == "condition"
    codes = by_testid(browser, "codes").find_elements(By.CSS_SELECTOR, "input:checked")
    assert [c.get_attribute("value") for c in codes] == list(pd.read_csv(DATA).columns[4:])
    group.select_by_value("site")
    until(lambda: "groups: north (32 units), south (32 units)" in read.text, what="re-reading")
    expected = what_the_report_says(table, monkeypatch, zavorer.Columns(group="site"))
    assert read.text == expected
    permutations = by_testid(browser, "permutations")
    permutations.clear()
    permutations.send_keys("19")
    by_testid(browser, "run").click()
    status = by_testid(browser, "status")
    until(lambda: status.get_attribute("data-state") == "done", what="the run")
    assert status.text.startswith("Finished in ")

    # The interactive report, in the page: the space, the connections, a unit's lines.
    browser.switch_to.frame(by_testid(browser, "report"))
    until(lambda: browser.execute_script("return document.body && document.body.dataset.ready"))
    assert browser.execute_script("return document.getElementById('space').data.length") > 0
    assert len(browser.find_elements(By.CSS_SELECTOR, "#connections tr[data-c]")) > 0
    point = browser.find_element(By.CSS_SELECTOR, "#space .scatterlayer .trace .point")
    ActionChains(browser).move_to_element(point).click().perform()
    k = int(browser.find_element(By.ID, "space").get_attribute("data-hovered"))
    name = browser.execute_script(f"return U.name[{k}]")
    listed = browser.execute_script(
        "return [...document.querySelectorAll('#line-table tr')].slice(1)"
        ".map(r => r.cells[1].textContent)"
    )
    assert listed and set(listed) == {name}
    browser.switch_to.default_content()

    # The zip the page offers holds run.json and the command line's tables, byte for byte.
    by_testid(browser, "download").click()
    zipped = until(lambda: [p for p in browser.downloads.glob("*.zip")], what="the download")[0]
    assert reference.wait(timeout=120) == 0, reference.stderr.read()
    with zipfile.ZipFile(zipped) as z:
        names = set(z.namelist())
        assert "run.json" in names and "report.html" in names
        tables = sorted(n for n in names if n.endswith(".csv"))
        assert tables == sorted(p.name for p in cli.glob("*.csv"))
        for name in tables:
            assert z.read(name) == (cli / name).read_bytes(), name
        record = json.loads(z.read("run.json"))
    assert record["columns"]["group"] == "site" and record["settings"]["permutations"] == 19
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


@pytest.mark.parametrize(
    "content, control",
    [
        (lambda raw: raw.assign(speaker=raw["speaker"].where(raw.index != 6)), "unit"),
        (lambda raw: raw.assign(line=raw["line"].where(raw.index != 9, "soon")), "line"),
        (lambda raw: b"\x00\x01\x02 no table \xff", "upload"),
    ],
    ids=["blank-unit", "line-not-a-number", "not-text"],
)
def test_a_broken_table_shows_its_one_line_message_beside_its_control(
    browser, server, tmp_path, monkeypatch, content, control
):
    made = content(pd.read_csv(DATA, dtype=str))
    path = tmp_path / "broken.csv"
    if isinstance(made, bytes):
        path.write_bytes(made)
    else:
        made.to_csv(path, index=False)
    with pytest.raises(zavorer.ZavorerInputError) as e:
        what_the_report_says(path, monkeypatch)
    open_app(browser, server)
    upload_in_page(browser, path)
    assert error_beside(browser, control) == str(e.value)
    assert "\n" not in str(e.value)
    assert not by_testid(browser, "read").is_displayed()


def test_a_run_cancelled_in_the_page_leaves_nothing_behind(browser, server):
    open_app(browser, server)
    upload_in_page(browser, DATA)
    sid = browser.execute_script("return SID")
    permutations = by_testid(browser, "permutations")
    permutations.clear()
    permutations.send_keys("99999")
    by_testid(browser, "run").click()
    status = by_testid(browser, "status")
    until(lambda: status.get_attribute("data-state") == "running", what="the run")
    assert any("runs" in p.parts for p in server.files(sid))
    by_testid(browser, "cancel").click()
    until(lambda: status.get_attribute("data-state") == "cancelled", what="the cancel")
    assert [p for p in server.files(sid) if "runs" in p.parts and p.name != "runs"] == []
    assert not by_testid(browser, "download").is_displayed()
    # Leaving the page ends its session and removes its folder.
    browser.get("about:blank")
    until(lambda: not (server.root / sid).exists(), timeout=10, what="the session's end")
