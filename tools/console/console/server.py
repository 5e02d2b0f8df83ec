"""The console's web application: the pages, the fleet's updates as server-sent events, the charts, and
the commands the browser sends, each checked for its user and written to the audit log."""
import asyncio
import concurrent.futures
import getpass
import hmac
import json
import logging
import secrets
from pathlib import Path

from aiohttp import web

import zorix

from . import chart
from .access import Sessions
from .timeline import add_history_routes

STATIC = Path(__file__).parent / "static"
SESSION_COOKIE = "zorixConsoleSession"
COMMAND_TIMEOUT_SECONDS = 10
# The commands whose buttons ask first, and any command that leads into one of these states.
CONFIRMED_COMMANDS = {"Exit", "Off"}
CONFIRMED_TARGETS = {"Off"}
# Charts drawn are kept by their document, the oldest dropped beyond this many.
CHARTS_KEPT = 200
# A comment line of server-sent events every so often keeps proxies from closing a quiet stream.
KEEPALIVE_SECONDS = 15

SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                               "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}

audit = logging.getLogger("zorix.console.audit")


class Console:
    """What the handlers share: the fleet, the registry's trust settings, the users and their sessions,
    and one client per component commanded."""

    def __init__(self, fleet, users=None, history=None, tls=False):
        self.fleet = fleet
        self.users = users
        self.history = history
        self.tls = tls
        self.sessions = Sessions()
        self.clients = {}
        self.charts = {}
        # Without users, the one operator on this host: the page still carries a token for what it posts.
        self.local_session = {"user": f"{getpass.getuser()} (loopback)", "csrf": secrets.token_urlsafe(32)}
        # Commands wait for replies on these threads, so that a slow component holds up nothing else.
        self.executor = concurrent.futures.ThreadPoolExecutor(8, thread_name_prefix="console")

    def session_of(self, request):
        if self.users is None:
            return self.local_session
        return self.sessions.find(request.cookies.get(SESSION_COOKIE))

    async def run(self, call, *arguments):
        return await asyncio.get_running_loop().run_in_executor(self.executor, call, *arguments)

    async def client(self, identity):
        if identity not in self.clients:
            self.clients[identity] = await self.run(
                lambda: zorix.Client(identity, self.fleet.registry, COMMAND_TIMEOUT_SECONDS, **self.fleet.trust))
        return self.clients[identity]

    async def close(self):
        for client in self.clients.values():
            await self.run(client.close)
        self.executor.shutdown(wait=False)
        if self.history is not None:
            self.history.close()


def error_reply(text, status=400):
    return web.json_response({"error": text}, status=status)


def failure_text(error):
    return str(error).strip() or type(error).__name__


@web.middleware
async def authenticated(request, handler):
    """Pages and data for those logged in; POSTs only with the session's token in X-CSRF-Token, as JSON,
    and from this console's own pages."""
    console = request.app["console"]
    if request.path in ("/login", "/logout") or request.path.startswith("/static/"):
        return await handler(request)
    session = console.session_of(request)
    if session is None:
        if request.path.startswith("/api/"):
            return error_reply("log in first", 401)
        raise web.HTTPFound("/login")
    if request.method == "POST":
        if not hmac.compare_digest(request.headers.get("X-CSRF-Token", ""), session["csrf"]):
            return error_reply("the request lacks this session's token: reload the page", 403)
        if request.content_type != "application/json":
            return error_reply("commands are sent as JSON", 415)
    request["session"] = session
    return await handler(request)


async def add_security_headers(request, response):
    response.headers.update(SECURITY_HEADERS)


def same_origin(request):
    """A form posted from another site's page carries that site as its Origin."""
    origin = request.headers.get("Origin")
    return origin is None or origin == f"{request.scheme}://{request.host}"


# Pages

async def index(request):
    return web.FileResponse(STATIC / "index.html")


async def login_page(request):
    return web.FileResponse(STATIC / "login.html")


async def log_in(request):
    console = request.app["console"]
    if console.users is None:
        raise web.HTTPFound("/")
    form = await request.post()
    name, password = form.get("user", ""), form.get("password", "")
    # scrypt takes its time on purpose: not on the thread that serves everyone else.
    if not same_origin(request) or not await console.run(console.users.verify, name, password):
        audit.info("login refused for user %s from %s", json.dumps(name), request.remote)
        raise web.HTTPFound("/login?refused")
    audit.info("user %s logged in from %s", json.dumps(name), request.remote)
    found = web.HTTPFound("/")
    found.set_cookie(SESSION_COOKIE, console.sessions.open(name), httponly=True, secure=console.tls,
                     samesite="Strict", path="/")
    raise found


async def log_out(request):
    console = request.app["console"]
    if same_origin(request):
        console.sessions.close(request.cookies.get(SESSION_COOKIE))
    found = web.HTTPFound("/login")
    found.del_cookie(SESSION_COOKIE, path="/")
    raise found


# Data

async def session_info(request):
    console = request.app["console"]
    return web.json_response({"user": request["session"]["user"], "csrf": request["session"]["csrf"],
                              "login": console.users is not None, "history": console.history is not None,
                              "registry": console.fleet.registry})


async def fleet_events(request):
    """The members as server-sent events: a snapshot of all, then each as it changes."""
    fleet = request.app["console"].fleet
    response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await response.prepare(request)
    queue = fleet.follow()
    try:
        await response.write(f"event: snapshot\ndata: {json.dumps(fleet.snapshot())}\n\n".encode())
        while True:
            try:
                record = await asyncio.wait_for(queue.get(), KEEPALIVE_SECONDS)
            except asyncio.TimeoutError:
                await response.write(b": still here\n\n")
                continue
            if record is None:
                break
            batch = [record]
            while not queue.empty() and batch[-1] is not None:
                batch.append(queue.get_nowait())
            ended = batch[-1] is None
            lines = "".join(f"event: member\ndata: {json.dumps(item)}\n\n" for item in batch if item is not None)
            await response.write(lines.encode())
            if ended:
                break
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    finally:
        fleet.unfollow(queue)
    return response


async def component_chart(request):
    console = request.app["console"]
    identity = request.query.get("identity", "")
    try:
        client = await console.client(identity)
        document = await console.run(client.model)
        if document not in console.charts:
            if len(console.charts) >= CHARTS_KEPT:
                console.charts.pop(next(iter(console.charts)))
            console.charts[document] = await chart.draw(document)
    except (zorix.Error, chart.ChartError) as error:
        return error_reply(failure_text(error), 502)
    drawn = console.charts[document]
    return web.json_response({"svg": drawn.svg, "states": drawn.states})


def needs_confirmation(command):
    return command.name in CONFIRMED_COMMANDS or any(
        target in CONFIRMED_TARGETS for transition in command.transitions for target in transition.targets)


async def accepted_commands(request):
    console = request.app["console"]
    try:
        client = await console.client(request.query.get("identity", ""))
        accepted = await console.run(client.accepted_commands)
    except zorix.Error as error:
        return error_reply(failure_text(error), 502)
    return web.json_response({"commands": [{"name": command.name, "confirm": needs_confirmation(command)}
                                           for command in accepted]})


async def command_request(request):
    try:
        body = await request.json()
        identity, command = str(body["identity"]), str(body["command"])
        argument = body.get("argument")
    except (ValueError, KeyError, TypeError):
        raise web.HTTPBadRequest(text="a command is sent as {\"identity\": ..., \"command\": ...}")
    return identity, command, None if argument is None else str(argument)


def audit_command(request, command, identity, outcome):
    audit.info("user %s sent %s to %s: %s", json.dumps(request["session"]["user"]), json.dumps(command),
               json.dumps(identity), outcome)


async def send_command(request):
    console = request.app["console"]
    identity, command, argument = await command_request(request)
    try:
        client = await console.client(identity)
        reply = await asyncio.wrap_future(client.send_async(command, argument))
    except zorix.Error as error:
        audit_command(request, command, identity, "failed: " + json.dumps(failure_text(error)))
        return web.json_response({"identity": identity, "error": failure_text(error)})
    audit_command(request, command, identity, "replied " + json.dumps(reply))
    return web.json_response({"identity": identity, "reply": reply})


async def send_group_command(request):
    console = request.app["console"]
    try:
        body = await request.json()
        identities, command = [str(identity) for identity in body["identities"]], str(body["command"])
    except (ValueError, KeyError, TypeError):
        raise web.HTTPBadRequest(text="a group command is sent as {\"identities\": [...], \"command\": ...}")
    if not identities:
        return error_reply("select the components to send the command to")
    try:
        group = await console.run(lambda: zorix.Group(identities, console.fleet.registry, COMMAND_TIMEOUT_SECONDS,
                                                      **console.fleet.trust))
    except zorix.Error as error:
        return error_reply(failure_text(error), 502)
    try:
        sent = await console.run(group.send_async, command, None)
        results = []
        for identity, future in sent.items():
            try:
                reply = await asyncio.wrap_future(future)
                results.append({"identity": identity, "reply": reply})
                audit_command(request, command, identity, "replied " + json.dumps(reply))
            except zorix.Error as error:
                results.append({"identity": identity, "error": failure_text(error)})
                audit_command(request, command, identity, "failed: " + json.dumps(failure_text(error)))
    except zorix.Error as error:
        return error_reply(failure_text(error), 400)
    finally:
        await console.run(group.close)
    return web.json_response({"results": results})


def make_application(console):
    application = web.Application(middlewares=[authenticated])
    application["console"] = console
    application.on_response_prepare.append(add_security_headers)
    application.add_routes([
        web.get("/", index),
        web.get("/login", login_page),
        web.post("/login", log_in),
        web.post("/logout", log_out),
        web.get("/api/session", session_info),
        web.get("/api/events", fleet_events),
        web.get("/api/chart", component_chart),
        web.get("/api/commands", accepted_commands),
        web.post("/api/command", send_command),
        web.post("/api/group", send_group_command),
        web.static("/static", STATIC),
    ])
    if console.history is not None:
        add_history_routes(application)
    return application
