"""The history view's data, from the history store that zorixArchiver writes (zorix.History): the events
of a time range with every component's state at its start, and every component's state at a moment.
Times cross the page as UTC milliseconds, as browsers count, and the store as TAI nanoseconds."""
import asyncio
import concurrent.futures

from aiohttp import web

import zorix

# A range with more events than this is cut, and the page says so: a browser draws some ten thousand
# bands with ease, not millions.
MOST_EVENTS = 20_000
NS_PER_MS = 1_000_000


class Timeline:
    """The store, read on one thread of its own, since an SQLite connection serves the thread that opened
    it."""

    def __init__(self, store, offset_ns):
        self.offset_ns = offset_ns
        self.reader = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="history")
        self.history = self.reader.submit(zorix.History, store).result()

    def tai(self, milliseconds):
        return milliseconds * NS_PER_MS + self.offset_ns

    def utc(self, nanoseconds):
        return None if nanoseconds is None else (nanoseconds - self.offset_ns) // NS_PER_MS

    async def read(self, call, *arguments):
        return await asyncio.get_running_loop().run_in_executor(self.reader, call, *arguments)

    def states(self, recorded):
        return [{"identity": state.identity, "state": state.state, "since": self.utc(state.since),
                 "liveness": state.liveness, "liveness_since": self.utc(state.liveness_since)} for state in recorded]

    async def changes(self, start, end):
        events = await self.read(self.history.changes, None, self.tai(start), self.tai(end))
        first = await self.read(self.history.at, self.tai(start))
        return {"from": start, "to": end, "start": self.states(first), "cut": len(events) > MOST_EVENTS,
                "events": [{"time": self.utc(event.time), "identity": event.identity, "kind": event.kind,
                            "value": event.value} for event in events[:MOST_EVENTS] if event.identity]}

    async def at(self, moment):
        return {"time": moment, "states": self.states(await self.read(self.history.at, self.tai(moment)))}

    def close(self):
        self.reader.submit(self.history.close).result()
        self.reader.shutdown()


def milliseconds(request, name):
    try:
        return int(request.query[name])
    except (KeyError, ValueError):
        raise web.HTTPBadRequest(text=f"give {name} as UTC milliseconds since 1970") from None


async def history_changes(request):
    start, end = milliseconds(request, "from"), milliseconds(request, "to")
    if end <= start:
        return web.json_response({"error": "the range ends before it starts"}, status=400)
    try:
        return web.json_response(await request.app["console"].history.changes(start, end))
    except Exception as error:  # the store's errors, and its driver's
        return web.json_response({"error": str(error)}, status=502)


async def history_at(request):
    moment = milliseconds(request, "time")
    try:
        return web.json_response(await request.app["console"].history.at(moment))
    except Exception as error:  # the store's errors, and its driver's
        return web.json_response({"error": str(error)}, status=502)


def add_history_routes(application):
    application.add_routes([web.get("/api/history/changes", history_changes), web.get("/api/history/at", history_at)])
