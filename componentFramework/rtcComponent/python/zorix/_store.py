"""The store of a fleet's state history: one table of events (states, gaps, liveness, the archiver's own
starts and stops) in SQLite or PostgreSQL, its schema, writes, queries and retention.

SQL is written once with "?" placeholders; PostgreSQL's driver gets them as "%s". Both servers read
`INSERT ... ON CONFLICT DO NOTHING`, which is how a state received twice is recorded once.
"""
import fnmatch
import os
import sqlite3
import urllib.parse
from typing import NamedTuple

SCHEMA_VERSION = 1
COLUMNS = ("time", "identity", "kind", "value", "number", "current", "missed", "publisher", "topic", "commands")


class HistoryEvent(NamedTuple):
    """One event as stored. `kind` is "state" (value: the state text), "gap" (value: "missed", "restarted"
    or "dropped", with the count in `missed` when known), "liveness" (value: the registry event) or
    "archiver" (value: "started" or "stopped", identity empty)."""

    time: int
    identity: str
    kind: str
    value: str
    number: int | None = None
    current: int | None = None
    missed: int | None = None
    publisher: str | None = None
    topic: str | None = None
    commands: str | None = None


# Each step brings the schema from the version before it to its own; a store is brought up to date in
# order. The unique index makes a state received twice (the current state sent again after a reconnection
# carries its first time and number) one row, and serves the last state of a component before a time.
_UPGRADES = {
    1: [
        """CREATE TABLE events (
             id {id_column},
             time BIGINT NOT NULL,
             identity TEXT NOT NULL,
             kind TEXT NOT NULL,
             value TEXT NOT NULL,
             number BIGINT,
             current SMALLINT,
             missed BIGINT,
             publisher TEXT,
             topic TEXT,
             commands TEXT)""",
        "CREATE UNIQUE INDEX events_by_component ON events (identity, kind, time, number)",
        "CREATE INDEX events_by_time ON events (time)",
        "CREATE TABLE components (identity TEXT PRIMARY KEY)",
    ],
}


class StoreError(Exception):
    """The store cannot be opened, or holds a schema this version does not know."""


def open_store(url, password_file=None, *, create=True):
    """The store at `url`: "sqlite:PATH" (or a plain path) for an SQLite file, made unless `create` is false,
    "postgresql://USER@HOST:PORT/DB" for a PostgreSQL database, whose password comes from `password_file`,
    PGPASSWORD or ~/.pgpass."""
    if url.startswith(("postgresql://", "postgres://")):
        return PostgresStore(url, password_file)
    if "://" in url and not url.startswith("sqlite:"):
        raise StoreError(f"'{url}' is no store: give sqlite:PATH or postgresql://USER@HOST:PORT/DATABASE")
    if password_file is not None:
        raise StoreError("a password file is for a PostgreSQL store; an SQLite file has no password")
    path = url.removeprefix("sqlite:").removeprefix("//") or "states.db"
    if not create and not os.path.exists(path):
        raise StoreError(f"there is no store {path}: name the file zorixArchiver writes")
    return SqliteStore(path)


class Store:
    """What both stores share: the schema, the writes, the queries and the retention over a DB-API connection."""

    placeholder = "?"
    id_column = ""
    driver_error = sqlite3.Error

    def __init__(self):
        self.connection = self.connect()

    def connect(self):
        raise NotImplementedError

    def reconnect(self):
        try:
            self.connection.close()
        except Exception:  # noqa: BLE001 - the old connection is broken anyway
            pass
        self.connection = self.connect()

    def close(self):
        self.connection.close()

    def sql(self, text):
        return text if self.placeholder == "?" else text.replace("?", self.placeholder)

    def query(self, text, parameters=()):
        """The rows of one query; a failure of the store raises StoreError."""
        try:
            cursor = self.connection.cursor()
            try:
                cursor.execute(self.sql(text), parameters)
                rows = cursor.fetchall()
            finally:
                cursor.close()
            # Ends the transaction PostgreSQL's driver opened, so that a reader sees later writes.
            self.connection.rollback()
        except self.driver_error as error:
            raise StoreError(f"the store {self} failed: {str(error).strip()}") from None
        return rows

    def transaction(self, statements):
        """Runs (sql, parameters) pairs, or callables taking a cursor, in one transaction."""
        cursor = self.connection.cursor()
        try:
            self.begin(cursor)
            for statement in statements:
                if callable(statement):
                    statement(cursor)
                else:
                    cursor.execute(self.sql(statement[0]), statement[1])
            self.connection.commit()
        except BaseException:
            self.connection.rollback()
            raise
        finally:
            cursor.close()

    def begin(self, cursor):
        pass

    # The schema

    def schema_version(self):
        if not self.has_table("schema_version"):
            return 0
        rows = self.query("SELECT version FROM schema_version")
        return rows[0][0] if rows else 0

    def create_or_upgrade(self):
        """Brings the schema to this version's, one transaction per step; refuses a newer one."""
        version = self.schema_version()
        if version > SCHEMA_VERSION:
            raise StoreError(f"the store holds schema version {version}, newer than this zorix's {SCHEMA_VERSION}: "
                             "update zorix")
        for step in range(version + 1, SCHEMA_VERSION + 1):
            statements = [(text.format(id_column=self.id_column), ()) for text in _UPGRADES[step]]
            if step == 1:
                statements.insert(0, ("CREATE TABLE schema_version (version INTEGER NOT NULL)", ()))
                statements.append(("INSERT INTO schema_version (version) VALUES (1)", ()))
            else:
                statements.append(("UPDATE schema_version SET version = ?", (step,)))
            self.transaction(statements)

    def check_schema(self):
        version = self.schema_version()
        if version != SCHEMA_VERSION:
            raise StoreError(f"the store holds schema version {version}, this zorix reads {SCHEMA_VERSION}: "
                             + ("run zorixArchiver on it once to create or upgrade it" if version < SCHEMA_VERSION
                                else "update zorix"))

    def has_table(self, name):
        raise NotImplementedError

    # Writing

    def write(self, rows):
        """Writes `rows` in one transaction; a state already recorded is skipped."""
        identities = sorted({(row.identity,) for row in rows})

        def insert(cursor):
            self.insert_rows(cursor, rows)
            cursor.executemany(self.sql("INSERT INTO components (identity) VALUES (?) ON CONFLICT DO NOTHING"),
                               identities)
        self.transaction([insert])

    def insert_rows(self, cursor, rows):
        marks = ", ".join("?" * len(COLUMNS))
        cursor.executemany(self.sql(f"INSERT INTO events ({', '.join(COLUMNS)}) VALUES ({marks}) ON CONFLICT DO NOTHING"),
                           rows)

    # Queries

    def identities(self, patterns=None):
        """The identities recorded, sorted; only those that `patterns` (identities or globs) match when given."""
        known = sorted(identity for (identity,) in self.query("SELECT identity FROM components"))
        if not patterns:
            return known
        return [identity for identity in known if any(fnmatch.fnmatchcase(identity, pattern) for pattern in patterns)]

    def events(self, identities=None, since=None, until=None):
        """The events from `since` (included) to `until` (excluded), of `identities` when given, in time order.
        The archiver's own events come with every selection."""
        conditions, parameters = [], []
        if since is not None:
            conditions.append("time >= ?")
            parameters.append(since)
        if until is not None:
            conditions.append("time < ?")
            parameters.append(until)
        if identities is not None:
            marks = ", ".join("?" * len(identities))
            conditions.append(f"(identity IN ({marks}) OR kind = 'archiver')" if identities else "kind = 'archiver'")
            parameters += identities
        where = f" WHERE {' AND '.join(conditions)}" if conditions else ""
        return [HistoryEvent(*row) for row in self.query(f"SELECT {', '.join(COLUMNS)} FROM events{where} ORDER BY time, id",
                                                parameters)]

    def last_events(self, kind, time, identities):
        """The last event of `kind` at or before `time` of each of `identities` that has one, by identity."""
        if not identities:
            return {}
        rows = self._last_of_each(", ".join(f"e.{column}" for column in COLUMNS), kind, "<=", time, identities)
        return {row[1]: HistoryEvent(*row) for row in rows}

    def _last_of_each(self, columns, kind, comparison, time, identities=None):
        # One query, an index lookup per component.
        where = f" WHERE c.identity IN ({', '.join('?' * len(identities))})" if identities else ""
        return self.query(f"SELECT {columns} FROM components c JOIN events e ON e.id = (SELECT id FROM events "
                          f"WHERE identity = c.identity AND kind = ? AND time {comparison} ? ORDER BY time DESC "
                          f"LIMIT 1){where}", (kind, time, *(identities or ())))

    # Retention

    def delete_before(self, cutoff, batch_rows=10_000):
        """Deletes the events before `cutoff` in transactions of `batch_rows`, as a generator that yields
        after each one (the caller writes in between). Each component keeps its last state and liveness
        event before the cutoff, so that its state at any later time is still known."""
        kept = [row[0] for kind in ("state", "liveness") for row in self._last_of_each("e.id", kind, "<", cutoff)]
        keep = f" AND id NOT IN ({', '.join('?' * len(kept))})" if kept else ""
        statement = (f"DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time < ?{keep} "
                     "ORDER BY time LIMIT ?)")
        while True:
            deleted = []
            self.transaction([lambda cursor: deleted.append(self.execute_count(cursor, statement,
                                                                               (cutoff, *kept, batch_rows)))])
            yield deleted[0]
            if deleted[0] < batch_rows:
                return

    def execute_count(self, cursor, statement, parameters):
        cursor.execute(self.sql(statement), parameters)
        return cursor.rowcount

    def cutoff_for_size(self, size_bytes):
        """The time before which events must go for the store to hold at most `size_bytes`, or None."""
        used = self.used_bytes()
        if used <= size_bytes:
            return None
        count = self.query("SELECT count(*) FROM events")[0][0]
        excess = count - int(count * size_bytes / used)
        rows = self.query("SELECT time FROM events ORDER BY time LIMIT 1 OFFSET ?", (max(excess - 1, 0),))
        return rows[0][0] + 1 if rows else None

    def used_bytes(self):
        raise NotImplementedError


class SqliteStore(Store):
    id_column = "INTEGER PRIMARY KEY"

    def __init__(self, path):
        self.path = path
        super().__init__()

    def connect(self):
        try:
            # Opened by one thread and used by the archiver's writer thread, one at a time.
            connection = sqlite3.connect(self.path, timeout=10, isolation_level=None, check_same_thread=False)
            # WAL: readers do not block the archiver, nor it them. NORMAL: a commit survives the archiver's
            # crash (it is in the log file the system holds), not a power cut.
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=NORMAL")
        except sqlite3.Error as error:
            raise StoreError(f"cannot open the SQLite store {self.path}: {error}") from None
        return connection

    def begin(self, cursor):
        # In autocommit mode, which keeps reads out of transactions; IMMEDIATE takes the write lock at once
        # rather than failing on it halfway.
        cursor.execute("BEGIN IMMEDIATE")

    def has_table(self, name):
        return bool(self.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)))

    def used_bytes(self):
        pages = self.query("PRAGMA page_count")[0][0] - self.query("PRAGMA freelist_count")[0][0]
        return pages * self.query("PRAGMA page_size")[0][0]

    def __repr__(self):
        return f"sqlite:{self.path}"


class PostgresStore(Store):
    placeholder = "%s"
    id_column = "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"

    def __init__(self, url, password_file):
        parts = urllib.parse.urlsplit(url)
        if parts.password is not None:
            raise StoreError("the store URL holds a password, which would show in process lists and logs: put it in "
                             "a file given with --password-file, in PGPASSWORD or in ~/.pgpass")
        self.url = url
        self.password = None
        if password_file is not None:
            try:
                with open(password_file) as secret:
                    self.password = secret.readline().rstrip("\n")
            except OSError as error:
                raise StoreError(f"cannot read the password file: {error}") from None
        super().__init__()

    def connect(self):
        try:
            import psycopg2
        except ImportError:
            raise StoreError("a PostgreSQL store needs psycopg2: apt-get install python3-psycopg2") from None
        self.driver_error = psycopg2.Error
        extra = {"password": self.password} if self.password is not None else {}
        try:
            return psycopg2.connect(self.url, connect_timeout=5, application_name="zorix history", **extra)
        except psycopg2.Error as error:
            raise StoreError(f"cannot connect to the PostgreSQL store {self}: {str(error).strip()}") from None

    def insert_rows(self, cursor, rows):
        from psycopg2.extras import execute_values
        # One statement per thousand rows, not one round trip per row.
        execute_values(cursor, f"INSERT INTO events ({', '.join(COLUMNS)}) VALUES %s ON CONFLICT DO NOTHING", rows,
                       page_size=1000)

    def has_table(self, name):
        return bool(self.query("SELECT 1 FROM information_schema.tables WHERE table_name = ? "
                               "AND table_schema = current_schema()", (name,)))

    def used_bytes(self):
        # The table keeps its size after a delete (the space is reused), so the rows' own size measures it.
        rows = self.query("SELECT count(*) * coalesce((SELECT avg(pg_column_size(recent.*)) FROM "
                          "(SELECT * FROM events ORDER BY id DESC LIMIT 1000) recent), 0) FROM events")
        return int(rows[0][0])

    def __repr__(self):
        parts = urllib.parse.urlsplit(self.url)
        return urllib.parse.urlunsplit(parts._replace(query=""))

