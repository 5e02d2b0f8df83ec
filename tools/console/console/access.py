"""Who may use the console: the users file with salted scrypt hashes of their passwords, the sessions of
those logged in, and the check that a file of secrets is private."""
import hashlib
import hmac
import os
import secrets
import stat
import time
from pathlib import Path

# scrypt's cost: 16 MiB and some 50 ms per check, which makes guessing slow and a login still quick.
SCRYPT_COST = {"n": 2 ** 14, "r": 8, "p": 1}
SALT_BYTES = 16
SESSION_IDLE_SECONDS = 8 * 3600


class AccessError(Exception):
    """The users file or a user cannot be used; the message says what to do."""


def hash_password(password, salt=None):
    """'scrypt$N$R$P$SALT$HASH', the salt and hash in hexadecimal."""
    salt = salt if salt is not None else secrets.token_bytes(SALT_BYTES)
    digest = hashlib.scrypt(password.encode(), salt=salt, **SCRYPT_COST)
    return "scrypt${n}${r}${p}$".format(**SCRYPT_COST) + f"{salt.hex()}${digest.hex()}"


def password_matches(password, stored):
    try:
        scheme, n, r, p, salt, digest = stored.split("$")
        if scheme != "scrypt":
            return False
        computed = hashlib.scrypt(password.encode(), salt=bytes.fromhex(salt), n=int(n), r=int(r), p=int(p))
    except ValueError:
        return False
    return hmac.compare_digest(computed, bytes.fromhex(digest))


def check_private(path):
    """Refuses a users file that is no regular file, belongs to another user, or that other users may read
    or change: the passwords' hashes are to be guessed at nowhere but here."""
    status = os.stat(path)
    if not stat.S_ISREG(status.st_mode):
        raise AccessError(f"the users file '{path}' is not a regular file")
    if status.st_uid not in (os.geteuid(), 0):
        raise AccessError(f"the users file '{path}' belongs to another user (uid {status.st_uid}), who could change "
                          f"it; give it to this user: chown {os.geteuid()} {path}")
    if status.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise AccessError(f"the users file '{path}' can be read or changed by other users; make it private: "
                          f"chmod 600 {path}")


def check_user_name(name):
    if not name or not name.isprintable() or any(character.isspace() for character in name):
        raise AccessError(f"'{name}' cannot be a user name: use printable characters without blanks")


class Users:
    """The users file: one 'NAME HASH' line per user, '#' starting a comment."""

    def __init__(self, path):
        self.path = Path(path)
        self.hashes = {}
        # Checked against for an unknown name, so that a refusal takes as long whether the name exists or not.
        self.decoy = hash_password(secrets.token_urlsafe(16))
        if self.path.exists():
            check_private(self.path)
            for number, line in enumerate(self.path.read_text().splitlines(), 1):
                if line.strip() and not line.lstrip().startswith("#"):
                    fields = line.split()
                    if len(fields) != 2:
                        raise AccessError(f"line {number} of the users file '{path}' is not 'NAME HASH': rewrite it "
                                          f"with zorixConsole --users {path} --add-user NAME")
                    self.hashes[fields[0]] = fields[1]

    def verify(self, name, password):
        """Whether `password` is the user's; as slow for an unknown name as for a known one."""
        stored = self.hashes.get(name)
        matches = password_matches(password, stored or self.decoy)
        return stored is not None and matches

    def set_password(self, name, password):
        """Adds the user, or gives them a new password, and writes the file, private, in one step."""
        check_user_name(name)
        if not password:
            raise AccessError("an empty password is no password: give one")
        self.hashes[name] = hash_password(password)
        lines = ["# zorixConsole users: NAME scrypt$N$R$P$SALT$HASH; edit with zorixConsole --add-user NAME"]
        lines += [f"{user} {stored}" for user, stored in sorted(self.hashes.items())]
        written = self.path.with_name(self.path.name + ".new")
        descriptor = os.open(written, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as file:
            file.write("\n".join(lines) + "\n")
        os.chmod(written, 0o600)
        os.replace(written, self.path)


class Sessions:
    """The logged-in browsers: a random token in their cookie names the user and the token that their
    requests that change something carry in a header (the cookie alone cannot be sent by another site's
    page, but the header is the stronger guard)."""

    def __init__(self):
        self.sessions = {}

    def open(self, user):
        token = secrets.token_urlsafe(32)
        self.sessions[token] = {"user": user, "csrf": secrets.token_urlsafe(32), "seen": time.monotonic()}
        return token

    def find(self, token):
        """The session of `token`, None when there is none or it lay idle too long."""
        session = self.sessions.get(token or "")
        if session is None:
            return None
        now = time.monotonic()
        if now - session["seen"] > SESSION_IDLE_SECONDS:
            del self.sessions[token]
            return None
        session["seen"] = now
        return session

    def close(self, token):
        self.sessions.pop(token or "", None)
