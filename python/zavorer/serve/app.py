"""The web app of ``zavorer serve``: sessions, uploads and runs behind a token.

The server holds files and processes only. Each browser tab is a session with a private folder;
an upload is stored there under a generated name, and every read and run happens in a worker
process (:mod:`zavorer.serve.worker`) that can be terminated, its folder removed with it.
"""

from __future__ import annotations

import asyncio
import contextlib
import io
import json
import multiprocessing
import os
import re
import secrets
import shutil
import socket
import sys
import tempfile
import threading
import time
import webbrowser
import zipfile
from collections.abc import AsyncIterator, Callable
from dataclasses import dataclass, field, fields
from importlib.resources import files
from multiprocessing import forkserver
from multiprocessing.connection import Connection
from multiprocessing.process import BaseProcess
from pathlib import Path
from typing import Any, cast

from python_multipart.exceptions import MultipartParseError
from python_multipart.multipart import MultipartParser, parse_options_header
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, PlainTextResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp, Receive, Scope, Send

from zavorer import Columns, Reading, Settings, ZavorerInputError

from . import worker

__all__ = ["App", "create_app", "serve"]

# The reader's file kinds; an upload keeps only its extension, lower-cased, and only these.
SUFFIXES = (".csv", ".tsv", ".txt", ".parquet", ".pq", ".xlsx", ".xlsm", ".qdpx")
# Form fields, headers and boundaries around the file: a few KiB at most.
FORM_OVERHEAD = 64 * 2**10
MAX_CHOICES_BYTES = 256 * 2**10
# A tab that has not been heard from for a day has been closed without saying so.
IDLE_SECONDS = 24 * 3600
# Workers at once, all tabs together: more would only share the same cores.
MAX_JOBS = max(2, os.cpu_count() or 2)
TOKEN_HEADER = "x-zavorer-token"
PRELOAD = (
    "zavorer.serve.worker",
    "scipy.stats",
    "scipy.optimize",
    "pyarrow",
    "matplotlib",
    "matplotlib.figure",
    "matplotlib.backends.backend_agg",
    "plotly",
)
# The page and the report load nothing from elsewhere; plotly evaluates code it builds itself.
CSP = (
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; connect-src 'self'; frame-src 'self'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'self'"
)
_DEFAULTS: dict[str, Any] = {
    f.name: f.default for cls in (Columns, Reading, Settings) for f in fields(cls)
}


class Refused(Exception):
    """A request the app turns down, with one line for the person and the control it concerns."""

    def __init__(self, message: str, status: int = 400, field: str = "upload") -> None:
        super().__init__(message)
        self.status = status
        self.field = field


def _refusal(e: Refused) -> JSONResponse:
    return JSONResponse({"error": str(e), "field": e.field}, status_code=e.status)


# Which control a message of the reader or the analysis concerns: the field it opens with
# ("Settings: window must ..."), an argument it quotes ("Columns(group='x')"), or a role.
_OPENS = re.compile(r"^(?:Settings|Columns|Reading): (\w+)")
_CALL = re.compile(r"\b(?:Columns|Reading|Settings)\((\w+)=")
_ROLE = re.compile(r"\b(unit|conversation|group|line|cluster|text) column\b")
_CODES = re.compile(r"\bcodes?\b")
_GROUPS = re.compile(r"\b(rotate|compare)\b")
CONTROLS = (
    "unit",
    "conversation",
    "group",
    "line",
    "codes",
    "cluster",
    "text",
    "window",
    "connect",
    "rotate",
    "compare",
    "permutations",
    "seed",
    "blank_as_zero",
    "fold_labels",
)


def field_of(message: str) -> str:
    """The control beside which a one-line message belongs ("upload" when none fits)."""
    for pattern in (_OPENS, _CALL, _ROLE, _GROUPS):
        m = pattern.search(message)
        if m and m.group(1) in CONTROLS:
            return m.group(1)
    if _CODES.search(message) and "column" in message:
        return "codes"
    return "upload"


def _name(value: Any, default: str | None) -> Any:
    """A column choice: "" is none (where none is allowed)."""
    if value is None or value == "":
        return default
    return value


def _number(value: Any) -> Any:
    """A whole number typed in a form; anything else goes on as it is, for Settings to name."""
    if isinstance(value, str) and re.fullmatch(r"\s*[+-]?\d+\s*", value):
        return int(value)
    return value


def _pair(value: Any) -> Any:
    if value in (None, "", []):
        return None
    return tuple(value) if isinstance(value, list) else value


def choices(body: Any) -> tuple[Columns, Reading, Settings]:
    """The choices of the form as the API's objects (their own checks, their own messages)."""
    if not isinstance(body, dict):
        raise Refused("the choices must be a JSON object")
    unknown = sorted(set(body) - set(CONTROLS))
    if unknown:
        raise Refused(f"unknown choice {unknown[0]!r}")
    get = body.get
    try:
        unit = get("unit") or _DEFAULTS["unit"]
        columns = Columns(
            unit=tuple(unit) if isinstance(unit, list) else unit,
            conversation=_name(get("conversation"), _DEFAULTS["conversation"]),
            group=None if get("group") == "" else _name(get("group"), _DEFAULTS["group"]),
            line=_name(get("line"), _DEFAULTS["line"]),
            codes=tuple(codes) if isinstance(codes := get("codes"), list) else codes,
            cluster=_name(get("cluster"), None),
            text=_name(get("text"), None),
        )
        reading = Reading(
            blank_as_zero=bool(get("blank_as_zero")), fold_labels=bool(get("fold_labels"))
        )
        permutations = _number(get("permutations", _DEFAULTS["permutations"]))
        most = _DEFAULTS["max_permutations"]
        settings = Settings(
            window=_number(get("window", _DEFAULTS["window"])),
            connect=get("connect") or _DEFAULTS["connect"],
            rotate=_pair(get("rotate")),
            compare=_pair(get("compare")),
            permutations=permutations,
            # As the command line does: asking for more permutations raises the ceiling too.
            max_permutations=max(most, permutations) if isinstance(permutations, int) else most,
            seed=_number(get("seed", _DEFAULTS["seed"])),
        )
    except ZavorerInputError as e:
        raise Refused(str(e), field=field_of(str(e))) from None
    return columns, reading, settings


@dataclass
class Job:
    """One worker process: a read of the upload or a run, and what it has said."""

    id: str
    kind: str
    process: BaseProcess
    conn: Connection
    folder: Path | None
    state: str = "running"
    progress: str = "starting"
    result: dict[str, Any] | None = None
    error: str = ""
    started: float = field(default_factory=time.monotonic)

    def update(self) -> None:
        """Take in what the worker has sent; notice a worker that died without a word."""
        if self.state != "running":
            return
        try:
            while self.conn.poll():
                kind, value = self.conn.recv()
                if kind == "progress":
                    self.progress = str(value)
                elif kind == "done":
                    self.state, self.result = "done", value
                elif kind == "error":
                    self.state, self.error = "failed", str(value)
        except (EOFError, OSError):
            pass
        if self.state == "running" and not self.process.is_alive():
            self.process.join()
            self.state = "failed"
            self.error = f"the analysis stopped unexpectedly (exit status {self.process.exitcode})"
        if self.state != "running":
            self.process.join(timeout=10)
            self.conn.close()
            if self.state == "failed" and self.folder is not None:
                shutil.rmtree(self.folder, ignore_errors=True)

    def stop(self) -> None:
        """End the worker and remove its folder."""
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(timeout=5)
            if self.process.is_alive():
                self.process.kill()
                self.process.join()
        with contextlib.suppress(OSError):
            self.conn.close()
        self.state = "cancelled"
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)

    def view(self) -> dict[str, Any]:
        out: dict[str, Any] = {"job": self.id, "kind": self.kind, "state": self.state}
        out["progress"] = self.progress
        out["seconds"] = round(time.monotonic() - self.started, 1)
        if self.result is not None:
            out["result"] = self.result
            if self.result.get("error"):
                out["field"] = field_of(self.result["error"])
        if self.error:
            out["error"], out["field"] = self.error, field_of(self.error)
        return out


@dataclass
class Session:
    """One browser tab: its folder, its upload and its workers."""

    id: str
    folder: Path
    upload: Path | None = None
    name: str = ""
    jobs: dict[str, Job] = field(default_factory=dict)
    seen: float = field(default_factory=time.monotonic)
    # Held from the check that no run is going to the start of a worker.
    lock: asyncio.Lock = field(default_factory=asyncio.Lock)

    def running(self) -> list[Job]:
        for job in self.jobs.values():
            job.update()
        return [j for j in self.jobs.values() if j.state == "running"]

    def running_run(self) -> bool:
        return any(j.kind == "run" for j in self.running())

    def stop_reads(self) -> None:
        for job in self.running():
            if job.kind == "inspect":
                job.stop()

    def end(self) -> None:
        for job in self.jobs.values():
            if job.state == "running":
                job.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class _Upload:
    """One file streamed from a multipart body into the session's folder, and nothing else."""

    def __init__(self, folder: Path, limit: int) -> None:
        self.folder = folder
        self.limit = limit
        self.path: Path | None = None
        self.name = ""
        self.fd: int | None = None
        self.size = 0
        self.files = 0
        self.ended = False
        self.header_field = b""
        self.header_value = b""
        self.disposition = b""
        self.in_file = False

    def callbacks(self) -> dict[str, Callable[..., None]]:
        return {
            "on_part_begin": self._part_begin,
            "on_header_field": lambda d, a, b: self._add("header_field", d[a:b]),
            "on_header_value": lambda d, a, b: self._add("header_value", d[a:b]),
            "on_header_end": self._header_end,
            "on_headers_finished": self._headers_finished,
            "on_part_data": self._data,
            "on_part_end": self._part_end,
            "on_end": self._end,
        }

    def _add(self, which: str, data: bytes) -> None:
        setattr(self, which, getattr(self, which) + data)
        if len(self.header_field) + len(self.header_value) > 8192:
            raise Refused("the upload is malformed: a part's header is too long")

    def _part_begin(self) -> None:
        self.disposition = b""
        self.in_file = False

    def _header_end(self) -> None:
        if self.header_field.strip().lower() == b"content-disposition":
            self.disposition = self.header_value
        self.header_field = self.header_value = b""

    def _headers_finished(self) -> None:
        kind, params = parse_options_header(self.disposition)
        if kind != b"form-data" or b"filename" not in params:
            return  # a plain field: read and ignored
        self.files += 1
        if self.files > 1:
            raise Refused("upload one file at a time")
        raw = params[b"filename"]
        try:
            name = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise Refused("the file name is not text (UTF-8)") from None
        if (
            name in ("", ".", "..")
            or any(c in name for c in "/\\\0")
            or any(ord(c) < 32 for c in name)
        ):
            raise Refused(f"the file name must be a plain name, not a path: {name!r}")
        suffix = Path(name).suffix.lower()
        if suffix not in SUFFIXES:
            raise Refused(
                f"{name} is no data file this app reads: give a table ({', '.join(SUFFIXES[:-1])})"
                " or a project (.qdpx)"
            )
        self.name = name
        self.path = self.folder / f"upload{suffix}"
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        self.in_file = True

    def _data(self, data: bytes, start: int, end: int) -> None:
        if not self.in_file or self.fd is None:
            return
        self.size += end - start
        if self.size > self.limit:
            raise Refused(_too_large(self.limit), status=413)
        os.write(self.fd, data[start:end])

    def _part_end(self) -> None:
        if self.in_file and self.fd is not None:
            os.close(self.fd)
            self.fd = None
        self.in_file = False

    def _end(self) -> None:
        self.ended = True

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _mib(n: int) -> str:
    return f"{n / 2**20:.0f} MiB" if n >= 2**20 else f"{n} bytes"


def _too_large(limit: int) -> str:
    return f"the file is larger than this server accepts ({_mib(limit)})"


class App:
    """The state of one server: its token, its private folder and its sessions."""

    def __init__(self, token: str, root: Path, max_upload: int) -> None:
        self.token = token.encode("ascii")
        self.root = root
        self.max_upload = max_upload
        self.sessions: dict[str, Session] = {}
        self.context = multiprocessing.get_context("forkserver")
        # Each worker starts from a process that has imported the package and what a run
        # imports on first use (a missing optional one is skipped), once.
        self.context.set_forkserver_preload(list(PRELOAD))
        self.page = (files(__package__) / "page.html").read_text(encoding="utf-8")

    # -- the parts every request goes through

    def allowed(self, scope: Scope) -> bool:
        """Whether the request carries the token (query ``token=`` or header), compared in
        constant time."""
        given = b""
        for key, value in scope.get("headers", []):
            if key == TOKEN_HEADER.encode():
                given = value
        if not given:
            query = scope.get("query_string", b"").decode("latin-1")
            m = re.search(r"(?:^|&)token=([^&]*)", query)
            given = m.group(1).encode("latin-1") if m else b""
        return secrets.compare_digest(given, self.token)

    def session(self, request: Request) -> Session:
        s = self.sessions.get(request.path_params["sid"])
        if s is None:
            raise Refused("this page's session has ended: reload the page", status=404)
        s.seen = time.monotonic()
        return s

    def job(self, request: Request) -> tuple[Session, Job]:
        s = self.session(request)
        job = s.jobs.get(request.path_params["jid"])
        if job is None:
            raise Refused("no such run in this page", status=404)
        job.update()
        return s, job

    async def start(self, s: Session, kind: str, target: Callable[..., None], *args: Any) -> Job:
        running = sum(len(x.running()) for x in self.sessions.values())
        if running >= MAX_JOBS:
            raise Refused(
                f"the server is busy with {running} runs; try again when one has finished",
                status=503,
            )
        jid = secrets.token_hex(8)
        folder = s.folder / "runs" / jid if kind == "run" else None
        if folder is not None:
            folder.mkdir(parents=True, mode=0o700)
            args = (*args, str(folder / "out"))
        parent, child = self.context.Pipe(duplex=False)
        process = self.context.Process(target=target, args=(child, *args), daemon=True)
        # Off the event loop: the first start waits for the fork server's imports.
        await run_in_threadpool(process.start)
        child.close()
        job = Job(jid, kind, process, parent, folder)
        s.jobs[jid] = job
        return job

    def shutdown(self) -> None:
        for s in list(self.sessions.values()):
            s.end()
        self.sessions.clear()
        shutil.rmtree(self.root, ignore_errors=True)

    # -- the endpoints

    async def index(self, request: Request) -> Response:
        return Response(
            self.page,
            media_type="text/html; charset=utf-8",
            headers={"Content-Security-Policy": CSP, "Cache-Control": "no-store"},
        )

    async def new_session(self, request: Request) -> Response:
        now = time.monotonic()
        for sid, s in list(self.sessions.items()):
            if now - s.seen > IDLE_SECONDS:
                s.end()
                del self.sessions[sid]
        sid = secrets.token_hex(12)
        folder = self.root / sid
        folder.mkdir(mode=0o700)
        self.sessions[sid] = Session(sid, folder)
        shown = ("unit", "conversation", "group", "line", "window", "connect")
        defaults = {name: _DEFAULTS[name] for name in (*shown, "permutations", "seed")}
        return JSONResponse({"session": sid, "max_upload": self.max_upload, "defaults": defaults})

    async def end_session(self, request: Request) -> Response:
        s = self.sessions.pop(request.path_params["sid"], None)
        if s is not None:
            s.end()
        return Response(status_code=204)

    async def upload(self, request: Request) -> Response:
        s = self.session(request)
        if s.running_run():
            raise Refused("a run is going in this page: cancel it or wait for it to finish")
        declared = request.headers.get("content-length")
        if declared is not None and declared.isdigit():
            if int(declared) > self.max_upload + FORM_OVERHEAD:
                raise Refused(_too_large(self.max_upload), status=413)
        kind, params = parse_options_header(request.headers.get("content-type", ""))
        boundary = params.get(b"boundary")
        if kind != b"multipart/form-data" or not boundary:
            raise Refused("the upload must be a form holding one file (multipart/form-data)")
        folder = s.folder / "uploads" / secrets.token_hex(8)
        folder.mkdir(parents=True, mode=0o700)
        target = _Upload(folder, self.max_upload)
        try:
            parser = MultipartParser(boundary, cast(Any, target.callbacks()))
            read = 0
            async for chunk in request.stream():
                read += len(chunk)
                if read > self.max_upload + FORM_OVERHEAD:
                    raise Refused(_too_large(self.max_upload), status=413)
                parser.write(chunk)
            parser.finalize()
            if not target.ended:
                raise Refused("the upload was cut short: send the file again")
            if target.path is None:
                raise Refused("the upload holds no file")
        except MultipartParseError:
            shutil.rmtree(folder, ignore_errors=True)
            raise Refused("the upload is malformed (not a well-formed form)") from None
        except BaseException:
            target.close()
            shutil.rmtree(folder, ignore_errors=True)
            raise
        finally:
            target.close()
        async with s.lock:
            if s.running_run():
                shutil.rmtree(folder, ignore_errors=True)
                raise Refused("a run is going in this page: cancel it or wait for it to finish")
            s.stop_reads()  # of the file this one replaces
            if s.upload is not None:
                shutil.rmtree(s.upload.parent, ignore_errors=True)
            s.upload, s.name = target.path, target.name
            columns, reading, _ = choices({})
            job = await self.start(s, "inspect", worker.inspect, str(s.upload), columns, reading)
        stored = {"name": s.name, "stored": s.upload.name, "bytes": target.size}
        return JSONResponse({"job": job.id, **stored})

    async def _choices(self, request: Request) -> tuple[Columns, Reading, Settings]:
        body = b""
        async for chunk in request.stream():
            body += chunk
            if len(body) > MAX_CHOICES_BYTES:
                raise Refused("the choices are too long", status=413)
        try:
            data = json.loads(body)
        except (ValueError, UnicodeDecodeError):
            raise Refused("the choices are not JSON") from None
        return choices(data)

    async def inspect(self, request: Request) -> Response:
        s = self.session(request)
        columns, reading, _ = await self._choices(request)
        async with s.lock:
            if s.upload is None:
                raise Refused("drop a table or a project here first")
            s.stop_reads()  # the page shows only the latest read
            job = await self.start(s, "inspect", worker.inspect, str(s.upload), columns, reading)
        return JSONResponse({"job": job.id})

    async def run(self, request: Request) -> Response:
        s = self.session(request)
        columns, reading, settings = await self._choices(request)
        async with s.lock:
            if s.upload is None:
                raise Refused("drop a table or a project here first")
            if s.running_run():
                raise Refused("a run is going in this page: cancel it or wait for it to finish")
            job = await self.start(s, "run", worker.run, str(s.upload), columns, reading, settings)
        return JSONResponse({"job": job.id})

    async def status(self, request: Request) -> Response:
        _, job = self.job(request)
        return JSONResponse(job.view())

    async def cancel(self, request: Request) -> Response:
        _, job = self.job(request)
        if job.state == "running":
            job.stop()
        return JSONResponse(job.view())

    def _finished_run(self, request: Request) -> tuple[Job, Path]:
        _, job = self.job(request)
        if job.kind != "run" or job.state != "done" or job.folder is None:
            raise Refused("this run has not finished", status=409)
        return job, job.folder / "out"

    async def report(self, request: Request) -> Response:
        job, out = self._finished_run(request)
        page = out / "report.html"
        if not page.is_file():
            return PlainTextResponse("this run wrote no report.html", status_code=404)
        return FileResponse(
            page,
            media_type="text/html; charset=utf-8",
            headers={"Content-Security-Policy": CSP, "Cache-Control": "no-store"},
        )

    async def download(self, request: Request) -> Response:
        job, out = self._finished_run(request)
        assert job.result is not None
        names = [str(n) for n in job.result["files"]]
        data = await run_in_threadpool(_zip, out, names)
        return Response(
            data,
            media_type="application/zip",
            headers={"Content-Disposition": 'attachment; filename="zavorer-output.zip"'},
        )


def _zip(folder: Path, names: list[str]) -> bytes:
    """The files of a run (``run.json`` among them) as one zip, no folder inside."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            z.write(folder / name, name)
    return buffer.getvalue()


class _Guard:
    """Every request needs the token; a refusal is one line, never a stack trace."""

    def __init__(self, app: ASGIApp, state: App) -> None:
        self.app = app
        self.state = state

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http" and not self.state.allowed(scope):
            response = PlainTextResponse(
                "this address needs the token printed when zavorer serve started "
                "(open the whole address shown there)",
                status_code=403,
            )
            await response(scope, receive, send)
            return
        await self.app(scope, receive, send)


def create_app(token: str, root: Path, max_upload: int) -> tuple[ASGIApp, App]:
    """The ASGI app and its state (a folder ``root`` that is the app's alone)."""
    state = App(token, root, max_upload)

    def guarded(endpoint: Callable[[Request], Any]) -> Callable[[Request], Any]:
        async def call(request: Request) -> Response:
            try:
                response: Response = await endpoint(request)
            except Refused as e:
                return _refusal(e)
            return response

        return call

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        # The fork server imports the package and its libraries while the first page loads.
        threading.Thread(target=forkserver.ensure_running, daemon=True).start()
        try:
            yield
        finally:
            state.shutdown()

    session = "/api/session/{sid:str}"
    job = session + "/job/{jid:str}"
    routes = [
        Route("/", guarded(state.index)),
        Route("/api/session", guarded(state.new_session), methods=["POST"]),
        Route(session + "/end", guarded(state.end_session), methods=["POST"]),
        Route(session + "/upload", guarded(state.upload), methods=["POST"]),
        Route(session + "/inspect", guarded(state.inspect), methods=["POST"]),
        Route(session + "/run", guarded(state.run), methods=["POST"]),
        Route(job, guarded(state.status)),
        Route(job + "/cancel", guarded(state.cancel), methods=["POST"]),
        Route(job + "/report.html", guarded(state.report)),
        Route(job + "/download", guarded(state.download)),
    ]
    app = Starlette(routes=routes, lifespan=lifespan)
    return _Guard(app, state), state


def _listen(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
        sock.listen(64)
    except (OSError, OverflowError) as e:
        sock.close()
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        raise ZavorerInputError(f"cannot listen on {host} port {port}: {reason}") from None
    return sock


def serve(host: str, port: int, max_upload: int, open_browser: bool = False) -> int:
    """Run the app until interrupted; every upload and result is removed when it stops."""
    import uvicorn

    try:
        sock = _listen(host, port)
    except ZavorerInputError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    port = sock.getsockname()[1]
    token = secrets.token_urlsafe(32)
    root = Path(tempfile.mkdtemp(prefix="zavorer-serve-"))  # mode 0700
    try:
        app, _ = create_app(token, root, max_upload)
        shown = f"[{host}]" if ":" in host else host
        url = f"http://{shown}:{port}/?token={token}"
        print(f"zavorer serve: open {url}", flush=True)
        print(
            f"  uploads up to {_mib(max_upload)}; kept in {root} until this server stops (Ctrl+C)",
            flush=True,
        )
        if host not in ("127.0.0.1", "localhost", "::1"):
            print(f"  listening on {host}: others who have the address can use it", flush=True)
        if open_browser:
            webbrowser.open(url)
        config = uvicorn.Config(app, log_level="warning", lifespan="on", access_log=False)
        uvicorn.Server(config).run(sockets=[sock])
    finally:
        sock.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0
