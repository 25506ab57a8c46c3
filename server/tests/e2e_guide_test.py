"""The students' guide (docs/protocol.md) against the built server.

Everything of the guide that a scripted client can provoke is read from the guide itself and checked
against the real server: the worked example, the table of what breaks one read per message, the
example table of error positions, each row of the error tables, the graded sessions, the sample
clients in Python, Node.js, Go, C++ and Rust and the Java and C steps, with what their pitfalls
name, and the port-in-use message. A row that the test does not know how to provoke fails, so a new row needs a way to
provoke it here, or a place among the rows that only a failure inside the server can cause.

usage: e2e_guide_test.py SERVER_BINARY GUIDE
"""

import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SERVER, GUIDE_PATH = sys.argv[1], sys.argv[2]
DEADLINE = 60  # seconds, for every wait
ELLIPSIS = "…"
PSS = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
OAEP = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


# ---------------------------------------------------------------------------------------------
# Reading the guide


with open(GUIDE_PATH, encoding="utf-8") as guide_file:
    GUIDE = guide_file.read()


def section(heading):
    """The text from the heading line to the next heading of the same or a higher level."""
    start = GUIDE.index("\n" + heading + "\n")
    level = heading.split(" ")[0]
    ends = [m.start() for m in re.finditer(r"\n#{1,%d} " % len(level), GUIDE[start + 1:])]
    return GUIDE[start:start + 1 + ends[0]] if ends else GUIDE[start:]


def split_cells(line):
    cells, cell = [], ""
    for i in range(1, len(line)):
        if line[i] == "|" and line[i - 1] != "\\":
            cells.append(cell.strip())
            cell = ""
        else:
            cell += line[i]
    return cells


def table_rows(text, header):
    """The rows of each table in text whose header line is header, as lists of cells."""
    rows, inside = [], False
    for line in text.splitlines():
        if line == header:
            inside = True
        elif inside and line.startswith("|---"):
            continue
        elif inside and line.startswith("| "):
            rows.append(split_cells(line))
        else:
            inside = False
    return rows


def unescape(cell):
    """A table cell as plain text: markdown's backslash escapes resolved."""
    return re.sub(r"\\([`|*_\\])", r"\1", cell)


def code_blocks(text, language):
    """The contents of the fenced code blocks of text opened with ```language, in order."""
    blocks, opened, lines = [], None, []
    for line in text.splitlines(keepends=True):
        if opened is None and line.startswith("```"):
            opened, lines = line[3:].strip(), []
        elif opened is not None and line.rstrip("\n") == "```":
            if opened == language:
                blocks.append("".join(lines))
            opened = None
        elif opened is not None:
            lines.append(line)
    return blocks


def pattern_of(text):
    """A regular expression for a text of the guide in which … stands for any value."""
    return ".+?".join(re.escape(part) for part in text.split(ELLIPSIS))


# ---------------------------------------------------------------------------------------------
# The server and its clients


class Server:
    def __init__(self, *arguments):
        self.process = subprocess.Popen([SERVER, *arguments], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lock = threading.Condition()
        self.text = {"out": "", "err": ""}
        self.closed = {"out": False, "err": False}
        self.readers = [threading.Thread(target=self.collect, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.process.stdout), ("err", self.process.stderr))]
        for reader in self.readers:
            reader.start()

    def collect(self, name, stream):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.lock:
                self.text[name] += chunk.decode("utf-8", "replace")
                self.lock.notify_all()
        with self.lock:
            self.closed[name] = True
            self.lock.notify_all()

    def wait_for(self, name, condition):
        with self.lock:
            self.lock.wait_for(lambda: condition(self.text[name]) or self.closed[name], DEADLINE)
            return condition(self.text[name])

    def wait_for_line(self, name, prefix, since=0):
        """The first whole line of the stream, from its character since on, that starts with prefix,
        or None at the deadline."""
        found = lambda text: re.search("^" + re.escape(prefix) + ".*\n", text[since:], flags=re.M)
        if not self.wait_for(name, found):
            return None
        with self.lock:
            return found(self.text[name]).group(0)

    def length(self, name):
        """Where the stream's next character will be: a client's lines from then on are its own,
        though its address may be an earlier client's."""
        with self.lock:
            return len(self.text[name])

    def lines_of(self, name, address, since=0):
        """The lines about the client at address, with the five rubric lines after its score."""
        with self.lock:
            lines = self.text[name][since:].splitlines()
        own = []
        for i, line in enumerate(lines):
            if line.startswith("[%s] " % address):
                own.append(line)
                if line.startswith("[%s] disconnected." % address):
                    own += lines[i + 1:i + 6]
        return own

    def stop(self):
        self.process.kill()
        self.process.wait(DEADLINE)
        for reader in self.readers:
            reader.join(DEADLINE)


class Client:
    server = None  # the one server of the test, set once it runs

    def __init__(self):
        # A client's lines are those from here on: its address may be an earlier client's.
        self.since = {name: Client.server.length(name) for name in ("out", "err")}
        self.sock = socket.create_connection(("127.0.0.1", 2222), timeout=DEADLINE)
        self.address = "%s:%d" % self.sock.getsockname()

    def send(self, data):
        self.sock.sendall(data)

    def receive(self):
        """One answer of the server, read until it is complete JSON; None when the server closes."""
        data = b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            data += chunk
            try:
                json.loads(data)
                return data
            except ValueError:
                pass

    def hello(self):
        nonce = os.urandom(32)
        self.send(compact({"signed_message": [], "pub_key": "", "nonce": list(nonce)}))
        answer = json.loads(self.receive())
        return serialization.load_pem_public_key(answer["pub_key"].encode())

    def wait_closed(self):
        return self.sock.recv(65536) == b""

    def close(self):
        self.sock.close()


def compact(message):
    return json.dumps(message, separators=(",", ":")).encode()


def encrypted_message(server_key, text=b"hello", key=None, nonce=None, flip_tag=False,
                      wrapped_size=None, label=None, tag_size=16, nonce_in_front=False, spaced=False):
    key = key if key is not None else os.urandom(32)
    nonce = nonce if nonce is not None else os.urandom(12)
    wrapped = server_key.encrypt(key, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()),
                                                   algorithm=hashes.SHA256(), label=label))
    if wrapped_size is not None:
        wrapped = wrapped[:wrapped_size]
    sealed = bytearray(AESGCM(key if len(key) == 32 else os.urandom(32)).encrypt(
        nonce if len(nonce) == 12 else os.urandom(12), text, None))
    if flip_tag:
        sealed[-1] ^= 1
    # GCM's shorter tags are the full tag's first bytes.
    sealed = (nonce if nonce_in_front else b"") + sealed[:len(sealed) - 16 + tag_size]
    message = {"encrypted_key": list(wrapped), "nonce_bytes": list(nonce), "ciphertext": list(sealed)}
    return json.dumps(message).encode() if spaced else compact(message)


def error_after(server, client, send):
    """The error line of client after send(client), without its address and closing words."""
    send(client)
    line = server.wait_for_line("err", "[%s] " % client.address, client.since["err"])
    client.close()
    if line is None:
        return None
    return line[len("[%s] " % client.address):].removesuffix("; closing the connection\n")


def hello_then(message_of_key):
    """A sender: a correct hello, then the message made from the server's key."""
    return lambda client: client.send(message_of_key(client.hello()))


def sent(data):
    return lambda client: client.send(data)


# ---------------------------------------------------------------------------------------------
# The guide's examples and rows, and how to provoke each

NONCE = "[" + ",".join(["7"] * 32) + "]"
EXAMPLE_HELLO = code_blocks(section("### The hello"), "json")[0].strip().encode()
EXAMPLE_MESSAGE = code_blocks(section("### An encrypted message"), "json")[0].strip().encode()


def nonce_of(count):
    return '{"signed_message":[],"pub_key":"","nonce":[' + ",".join(["7"] * count) + "]}"


# The cells of the example table's first column, and what each sends.
EXAMPLES = {
    "`{}` as the hello": sent(b"{}"),
    "`[]` as the hello": sent(b"[]"),
    '`{"signed_message":[],"pub_key":"hello"}`': sent(b'{"signed_message":[],"pub_key":"hello"}'),
    '`{"signed_message":[],"pub_key":"","nonce":[7,7,…,7]}` with 31 sevens': sent(nonce_of(31).encode()),
    '`{"signed_message":[],"pub_key":"","nonce":[7,7,…,7]}` with 33 sevens': sent(nonce_of(33).encode()),
    '`{"signed_message":"AAEC",` …': sent(b'{"signed_message":"AAEC","pub_key":"","nonce":[]}'),
    '`{"signed_message":[],"pub_key":"","nonce":[-56,` …': sent(b'{"signed_message":[],"pub_key":"","nonce":[-56,1]}'),
    '`{"signed_message":[1,2,]}`': sent(b'{"signed_message":[1,2,]}'),
    '`{"pub_key":"C:\\keys"}`': sent(b'{"pub_key":"C:\\keys"}'),
    '`{"pub_key":"a` and a raw line feed, then `b"}`': sent(b'{"pub_key":"a\nb"}'),
    '`{"pub_key":"ab` and the byte 0xFF, then `cd"}`': sent(b'{"pub_key":"ab\xffcd"}'),
    '`{"signed_message":[],"signed_message":[]}`': sent(b'{"signed_message":[],"signed_message":[]}'),
    "the 158-byte hello of section 3, followed in the same read by the first encrypted message":
        sent(EXAMPLE_HELLO + EXAMPLE_MESSAGE),
    "the same hello sent again after the hello answer": hello_then(lambda key: EXAMPLE_HELLO),
}
# The first cell's alternatives give the same error; each is sent.
EXAMPLE_ALTERNATIVES = {
    "`h`, `'`, a byte-order mark or the two length bytes of Java's `writeUTF` at the start":
        [sent(b"h"), sent(b"'"), sent(b"\xef\xbb\xbf{}"),
         sent(len(EXAMPLE_HELLO).to_bytes(2, "big") + EXAMPLE_HELLO)],
}

# Each decoding error of the table, by its text, and a hello (or message after a hello) causing it.
DECODING = {
    "EOF while parsing a value": sent(b" \n"),
    "EOF while parsing a list": sent(b'{"signed_message":[1,2'),
    "EOF while parsing an object": sent(b'{"signed_message":[]'),
    "EOF while parsing a string": sent(b'{"pub_key":"abc'),
    "expected `:`": sent(b'{"nonce" [1,2]}'),
    "expected `,` or `]`": sent(b'{"signed_message":[1 2]}'),
    "expected `,` or `}`": sent(b'{"signed_message":[] "pub_key":""}'),
    "expected ident": sent(b'{"signed_message":nul}'),
    "expected value": sent(b"None"),
    "invalid escape": sent(b'{"pub_key":"C:\\keys"}'),
    "invalid number": sent(b'{"signed_message":[07]}'),
    "number out of range": sent(b'{"signed_message":[1e400]}'),
    "invalid unicode code point": sent('{"pub_key":"caf\xe9"}'.encode("latin-1")),
    "control character (\\u0000-\\u001F) found while parsing a string": sent(b'{"pub_key":"a\tb"}'),
    "key must be a string": sent(b"{'nonce': []}"),
    "lone leading surrogate in hex escape": sent(b'{"pub_key":"\\udc00"}'),
    "unexpected end of hex escape": sent(b'{"pub_key":"\\ud800x"}'),
    "trailing comma": sent(b'{"signed_message":[1,2,]}'),
    "trailing characters": sent(nonce_of(32).encode() + b"\x00"),
    "missing field `…`": sent(b'{"signed_message":[],"pub_key":"","nonceBytes":[]}'),
    "duplicate field `…`": sent(b'{"pub_key":"","pub_key":""}'),
    "invalid length …, expected an array of length 32": sent(nonce_of(31).encode()),
    "invalid length …, expected struct HelloMessage with 3 elements": sent(b"[]"),
    "invalid length …, expected struct EncryptedMessage with 3 elements": hello_then(lambda key: b"[[],[]]"),
    'invalid type: string "…", expected a sequence': sent(b'{"signed_message":"AAEC"}'),
    'invalid type: string "…", expected an array of length 32': sent(b'{"signed_message":[],"pub_key":"","nonce":"BwcH"}'),
    "invalid type: map, expected a sequence": sent(b'{"signed_message":{"type":"Buffer","data":[]}}'),
    "invalid type: null, expected a sequence": sent(b'{"signed_message":null}'),
    "invalid type: sequence, expected a string": sent(b'{"signed_message":[],"pub_key":[45,45]}'),
    "invalid type: null, expected a string": sent(b'{"signed_message":[],"pub_key":null}'),
    "invalid type: integer `…`, expected a sequence": sent(b'{"signed_message":5}'),
    "invalid type: floating point `1.0`, expected u8": sent(b'{"signed_message":[1.0]}'),
    'invalid type: string "7", expected u8': sent(b'{"signed_message":["7"]}'),
    "invalid type: boolean `true`, expected u8": sent(b'{"signed_message":[true]}'),
    "invalid value: integer `-56`, expected u8": sent(b'{"signed_message":[-56]}'),
    "invalid value: integer `256`, expected u8": sent(b'{"signed_message":[256]}'),
    'invalid type: string "…", expected struct HelloMessage': sent(json.dumps(nonce_of(32)).encode()),
    "invalid type: null, expected struct HelloMessage": sent(b"null"),
}

# Each cryptography and connection error by its text: how to provoke it, or None for the rows that
# only a failure inside the server causes.
CRYPTOGRAPHY = {
    "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error":
        hello_then(lambda key: encrypted_message(key, wrapped_size=255)),
    "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): rng error, or …: internal error":
        None,
    "the AES key must be 256 bits": hello_then(lambda key: encrypted_message(key, key=os.urandom(16))),
    "the nonce must be 96 bits": hello_then(lambda key: encrypted_message(key, nonce=os.urandom(16))),
    "could not decrypt the message with the AES key and nonce":
        hello_then(lambda key: encrypted_message(key, flip_tag=True)),
    "could not encrypt the response": None,
}


def close_with_an_answer_unread(client):
    client.send(compact({"signed_message": [], "pub_key": "", "nonce": [1] * 32}))
    # Waiting for the answer to arrive, without reading it, before closing: the close then resets.
    client.sock.recv(1, socket.MSG_PEEK)
    client.close()


CONNECTION = {
    "Connection reset by peer (os error 104)": close_with_an_answer_unread,
    # Needs an answer that leaves in two writes, which no answer of this protocol does.
    "Broken pipe (os error 32)": None,
}


# ---------------------------------------------------------------------------------------------
# The checks


def check_error_rows(server, rows, provokers, prefix, positioned, what):
    for cells in rows:
        text = unescape(cells[0])
        check(text in provokers, "%s: no way to provoke the row %r" % (what, text))
        if provokers.get(text) is None:
            continue
        error = error_after(server, Client(), provokers[text])
        expected = prefix + pattern_of(text) + (r" at line \d+ column \d+" if positioned else "")
        check(error is not None and re.fullmatch(expected, error),
              "%s: the row %r, but the server said %r" % (what, text, error))
    stale = set(provokers) - {unescape(cells[0]) for cells in rows}
    check(not stale, "%s: rows no longer in the guide: %s" % (what, sorted(stale)))


def check_examples(server):
    rows = table_rows(section("### Where \"at line L column C\" points"), "| message sent | error |")
    check(len(rows) >= 10, "the example table of error positions was not found")
    for message, error_cell in rows:
        expected = re.sub(r"(column \d+) \(.*\)$", r"\1", unescape(error_cell))
        senders = EXAMPLE_ALTERNATIVES.get(message) or ([EXAMPLES[message]] if message in EXAMPLES else [])
        check(senders, "no way to send the example %r" % message)
        for send in senders:
            error = error_after(server, Client(), send)
            check(error == expected, "example %r: the guide says %r, the server %r" % (message, expected, error))


# The first column of the table of what happens to messages that break "one read is one message".
FRAMING = {
    "wrote one message in several pieces (Rust's `serde_json::to_writer` or `write!` on the socket)":
        sent(nonce_of(32).encode()[:60]),
    "sent a message longer than 4096 bytes": sent(b'{"signed_message":[' + b",".join([b"100"] * 1100) + b"]}"),
    "sent the next message without waiting": sent(nonce_of(32).encode() * 2),
    "sent a C string with its terminating zero byte": sent(nonce_of(32).encode() + b"\x00"),
}
# The rows after which nothing arrives: the client gives up and closes.
UNSENT = {"wrote into a buffer and never flushed it (a Java `PrintWriter`'s `print`)"}
# The rows after which the hello arrives only as the client gives up, and the end of the stream with it.
FLUSHED_AT_THE_END = {"wrote the hello into a Rust `BufWriter` and never flushed it"}


def check_flushed_at_the_end(server, console):
    """A client whose hello leaves only as it closes: the console of the guide's row."""
    client = Client()
    connected = server.wait_for_line("out", "[%s] connected" % client.address, client.since["out"])
    client.send(EXAMPLE_HELLO)
    client.close()
    check(connected is not None and server.wait_for_line("out", "[%s] disconnected." % client.address,
                                                         client.since["out"]),
          "a client whose hello leaves as it closes: its report")
    error_after(server, Client(), sent(b"x"))  # its line shows that any earlier error line is in
    lines = server.lines_of("out", client.address, client.since["out"])
    check(console == 'none: "[…] valid Hello Message" once your client gives up, and the score is 20'
          and lines[:3] == ["[%s] %s" % (client.address, line)
                            for line in ("connected", "valid Hello Message", "disconnected. Score: 20/100")]
          and server.lines_of("err", client.address, client.since["err"]) == [],
          "a client whose hello leaves as it closes: the guide says %r, the server printed %r" % (console, lines))


def check_nothing_sent(server, console):
    """A client that connects, sends nothing and closes: the console of the guide's row."""
    client = Client()
    connected = server.wait_for_line("out", "[%s] connected" % client.address, client.since["out"])
    client.close()
    check(connected is not None and server.wait_for_line("out", "[%s] disconnected." % client.address,
                                                         client.since["out"]),
          "a client that sends nothing: its report")
    error_after(server, Client(), sent(b"x"))  # its line shows that any earlier error line is in
    lines = server.lines_of("out", client.address, client.since["out"])
    check(console.startswith('none: the console shows only "[…] connected"') and console.endswith("the score is 0")
          and lines[:2] == ["[%s] connected" % client.address, "[%s] disconnected. Score: 0/100" % client.address]
          and server.lines_of("err", client.address, client.since["err"]) == [],
          "a client that sends nothing: the guide says %r, the server printed %r" % (console, lines))


def check_framing(server):
    rows = table_rows(section("## 5. How messages travel: one read is one message"),
                      "| you did this | the server saw | console error (inside \"invalid hello message: …\" or "
                      "\"message N: invalid encrypted message: …\") |")
    check(len(rows) == len(FRAMING) + len(UNSENT) + len(FLUSHED_AT_THE_END),
          "the framing table has the rows %r" % [cells[0] for cells in rows])
    for did, _, console in rows:
        if did in UNSENT:
            check_nothing_sent(server, console)
            continue
        if did in FLUSHED_AT_THE_END:
            check_flushed_at_the_end(server, console)
            continue
        check(did in FRAMING, "no way to do %r" % did)
        if did not in FRAMING:
            continue
        quoted = re.search(r'"([^"]*)"', console).group(1)
        error = error_after(server, Client(), FRAMING[did])
        check(error is not None and
              re.fullmatch("invalid hello message: " + pattern_of(quoted) + r"( at line \d+ column \d+)?", error),
              "%r: the guide says %r, the server %r" % (did, quoted, error))


def check_worked_example(server):
    hello_section = section("### The hello")
    check(len(EXAMPLE_HELLO) == int(re.search(r"\((\d+) bytes, one write\)", hello_section).group(1)),
          "the example hello's length")
    answer_section = section("### The hello answer")
    shortened = code_blocks(answer_section, "json")[0].strip()
    signature = json.loads(code_blocks(answer_section, "json")[1])
    head, tail = re.search(r'"signed_message":\[([\d,]+),…,([\d,]+)\]', shortened).groups()
    check(",".join(map(str, signature)).startswith(head) and ",".join(map(str, signature)).endswith(tail),
          "the shortened signature is the complete one's beginning and end")
    answer = re.sub(r'"signed_message":\[[^\]]*\]', '"signed_message":' + compact(signature).decode(), shortened)
    check(len(answer.encode()) == int(re.search(r"a message of (\d+) bytes", answer_section).group(1)),
          "the example answer's length")
    pem = code_blocks(answer_section, "")[-1]
    check(json.loads(answer)["pub_key"] == pem, "the PEM text is the answer's pub_key")
    check(json.loads(answer)["nonce"] == json.loads(EXAMPLE_HELLO)["nonce"], "the answer's nonce is the hello's")
    serialization.load_pem_public_key(pem.encode()).verify(bytes(signature), bytes(json.loads(EXAMPLE_HELLO)["nonce"]),
                                                           PSS, hashes.SHA256())
    message_section = section("### An encrypted message")
    check(len(EXAMPLE_MESSAGE) == int(re.search(r"(\d+) bytes in one", message_section).group(1)),
          "the example message's length")
    reply_section = section("### Its reply")
    reply = code_blocks(reply_section, "json")[0].strip().encode()
    check(len(reply) == int(re.search(r"reply \((\d+) bytes\)", reply_section).group(1)), "the example reply's length")

    # The guide's own check of the example, run as it stands.
    snippet = code_blocks(section("### Checking the example yourself"), "python")[0]
    printed = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=DEADLINE)
    promised = re.findall(r"# (b'.*')$", snippet, flags=re.M)
    check(printed.returncode == 0 and printed.stdout.splitlines() == promised,
          "the example check printed %r, the guide promises %r (%s)" % (printed.stdout, promised, printed.stderr))

    # The real server takes the example hello as it stands.
    client = Client()
    client.send(EXAMPLE_HELLO)
    real_answer = client.receive()
    client.close()
    check(real_answer is not None and json.loads(real_answer)["nonce"] == json.loads(EXAMPLE_HELLO)["nonce"],
          "the server echoes the example's nonce")
    largest = int(re.search(r"The hello answer is at most\s+(\d+) bytes", GUIDE).group(1))
    check(real_answer is not None and len(real_answer) <= largest, "the hello answer's size")
    check(server.wait_for_line("out", "[%s] valid Hello Message" % client.address, client.since["out"]) is not None,
          "the example hello is valid")


def listing(block, address):
    return [line.replace("127.0.0.1:50312", address).replace("127.0.0.1:50318", address)
            .replace("127.0.0.1:50324", address) for line in block.strip("\n").splitlines()]


def check_sessions(server):
    console = section("## 7. What the grading console shows")
    blocks = code_blocks(console, "")
    full, mistakes, one_message = blocks[1], blocks[2], blocks[3]

    def converse(messages):
        """Sends a hello and messages, each (text, key, nonce), random where None; the client's address."""
        client = Client()
        server_key = client.hello()
        for text, key, nonce in messages:
            client.send(encrypted_message(server_key, text.encode(), key=key, nonce=nonce))
            if client.receive() is None:
                break
        client.close()
        since = client.since["out"]
        check(server.wait_for_line("out", "[%s] disconnected." % client.address, since) is not None, "a report")
        server.wait_for("out", lambda text: text.count("\n", text.index("[%s] disconnected." % client.address, since)) >= 6)
        return client

    def compare(block, client, what):
        expected = listing(block, client.address)
        for line in expected:
            if line.endswith("; closing the connection"):
                # Written before the report, but collected from its own stream.
                server.wait_for("err", lambda text: line + "\n" in text[client.since["err"]:])
        out = server.lines_of("out", client.address, client.since["out"])
        err = server.lines_of("err", client.address, client.since["err"])
        check(out == [line for line in expected if not line.endswith("; closing the connection")],
              "%s: standard output %r" % (what, out))
        check(err == [line for line in expected if line.endswith("; closing the connection")],
              "%s: standard error %r" % (what, err))

    texts = re.findall(r'decrypted to "(.*)"', full)
    compare(full, converse([(text, None, None) for text in texts]), "the full graded session")

    # Message 2 has the nonce of message 1; message 3 a 16-byte AES key.
    first, second = re.findall(r'decrypted to "(.*)"', mistakes)
    nonce = os.urandom(12)
    compare(mistakes, converse([(first, None, nonce), (second, None, nonce), ("three", os.urandom(16), None)]),
            "the session with mistakes")

    client = converse([("one", None, None)])
    report = listing(one_message, client.address)
    check(server.lines_of("out", client.address, client.since["out"])[-6:] == report,
          "the report of a client with one correct message")


def check_early_close(server):
    """A client that closes right after its hello gets no error line and scores 20."""
    client = Client()
    client.send(EXAMPLE_HELLO)
    client.close()
    check(server.wait_for_line("out", "[%s] disconnected. Score: 20/100" % client.address, client.since["out"])
          is not None, "a hello and a close at once score 20")
    later = Client()
    check(error_after(server, later, sent(b"x")) is not None, "a later client's error line")
    check(server.lines_of("err", client.address, client.since["err"]) == [],
          "a hello and a close at once print no error line")


def check_sample_clients(server):
    python_client = code_blocks(section("### In Python (`cryptography`)"), "python")[0]
    node_client = code_blocks(section("### In Node.js (built-in `crypto` and `net`)"), "javascript")[0]
    promised = re.findall(r"`(the server sent back [^`]*)`", section("### In Python (`cryptography`)"))
    for name, command in (("Python", [sys.executable, "-c", python_client]), ("Node.js", ["node", "-e", node_client])):
        with server.lock:
            before = server.text["out"].count("disconnected. Score: 100/100")
        ran = subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE)
        check(ran.returncode == 0 and ran.stdout.splitlines() == promised,
              "the %s client printed %r (%s)" % (name, ran.stdout, ran.stderr))
        check(server.wait_for("out", lambda text: text.count("disconnected. Score: 100/100") > before),
              "the %s client scores 100" % name)


def check_serialised_uint8array(server):
    """The error the Node.js pitfalls name for a nonce that JSON.stringify made of a Uint8Array."""
    pitfalls = " ".join(section("### In Node.js (built-in `crypto` and `net`)").split())
    named = re.search(r'serialised `Uint8Array` fails with "([^"]*)"', pitfalls).group(1)
    uint8array = b'{"signed_message":[],"pub_key":"","nonce":{' + b",".join(
        b'"%d":7' % i for i in range(32)) + b"}}"
    error = error_after(server, Client(), sent(uint8array))
    check(error is not None and re.fullmatch(re.escape(named) + r" at line \d+ column \d+", error),
          "a serialised Uint8Array: the guide says %r, the server %r" % (named, error))


def check_port_in_use():
    block = code_blocks(section("## 9. Trying your client"), "")[0]
    second = subprocess.run([SERVER], capture_output=True, text=True, timeout=DEADLINE)
    check(second.returncode == 1 and second.stdout == "" and second.stderr == block,
          "a second server: status %d, %r" % (second.returncode, second.stderr))


# ---------------------------------------------------------------------------------------------
# The guide's other languages: the Go sample, the Java and C steps in clients of this test's own,
# and what the guide says of each language's traps, provoked by changing the guide's own code.

BUILD_DEADLINE = 300  # seconds, for a command that compiles first
# The toolchains that may be missing where their packages cannot be installed; C and Node.js are
# not optional, since the server's own packages bring gcc and the first sample needs Node.js.
# Rust is Debian's own (its cargo and rustc, with the crates that its packages put in its registry),
# whatever other toolchain the path may name first.
RUST_REGISTRY = "/usr/share/cargo/registry"
OPTIONAL_TOOLCHAINS = {
    "Go": (["go"], "golang-go"),
    "Java": (["java"], "openjdk-17-jdk-headless"),
    "Rust": (["/usr/bin/cargo", "/usr/bin/rustc", RUST_REGISTRY + "/openssl-0.*", RUST_REGISTRY + "/serde_json-1.*"],
             "cargo, rustc, librust-openssl-dev and librust-serde-json-dev"),
}
skipped = []


def has_toolchain(language):
    needs, packages = OPTIONAL_TOOLCHAINS[language]
    missing = [need for need in needs if not (glob.glob(need) if "/" in need else shutil.which(need))]
    if not missing:
        return True
    if language not in skipped:
        skipped.append(language)
        print("SKIPPED: the guide's %s code: no `%s` here (Debian's %s)" % (language, missing[0], packages), flush=True)
    return False


def plain(text):
    """Text of the guide as a reader reads it: markdown's escapes resolved, lines joined."""
    return " ".join(unescape(text).split())


# go keeps its build cache under the home folder, which a bare environment may not name.
ENVIRONMENT = dict(os.environ)
if "HOME" not in ENVIRONMENT and "XDG_CACHE_HOME" not in ENVIRONMENT and "GOCACHE" not in ENVIRONMENT:
    ENVIRONMENT["GOCACHE"] = os.path.join(tempfile.gettempdir(), "e2e_guide_test-go-cache")


def run(command, folder, deadline=BUILD_DEADLINE):
    try:
        return subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=deadline,
                              env=ENVIRONMENT)
    except subprocess.TimeoutExpired as expired:
        return subprocess.CompletedProcess(command, -1, expired.stdout or "", "timed out: %s" % (expired.stderr or ""))


def changed(code, old, new, what):
    """code with old replaced by new; a check fails when the guide's code no longer holds old."""
    check(re.search(old, code) is not None, "%s: the guide's code no longer holds %r" % (what, old))
    return re.sub(old, new, code)


def new_error_line(server, before, pattern):
    """The first error line printed after the stream held before characters, matching pattern."""
    line = r"^\[127\.0\.0\.1:\d+\] (%s); closing the connection$" % pattern
    server.wait_for("err", lambda text: re.search(line, text[before:], flags=re.M))
    with server.lock:
        found = re.search(line, server.text["err"][before:], flags=re.M)
    return found.group(1) if found else None


def scored_100(server, run_client):
    with server.lock:
        before = server.text["out"].count("disconnected. Score: 100/100")
    ran = run_client()
    return ran, server.wait_for("out", lambda text: text.count("disconnected. Score: 100/100") > before)


# The traps of a language's section, each made in its sample and what the guide says follows: an
# error line of the server's (the section quotes it, a position may follow), or the client's own
# standard error. (what, change from, change to, the server's error or None, the client's error)
GO_TRAPS = [
    ("[]byte fields", r" Bytes( +`json)", r" []byte\1",
     'invalid hello message: invalid type: string "", expected a sequence', None),
    ("no json tags", r' +`json:"[a-z_]+"`', "", "invalid hello message: missing field `signed_message`", None),
    ("the nonce given as the digest", r"digest := sha256\.Sum256\(helloNonce\)", "digest := helloNonce",
     None, "crypto/rsa: verification error"),
    ("the label of Go's documentation", r"serverKey, key, nil\)", 'serverKey, key, []byte("orders"))',
     "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error", None),
    ("gcm.Seal(nonce, nonce, …)", r"gcm\.Seal\(nil, nonce,", "gcm.Seal(nonce, nonce,",
     "could not decrypt the message with the AES key and nonce", None),
]
JAVA_TRAPS = [
    ("GCMParameterSpec(96, nonce)", r"new GCMParameterSpec\(128, nonce\)", "new GCMParameterSpec(96, nonce)",
     "could not decrypt the message with the AES key and nonce", None),
    ("OAEPWithSHA-256AndMGF1Padding without its parameters",
     r'getInstance\("RSA/ECB/OAEPPadding"\);\noaep\.init\(Cipher\.ENCRYPT_MODE, serverKey, new OAEPParameterSpec\(\n'
     r'[^;]*\);',
     'getInstance("RSA/ECB/OAEPWithSHA-256AndMGF1Padding");\noaep.init(Cipher.ENCRYPT_MODE, serverKey);',
     "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error", None),
]


def check_traps(server, heading, traps, run_code, code):
    """Each trap made in code and run: the server's error line or the client's error, as the guide says."""
    said = plain(section(heading))
    for what, old, new, server_error, client_error in traps:
        expected = server_error or client_error
        check(expected in said, "%s: the guide's %s does not say %r" % (what, heading, expected))
        with server.lock:
            before = len(server.text["err"])
        ran = run_code(changed(code, old, new, what))
        if server_error is not None:
            prefix = "" if server_error.startswith("invalid hello message: ") else "message 1: "
            found = new_error_line(server, before, re.escape(prefix + server_error) + r"(?: at line \d+ column \d+)?")
            check(found is not None, "%s: no server error %r; the client said %r" % (what, server_error, ran.stderr))
        else:
            check(ran.returncode != 0 and client_error in ran.stderr,
                  "%s: the client said %r (status %d)" % (what, ran.stderr, ran.returncode))


def go_runner(folder):
    def run_go(code):
        with open(os.path.join(folder, "client.go"), "w") as source:
            source.write(code)
        return run(["go", "run", "client.go"], folder)
    return run_go


JAVA_CLIENT = r"""
import java.io.*;
import java.net.*;
import java.nio.charset.StandardCharsets;
import java.security.*;
import java.security.spec.*;
import java.util.*;
import java.util.regex.*;
import javax.crypto.*;
import javax.crypto.spec.*;

// The guide's Java steps in a whole client; its JSON and its reading are this test's own.
public class GuideClient {
  static String json(byte[] bytes) {
    StringJoiner values = new StringJoiner(",", "[", "]");
    for (byte b : bytes) values.add(Integer.toString(b & 0xFF));
    return values.toString();
  }

  static byte[] field(String message, String name) {
    Matcher values = Pattern.compile("\"" + name + "\":\\[([0-9,]*)\\]").matcher(message);
    if (!values.find()) throw new IllegalStateException("no " + name + " in " + message);
    String[] numbers = values.group(1).isEmpty() ? new String[0] : values.group(1).split(",");
    byte[] bytes = new byte[numbers.length];
    for (int i = 0; i < numbers.length; i++) bytes[i] = (byte) Integer.parseInt(numbers[i]);
    return bytes;
  }

  // The server's answers are objects whose only } outside a string is their last byte.
  static String receive(InputStream in) throws IOException {
    ByteArrayOutputStream data = new ByteArrayOutputStream();
    byte[] chunk = new byte[65536];
    while (data.size() == 0 || data.toByteArray()[data.size() - 1] != '}') {
      int n = in.read(chunk);
      if (n < 0) throw new EOFException("the server closed the connection");
      data.write(chunk, 0, n);
    }
    return data.toString(StandardCharsets.UTF_8);
  }

  static void send(Socket socket, String json) throws IOException {
@SEND@
  }

  public static void main(String[] texts) throws Exception {
    try (Socket socket = new Socket("127.0.0.1", 2222)) {
      socket.setSoTimeout(60000);
      InputStream in = socket.getInputStream();
      byte[] helloNonce = new byte[32];
      new SecureRandom().nextBytes(helloNonce);
      send(socket, "{\"signed_message\":[],\"pub_key\":\"\",\"nonce\":" + json(helloNonce) + "}");
      String hello = receive(in);
      Matcher pubKey = Pattern.compile("\"pub_key\":\"([^\"]*)\"").matcher(hello);
      if (!pubKey.find()) throw new IllegalStateException("no pub_key in " + hello);
      String pem = pubKey.group(1).replace("\\n", "\n");
      byte[] signature = field(hello, "signed_message");
      for (String text : texts) {
@STEPS@
        send(socket, "{\"encrypted_key\":" + json(encryptedKey) + ",\"nonce_bytes\":" + json(nonce)
            + ",\"ciphertext\":" + json(ciphertext) + "}");
        String replyMessage = receive(in);
        byte[] reply = field(replyMessage, "encrypted_message");
        byte[] replyNonce = field(replyMessage, "nonce_bytes");
@REPLY@
        System.out.println((signatureOk ? "signature verified, " : "signature wrong, ") + "the server sent back " + answer);
      }
    }
  }
}
"""
JAVA_TEXTS = ["Hello, server!", "Second message"]


def java_runner(folder, blocks):
    """Runs the Java client made of the guide's three blocks, the steps given as code."""
    def run_java(steps):
        with open(os.path.join(folder, "GuideClient.java"), "w") as source:
            source.write(JAVA_CLIENT.replace("@STEPS@", steps).replace("@SEND@", blocks[1])
                         .replace("@REPLY@", blocks[2]))
        return run(["java", "GuideClient.java", *JAVA_TEXTS], folder)
    return run_java


def check_go_and_java(server):
    """The Go sample as it stands scores 100, and so does a Java client of the guide's Java steps;
    each language's traps, made in that code, give what its section says."""
    promised = re.findall(r"`(the server sent back [^`]*)`", section("### In Python (`cryptography`)"))
    with tempfile.TemporaryDirectory() as folder:
        if has_toolchain("Go"):
            heading = "### In Go (standard library only)"
            sample = code_blocks(section(heading), "go")[0]
            run_go = go_runner(folder)
            ran, scored = scored_100(server, lambda: run_go(sample))
            check(ran.returncode == 0 and ran.stdout.splitlines() == promised,
                  "the Go client printed %r (%s)" % (ran.stdout, ran.stderr))
            check(scored, "the Go client scores 100")
            check_traps(server, heading, GO_TRAPS, run_go, sample)
        if has_toolchain("Java"):
            heading = "### In Java (standard library only)"
            blocks = code_blocks(section(heading), "java")
            check(len(blocks) == 3, "the Java section has %d blocks, not the steps, the sending and the reply" % len(blocks))
            run_java = java_runner(folder, blocks)
            ran, scored = scored_100(server, lambda: run_java(blocks[0]))
            check(ran.returncode == 0 and ran.stdout.splitlines() == ["signature verified, " + line for line in promised],
                  "the Java client printed %r (%s)" % (ran.stdout, ran.stderr))
            check(scored, "the Java client scores 100")
            check_traps(server, heading, JAVA_TRAPS, run_java, blocks[0])


C_STEPS = r"""
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char *from_hex(const char *hex, int *len) {
  size_t n = strlen(hex) / 2;
  unsigned char *out = malloc(n + 1);
  for (size_t i = 0; i < n; ++i) sscanf(hex + 2 * i, "%2hhx", &out[i]);
  if (len) *len = (int)n;
  return out;
}

static void print_hex(const char *name, const unsigned char *data, size_t len) {
  printf("%s=", name);
  for (size_t i = 0; i < len; ++i) printf("%02x", data[i]);
  printf("\n");
}

/* encrypt PEM HELLO_NONCE SIGNATURE TEXT */
static int encrypt_step(char **argv) {
@INPUTS@
  pem = argv[2];
  hello_nonce = from_hex(argv[3], NULL);
  signature = from_hex(argv[4], NULL);
  text = (const unsigned char *)argv[5];
  text_len = (int)strlen(argv[5]);
@STEPS@
  printf("ok=%d\n", signature_ok && random_ok && wrapped && encrypted);
  print_hex("aes_key", aes_key, sizeof aes_key);
  print_hex("nonce", nonce, sizeof nonce);
  print_hex("encrypted_key", encrypted_key, encrypted_key_len);
  print_hex("ciphertext", ciphertext, (size_t)ciphertext_len);
  return 0;
}

/* decrypt AES_KEY REPLY REPLY_NONCE, with the types the guide gives */
static int decrypt_step(char **argv) {
  unsigned char aes_key[32];
  memcpy(aes_key, from_hex(argv[2], NULL), sizeof aes_key);
  int reply_len;
  const unsigned char *reply = from_hex(argv[3], &reply_len);
  const unsigned char *reply_nonce = from_hex(argv[4], NULL);
@REPLY@
  printf("ok=%d\n", decrypted);
  printf("answer=%.*s\n", answer_len, (const char *)answer);
  return 0;
}

int main(int argc, char **argv) {
  return argc > 1 && strcmp(argv[1], "encrypt") == 0 ? encrypt_step(argv) : decrypt_step(argv);
}
"""

# A wrong hello, so that the server closes; then two writes: the first is answered with a reset,
# the second meets it.
C_WRITE_AFTER_CLOSE = r"""
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

@SEND_ALL@

int main(void) {
  @FIRST@
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(2222)};
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  struct timeval limit = {.tv_sec = 60};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return 2;
  const unsigned char wrong[] = "x";
  unsigned char byte;
  if (send_all(fd, wrong, 1) != 0 || recv(fd, &byte, 1, 0) != 0) return 3;
  if (send_all(fd, wrong, 1) != 0) return 4;
  struct pollfd reset = {.fd = fd, .events = 0};
  if (poll(&reset, 1, 60000) != 1) return 5;
  if (send_all(fd, wrong, 1) != 0) {
    printf("send_all: %s\n", strerror(errno));
    return 0;
  }
  return 6;
}
"""
# (what, change to send_all, first statement of main, what the shell shows, the guide's words)
C_WRITES_AFTER_CLOSE = [
    ("with MSG_NOSIGNAL", ("", ""), "", "send_all: Broken pipe\nexit status 0\n", '`EPIPE` ("Broken pipe")'),
    ("without it", ("MSG_NOSIGNAL", "0"), "", "exit status 141\n", "no output, exit status 141 in the shell"),
    ("without it, SIGPIPE ignored", ("MSG_NOSIGNAL", "0"), "signal(SIGPIPE, SIG_IGN);",
     "send_all: Broken pipe\nexit status 0\n", "`signal(SIGPIPE, SIG_IGN)`"),
]


def compile_c(folder, name, code):
    with open(os.path.join(folder, name + ".c"), "w") as source:
        source.write(code)
    built = run(["gcc", "-std=c11", "-D_DEFAULT_SOURCE", "-Wall", "-Wextra", "-Werror", "-o", name,
                 name + ".c", "-lcrypto"], folder)
    check(built.returncode == 0, "the guide's C code in %s.c does not compile: %s" % (name, built.stderr))
    return built.returncode == 0


def key_values(output):
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


def check_c(server):
    """The guide's C steps, with the input types it gives, compiled with every warning an error:
    they encrypt a message that the server decrypts and decrypt its reply. And its send_all, in a
    client that writes after the server has closed, with and without MSG_NOSIGNAL."""
    heading = "### In C (OpenSSL 3)"
    blocks = code_blocks(section(heading), "c")
    check(len(blocks) == 4, "the C section has %d blocks, not the inputs, the steps, the reply and send_all" % len(blocks))
    if len(blocks) != 4:
        return
    inputs, steps, reply_step, send_all = blocks
    with tempfile.TemporaryDirectory() as folder:
        if compile_c(folder, "steps", C_STEPS.replace("@INPUTS@", inputs).replace("@STEPS@", steps)
                     .replace("@REPLY@", reply_step)):
            client = Client()
            hello_nonce = os.urandom(32)
            client.send(compact({"signed_message": [], "pub_key": "", "nonce": list(hello_nonce)}))
            answer = json.loads(client.receive())
            text = "Hello from C"
            encrypted = key_values(run(["./steps", "encrypt", answer["pub_key"], hello_nonce.hex(),
                                        bytes(answer["signed_message"]).hex(), text], folder).stdout)
            check(encrypted.get("ok") == "1", "the C steps: %r" % encrypted)
            if encrypted.get("ok") == "1":
                client.send(compact({"encrypted_key": list(bytes.fromhex(encrypted["encrypted_key"])),
                                     "nonce_bytes": list(bytes.fromhex(encrypted["nonce"])),
                                     "ciphertext": list(bytes.fromhex(encrypted["ciphertext"]))}))
                reply = json.loads(client.receive() or b"null")
                check(reply is not None and server.wait_for_line(
                    "out", '[%s] message 1: decrypted to "%s"' % (client.address, text), client.since["out"]) is not None,
                    "the server decrypts the C steps' message")
                if reply is not None:
                    decrypted = key_values(run(["./steps", "decrypt", encrypted["aes_key"],
                                                bytes(reply["encrypted_message"]).hex(),
                                                bytes(reply["nonce_bytes"]).hex()], folder).stdout)
                    check(decrypted == {"ok": "1", "answer": text}, "the C reply step: %r" % decrypted)
            client.close()
        said = plain(section(heading))
        for what, (old, new), first, shown, words in C_WRITES_AFTER_CLOSE:
            check(words in said, "a C write after the close %s: the guide does not say %r" % (what, words))
            code = C_WRITE_AFTER_CLOSE.replace("@SEND_ALL@", send_all.replace(old, new) if old else send_all)
            if compile_c(folder, "after_close", code.replace("@FIRST@", first)):
                ran = run(["/bin/sh", "-c", './after_close; echo "exit status $?"'], folder, DEADLINE)
                check(ran.stdout == shown, "a C write after the close %s showed %r, not %r" % (what, ran.stdout, shown))


# Clients that send a hello, wait until its answer has arrived, close without reading it and print
# their own address.
UNREAD_CLOSES = {
    "C": ("after_answer.c", ["sh", "-c", "gcc -std=c11 -D_DEFAULT_SOURCE -o after_answer after_answer.c && ./after_answer"], r"""
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(2222)}, own;
  socklen_t size = sizeof own;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return 2;
  const char *hello = "@HELLO@";
  struct pollfd answer = {.fd = fd, .events = POLLIN};
  if (send(fd, hello, strlen(hello), 0) < 0 || poll(&answer, 1, 60000) != 1) return 3;
  getsockname(fd, (struct sockaddr *)&own, &size);
  printf("127.0.0.1:%d\n", ntohs(own.sin_port));
  close(fd);
  return 0;
}
"""),
    "C++": ("after_answer.cpp", ["sh", "-c", "g++ -std=c++17 -o after_answer after_answer.cpp && ./after_answer"], r"""
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>

// The socket closed by its owner's destructor, as C++ code usually does.
struct Connection {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ~Connection() { close(fd); }
};

int main() {
  Connection connection;
  sockaddr_in address{}, own{};
  address.sin_family = AF_INET;
  address.sin_port = htons(2222);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t size = sizeof own;
  if (connect(connection.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return 2;
  const std::string hello = "@HELLO@";
  pollfd answer{connection.fd, POLLIN, 0};
  if (send(connection.fd, hello.data(), hello.size(), 0) < 0 || poll(&answer, 1, 60000) != 1) return 3;
  getsockname(connection.fd, reinterpret_cast<sockaddr *>(&own), &size);
  std::cout << "127.0.0.1:" << ntohs(own.sin_port) << std::endl;
}
"""),
    "Rust": ("after_answer.rs", ["sh", "-c", "/usr/bin/rustc -o after_answer after_answer.rs && ./after_answer"], r"""
use std::io::Write;
use std::net::TcpStream;
use std::time::Duration;

fn main() {
    let mut stream = TcpStream::connect("127.0.0.1:2222").unwrap();
    stream.set_read_timeout(Some(Duration::from_secs(60))).unwrap();
    stream.write_all(b"@HELLO@").unwrap();
    stream.peek(&mut [0u8; 1]).unwrap();
    println!("{}", stream.local_addr().unwrap());
}
"""),
    "Python": ("after_answer.py", [sys.executable, "after_answer.py"], r"""
import socket
sock = socket.create_connection(("127.0.0.1", 2222), timeout=60)
sock.sendall(b'@HELLO@')
sock.recv(1, socket.MSG_PEEK)
print("%s:%d" % sock.getsockname())
sock.close()
"""),
    "Go": ("after_answer.go", ["go", "run", "after_answer.go"], r"""
package main

import (
	"fmt"
	"net"
	"syscall"
	"time"
)

func main() {
	conn, err := net.Dial("tcp", "127.0.0.1:2222")
	if err != nil {
		panic(err)
	}
	conn.SetDeadline(time.Now().Add(60 * time.Second))
	conn.Write([]byte("@HELLO@"))
	raw, _ := conn.(*net.TCPConn).SyscallConn()
	raw.Read(func(fd uintptr) bool {
		var b [1]byte
		n, _, _ := syscall.Recvfrom(int(fd), b[:], syscall.MSG_PEEK|syscall.MSG_DONTWAIT)
		return n > 0
	})
	fmt.Println(conn.LocalAddr())
	conn.Close()
}
"""),
    "Java": ("AfterAnswer.java", ["java", "AfterAnswer.java"], r"""
import java.net.Socket;

public class AfterAnswer {
  public static void main(String[] args) throws Exception {
    Socket socket = new Socket("127.0.0.1", 2222);
    socket.getOutputStream().write("@HELLO@".getBytes("UTF-8"));
    long deadline = System.currentTimeMillis() + 60000;
    while (socket.getInputStream().available() == 0 && System.currentTimeMillis() < deadline) Thread.sleep(1);
    System.out.println("127.0.0.1:" + socket.getLocalPort());
    socket.close();
  }
}
"""),
    "Node.js": ("after_answer.js", ["node", "after_answer.js"], r"""
const net = require('node:net');
const socket = net.connect(2222, '127.0.0.1', () => socket.write('@HELLO@'));
socket.setTimeout(60000, () => socket.destroy());
socket.once('data', () => { console.log(`127.0.0.1:${socket.localPort}`); socket.destroy(); });
"""),
}


def check_unread_closes(server):
    """Which languages' close of a connection with an answer unread makes "Connection reset by peer"."""
    rows = table_rows(section("### Connection errors"),
                      '| a client that closes with an answer unread, in | "Connection reset by peer" |')
    named = [(language, said.split(":")[0]) for cells in rows for said in [cells[1]]
             for language in re.findall(r"(C\+\+|C|Python|Go|Java|Node\.js|Rust) \(", cells[0])]
    check(sorted(language for language, _ in named) == sorted(UNREAD_CLOSES),
          "the table of closes names %r" % [language for language, _ in named])
    hello = nonce_of(32)
    with tempfile.TemporaryDirectory() as folder:
        for language, said in named:
            if language in UNREAD_CLOSES and (language not in OPTIONAL_TOOLCHAINS or has_toolchain(language)):
                name, command, code = UNREAD_CLOSES[language]
                with open(os.path.join(folder, name), "w") as source:
                    source.write(code.replace("@HELLO@", hello.replace('"', '\\"')))
                out, err = server.length("out"), server.length("err")
                ran = run(command, folder)
                address = ran.stdout.strip()
                check(ran.returncode == 0 and re.fullmatch(r"127\.0\.0\.1:\d+", address),
                      "the %s client that closes unread: %r %r" % (language, ran.stdout, ran.stderr))
                check(server.wait_for_line("out", "[%s] disconnected. Score: 20/100" % address, out) is not None,
                      "the %s client that closes unread scores 20" % language)
                error_after(server, Client(), sent(b"x"))  # its line shows that any earlier one is in
                reset = ["[%s] Connection reset by peer (os error 104); closing the connection" % address]
                printed = server.lines_of("err", address, err)
                check(printed == (reset if said == "yes" else []),
                      "a %s client that closes unread: the guide says %r, the server printed %r"
                      % (language, said, printed))


# What the guide says of a message that a client can make, and what the server says to it.
# (the guide's words, the section that says them, how to send it, the server's error as a pattern)
def line_feed_after_the_hello(client):
    client.hello()
    client.send(b"\n")


def longest_text_message(server_key, **options):
    """A message of the longest text that always fits, its ciphertext all three-digit values."""
    key, nonce = os.urandom(32), os.urandom(12)
    stream = AESGCM(key).encrypt(nonce, bytes(727), None)[:727]
    return encrypted_message(server_key, bytes(b ^ 200 for b in stream), key=key, nonce=nonce, **options)


CLAIMS = [
    ("message 1: invalid encrypted message: EOF while parsing a value at line 2 column 0",
     "## 5. How messages travel: one read is one message", line_feed_after_the_hello,
     re.escape("message 1: invalid encrypted message: EOF while parsing a value at line 2 column 0")),
    ("a text of 727 bytes makes a message that the server cuts at 4096 bytes",
     "## 5. How messages travel: one read is one message",
     hello_then(lambda key: longest_text_message(key, spaced=True)),
     r"message 1: invalid encrypted message: EOF while parsing (a list|a value) at line 1 column 4096"),
    ('"message 1: invalid encrypted message: EOF while parsing a list at line 454 column 5"',
     "### Where \"at line L column C\" points",
     hello_then(lambda key: json.dumps({"encrypted_key": [200] * 256, "nonce_bytes": [200] * 12,
                                        "ciphertext": [200] * (727 + 16)}, indent=2).encode()),
     re.escape("message 1: invalid encrypted message: EOF while parsing a list at line 454 column 5")),
    ("the nonce was put in front of the ciphertext", "### Cryptography errors",
     hello_then(lambda key: encrypted_message(key, nonce_in_front=True)),
     re.escape("message 1: could not decrypt the message with the AES key and nonce")),
    ("the tag is shorter than 16 bytes", "### Cryptography errors",
     hello_then(lambda key: encrypted_message(key, tag_size=12)),
     re.escape("message 1: could not decrypt the message with the AES key and nonce")),
    ('passes the label `[]byte("orders")`', "### In Go (standard library only)",
     hello_then(lambda key: encrypted_message(key, label=b"orders")),
     re.escape("message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): "
               "decryption error")),
]


def check_claims(server):
    for words, heading, send, error_pattern in CLAIMS:
        check(words in plain(section(heading)), "the guide's %s no longer says %r" % (heading, words))
        error = error_after(server, Client(), send)
        check(error is not None and re.fullmatch(error_pattern, error),
              "%r: the server said %r" % (words, error))


def check_longest_text(server):
    """The longest text that always fits, in its worst case, written compactly: decrypted, answered."""
    client = Client()
    message = longest_text_message(client.hello())
    total = int(re.search(r"\| total \| (\d+) bytes \|", section("## 5. How messages travel: one read is one message")).group(1))
    check(len(message) <= total <= 4096, "the longest text's message has %d bytes, the guide's worst case %d"
          % (len(message), total))
    client.send(message)
    check(client.receive() is not None, "the longest text is answered")
    client.close()
    check(server.wait_for_line("out", "[%s] message 1: decrypted to " % client.address, client.since["out"]) is not None,
          "the longest text is decrypted")


# ---------------------------------------------------------------------------------------------
# C++ and Rust: the guide's whole clients, and each trap of their sections made in them.

def settle(server):
    """Returns once every line that the server wrote to standard output before is in: a client that
    connects and closes, whose report comes after them. Its report is the one after its own
    "connected" line: an earlier connection from the same port may still be reporting."""
    client = Client()
    client.close()
    connected = server.wait_for_line("out", "[%s] connected" % client.address, client.since["out"])
    if connected is not None:
        with server.lock:
            since = server.text["out"].index(connected, client.since["out"])
        server.wait_for_line("out", "[%s] disconnected." % client.address, since)


def run_and_watch(server, run_client):
    """Runs a client that connects once: what it printed, and the console's lines about it on
    standard output and standard error once its report and any error line are in."""
    settle(server)
    out, err = server.length("out"), server.length("err")
    ran = run_client()
    connected = re.compile(r"^\[(127\.0\.0\.1:\d+)\] connected$", flags=re.M)
    if not server.wait_for("out", lambda text: connected.search(text[out:])):
        return ran, [], []
    with server.lock:
        found = connected.search(server.text["out"][out:])
    address, since = found.group(1), out + found.start()
    server.wait_for_line("out", "[%s] disconnected." % address, since)
    error_after(server, Client(), sent(b"x"))  # its line shows that any earlier one is in
    return ran, server.lines_of("out", address, since), server.lines_of("err", address, err)


def score_in(lines):
    scores = [m.group(1) for line in lines for m in [re.search(r"\] disconnected\. Score: (\d+)/100$", line)] if m]
    return int(scores[0]) if scores else None


# What a trap makes happen: an error line (its text after the address, as a pattern); no error line,
# "valid Hello Message" and a score, with the client's own words on its standard error; or 100.
def error_line(pattern):
    def holds(ran, out, err):
        return any(re.fullmatch(r"\[[^]]*\] (%s); closing the connection" % pattern, line) for line in err)
    return holds


def quiet_score(score, client_says):
    def holds(ran, out, err):
        return (err == [] and any(line.endswith("] valid Hello Message") for line in out)
                and score_in(out) == score and client_says in ran.stderr)
    return holds


def scores_100(ran, out, err):
    return ran.returncode == 0 and score_in(out) == 100


DECRYPTION_ERROR = re.escape("message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and "
                             "SHA-256): decryption error")
# A message cut past its 4096th byte on a later line than the first.
CUT_ON_A_LATER_LINE = r"message 1: invalid encrypted message: EOF while parsing (a value|a list) at line (?!1 )\d+ column \d+"
CPP_HEADING = "### In C++ (OpenSSL EVP and nlohmann/json)"
RUST_HEADING = "### In Rust (the `openssl` and `serde_json` crates)"
PROFILE = "### The profile"
CPP_TEXTS = r'\{"Hello, server!", "Second message"\}'
# (what, [(change from, change to)], (the section, what it says), what follows, how many runs may
# pass before it shows: the writes in pieces fail in some runs only)
CPP_TRAPS = [
    ("dump(2) with a text of 300 bytes", [(r"message\.dump\(\)", "message.dump(2)"), (CPP_TEXTS, '{"%s"}' % ("a" * 300))],
     (CPP_HEADING, "a message with a text of 300 bytes (60 with `dump(4)`) no longer fits in 4096 bytes: it is cut on a later line"),
     error_line(CUT_ON_A_LATER_LINE), 1),
    ("dump(4) with a text of 60 bytes", [(r"message\.dump\(\)", "message.dump(4)"), (CPP_TEXTS, '{"%s"}' % ("a" * 60))],
     (CPP_HEADING, "(60 with `dump(4)`)"), error_line(CUT_ON_A_LATER_LINE), 1),
    ("OAEP given only its padding", [(r"EVP_PKEY_CTX_set_rsa_oaep_md\(oaep\.get\(\), EVP_sha256\(\)\) == 1 &&\s*"
                                      r"EVP_PKEY_CTX_set_rsa_mgf1_md\(oaep\.get\(\), EVP_sha256\(\)\) == 1 &&\s*", "")],
     (CPP_HEADING, "`EVP_PKEY_CTX_set_rsa_padding(…, RSA_PKCS1_OAEP_PADDING)` alone gives OAEP with SHA-1"),
     error_line(DECRYPTION_ERROR), 1),
    ("OAEP given only its hash", [(r"EVP_PKEY_CTX_set_rsa_mgf1_md\(oaep\.get\(\), EVP_sha256\(\)\) == 1 &&\s*", "")],
     (PROFILE, "when only the OAEP hash is set (`EVP_PKEY_CTX_set_rsa_oaep_md`, `set_rsa_oaep_md`), MGF1 follows it"),
     scores_100, 1),
    ("OAEP given only its MGF1 hash", [(r"EVP_PKEY_CTX_set_rsa_oaep_md\(oaep\.get\(\), EVP_sha256\(\)\) == 1 &&\s*", "")],
     (PROFILE, "setting only MGF1 leaves the OAEP hash at SHA-1"), error_line(DECRYPTION_ERROR), 1),
]
RUST_WRITE = r"out\.write_all\(&serde_json::to_vec\(message\)\?\)\?;"
RUST_OAEP_MD = r"\n *oaep\.set_rsa_oaep_md\(MessageDigest::sha256\(\)\)\?;"
RUST_MGF1_MD = r"\n *oaep\.set_rsa_mgf1_md\(MessageDigest::sha256\(\)\)\?;"
GAVE_UP = "Resource temporarily unavailable (os error 11)"
PIECES = r"invalid hello message: EOF while parsing (an object at line 1 column 1|a string at line 1 column \d+)"
RUST_TRAPS = [
    ("serde_json::from_reader on the socket",
     [(r"let mut receive = move \|\| -> Result<Value> \{\n.*\n *\};",
       "let reader = stream.try_clone()?;\n    let mut receive = move || -> Result<Value> { Ok(serde_json::from_reader(&reader)?) };")],
     (RUST_HEADING, 'its read time-out: "%s") and closes, it scores 20 with no error line' % GAVE_UP),
     quiet_score(20, GAVE_UP), 1),
    ("serde_json::to_writer on the socket", [(RUST_WRITE, "serde_json::to_writer(&mut *out, message)?;")],
     (RUST_HEADING, '"invalid hello message: EOF while parsing an object at line 1 column 1" (or "EOF while parsing a string")'),
     error_line(PIECES), 5),
    ("writeln! of a Value", [(RUST_WRITE, 'writeln!(out, "{}", message)?;')],
     (RUST_HEADING, "and so does `write!` or `writeln!` of a `serde_json::Value`"), error_line(PIECES), 5),
    ("writeln! of a String", [(RUST_WRITE, 'writeln!(out, "{}", serde_json::to_string(message)?)?;')],
     (RUST_HEADING, '`writeln!(stream, "{}", text)` with a whole `String` sends the line feed in a second write: '
                    '"EOF while parsing a value at line 2 column 0" in some runs'),
     error_line(r"(invalid hello message|message \d+: invalid encrypted message): EOF while parsing a value at line 2 column 0"), 20),
    ("a BufWriter never flushed", [(r"(\n *let mut receive)", r"\n    let mut stream = std::io::BufWriter::new(stream.try_clone()?);\1")],
     (RUST_HEADING, 'the console shows "valid Hello Message", and the score is 20'), quiet_score(20, GAVE_UP), 1),
    ("Rsa::public_encrypt",
     [(r"let mut oaep = Encrypter::new\(&server_key\)\?;\n(.*\n)*?.*let wrapped = oaep\.encrypt\(&key, &mut encrypted_key\)\?;",
       "let rsa = server_key.rsa()?;\n        let mut encrypted_key = vec![0; rsa.size() as usize];\n"
       "        let wrapped = rsa.public_encrypt(&key, &mut encrypted_key, Padding::PKCS1_OAEP)?;")],
     (RUST_HEADING, "`Rsa::public_encrypt(…, Padding::PKCS1_OAEP)`, and an `Encrypter` given only the padding, use "
                    "OpenSSL's default, SHA-1 for both the OAEP hash and MGF1"), error_line(DECRYPTION_ERROR), 1),
    ("an Encrypter given only the padding", [(RUST_OAEP_MD + RUST_MGF1_MD, "")],
     (RUST_HEADING, "an `Encrypter` given only the padding"), error_line(DECRYPTION_ERROR), 1),
    ("an Encrypter given only the OAEP hash", [(RUST_MGF1_MD, "")],
     (RUST_HEADING, "MGF1 follows the OAEP hash when only that one is set"), scores_100, 1),
    ("an Encrypter given only the MGF1 hash", [(RUST_OAEP_MD, "")],
     (PROFILE, "setting only MGF1 leaves the OAEP hash at SHA-1"), error_line(DECRYPTION_ERROR), 1),
]


def check_client_and_traps(server, language, code, run_code, traps):
    """The guide's client as it stands scores 100 and prints what the Python one does; each trap,
    made in it, does what the guide says, in one of the runs it may take."""
    promised = re.findall(r"`(the server sent back [^`]*)`", section("### In Python (`cryptography`)"))
    ran, out, err = run_and_watch(server, lambda: run_code(code))
    check(ran.returncode == 0 and ran.stdout.splitlines() == promised and score_in(out) == 100,
          "the %s client printed %r (%s), the server %r %r" % (language, ran.stdout, ran.stderr, out, err))
    for what, changes, (heading, words), holds, runs in traps:
        check(words in plain(section(heading)), "%s, %s: the guide's %s does not say %r" % (language, what, heading, words))
        trapped = code
        for old, new in changes:
            trapped = changed(trapped, old, new, "%s, %s" % (language, what))
        for _ in range(runs):
            ran, out, err = run_and_watch(server, lambda: run_code(trapped))
            if holds(ran, out, err):
                break
        check(holds(ran, out, err), "%s, %s: the client said %r (status %d), the server %r %r"
              % (language, what, ran.stderr, ran.returncode, out, err))


def compile_cpp(folder, name, code):
    with open(os.path.join(folder, name + ".cpp"), "w") as source:
        source.write(code)
    built = run(["g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-o", name, name + ".cpp", "-lcrypto"], folder)
    return built


def check_cpp(server):
    """The guide's C++ client and its traps; and the signed bytes of a std::vector<char>."""
    blocks = code_blocks(section(CPP_HEADING), "cpp")
    check(len(blocks) == 1, "the C++ section has %d blocks, not the client" % len(blocks))
    if len(blocks) != 1:
        return
    with tempfile.TemporaryDirectory() as folder:
        def run_cpp(code):
            built = compile_cpp(folder, "client", code)
            return built if built.returncode != 0 else run(["./client"], folder, DEADLINE)
        check_client_and_traps(server, "C++", blocks[0], run_cpp, CPP_TRAPS)
        words = "A `std::vector<char>` holds signed values: a byte of 200 is written as -56"
        check(words in plain(section(CPP_HEADING)), "the C++ section does not say %r" % words)
        built = compile_cpp(folder, "signed", "#include <nlohmann/json.hpp>\n#include <iostream>\n"
                            "int main() { std::cout << nlohmann::json(std::vector<char>{char(200)}).dump(); }\n")
        printed = run(["./signed"], folder, DEADLINE).stdout if built.returncode == 0 else built.stderr
        check(printed == "[-56]", "a std::vector<char> of a byte of 200 is written as %r" % printed)


def cache_folder(name):
    """A folder that outlives the test, so that a later run reuses what it holds."""
    home = os.environ.get("XDG_CACHE_HOME") or (os.path.join(os.environ["HOME"], ".cache") if "HOME" in os.environ
                                                 else tempfile.gettempdir())
    folder = os.path.join(home, "hecheck", name)
    os.makedirs(folder, exist_ok=True)
    return folder


def check_rust(server):
    """The guide's Rust client, built offline from Debian's crates as the guide says, and its traps."""
    said = section(RUST_HEADING)
    manifest, config = code_blocks(said, "toml")
    blocks = code_blocks(said, "rust")
    check(len(blocks) == 1, "the Rust section has %d Rust blocks, not the client" % len(blocks))
    package = re.search(r'^name = "([^"]+)"$', manifest, flags=re.M)
    check(package is not None, "the guide's Cargo.toml names no package")
    if len(blocks) != 1 or package is None:
        return
    # Debian's cargo with Debian's rustc, two jobs at most; the build kept for the next run.
    environment = dict(ENVIRONMENT, RUSTC="/usr/bin/rustc", CARGO_BUILD_JOBS="2",
                       CARGO_HOME=cache_folder("guide-cargo-home"), CARGO_TARGET_DIR=cache_folder("guide-rust-target"))
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, ".cargo"))
        os.makedirs(os.path.join(folder, "src"))
        for name, text in (("Cargo.toml", manifest), (".cargo/config.toml", config)):
            with open(os.path.join(folder, name), "w") as file:
                file.write(text)
        first = []

        def run_rust(code):
            with open(os.path.join(folder, "src", "main.rs"), "w") as source:
                source.write(code)
            try:
                built = subprocess.run(["/usr/bin/cargo", "build", "--offline"], cwd=folder, capture_output=True,
                                       text=True, timeout=BUILD_DEADLINE, env=environment)
            except subprocess.TimeoutExpired:
                return subprocess.CompletedProcess([], -1, "", "cargo build timed out")
            if not first:
                first.append(built)
                check(built.returncode == 0 and "warning" not in built.stderr,
                      "the guide's Rust client does not build cleanly offline: %s" % built.stderr)
            if built.returncode != 0:
                return built
            return run([os.path.join(environment["CARGO_TARGET_DIR"], "debug", package.group(1))], folder, DEADLINE)
        check_client_and_traps(server, "Rust", blocks[0], run_rust, RUST_TRAPS)


def check_binary_data_cut_at_a_zero_byte(server):
    """A wrapped key measured as a C string: refused when it holds a zero byte, which it does in
    about two runs out of three, and whole, so taken, when it holds none; a ciphertext cut so."""
    words = "which a wrapped key holds in about two runs out of three"
    check(words in plain(section("### Cryptography errors")), "the cryptography errors do not say %r" % words)
    check(abs((1 - (255 / 256) ** 256) - 2 / 3) < 0.05, "a zero byte among 256 random ones: not two runs in three")

    def message(server_key, with_zero):
        while True:
            key = os.urandom(32)
            wrapped = server_key.encrypt(key, OAEP)
            if (0 in wrapped) == with_zero:
                break
        nonce = os.urandom(12)
        return compact({"encrypted_key": list(wrapped.split(b"\0")[0]), "nonce_bytes": list(nonce),
                        "ciphertext": list(AESGCM(key).encrypt(nonce, b"cut", None))})

    def ciphertext_with_a_zero(server_key):
        key = os.urandom(32)
        while True:
            nonce = os.urandom(12)
            sealed = AESGCM(key).encrypt(nonce, b"a text of some length", None)
            if 0 in sealed:
                break
        return compact({"encrypted_key": list(server_key.encrypt(key, OAEP)), "nonce_bytes": list(nonce),
                        "ciphertext": list(sealed.split(b"\0")[0])})

    words = 'The same happens to a ciphertext ("could not decrypt the message with the AES key and nonce")'
    check(words in plain(section(CPP_HEADING)), "the C++ section does not say %r" % words)
    error = error_after(server, Client(), hello_then(ciphertext_with_a_zero))
    check(error == "message 1: could not decrypt the message with the AES key and nonce",
          "a ciphertext cut at its zero byte: %r" % error)

    error = error_after(server, Client(), hello_then(lambda key: message(key, True)))
    check(error == "message 1: could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): "
                   "decryption error", "a wrapped key cut at its zero byte: %r" % error)
    client = Client()
    client.send(message(client.hello(), False))
    check(client.receive() is not None and server.wait_for_line(
        "out", '[%s] message 1: decrypted to "cut"' % client.address, client.since["out"]) is not None,
        "a wrapped key without a zero byte, measured as a C string, is taken")
    client.close()


def main():
    server = Client.server = Server("--grade")
    try:
        if server.wait_for_line("out", "Server listening on 127.0.0.1:2222") is None:
            print("the server did not start:", server.text)
            return 1
        errors = section("## 8. Error messages: causes and fixes")
        check_error_rows(server, table_rows(section("### Decoding errors"), "| text | usual cause | fix |"),
                         DECODING, "(?:invalid hello message: |message 1: invalid encrypted message: )", True,
                         "decoding errors")
        check_error_rows(server, table_rows(section("### Cryptography errors"), "| text | usual cause | fix |"),
                         CRYPTOGRAPHY, "message 1: ", False, "cryptography errors")
        check_error_rows(server, table_rows(section("### Connection errors"), "| text | usual cause | fix |"),
                         CONNECTION, "", False, "connection errors")
        check(len(table_rows(errors, "| text | usual cause | fix |")) ==
              len(DECODING) + len(CRYPTOGRAPHY) + len(CONNECTION), "every error table is checked")
        check_examples(server)
        check_framing(server)
        check_worked_example(server)
        check_sessions(server)
        check_early_close(server)
        check_sample_clients(server)
        check_serialised_uint8array(server)
        check_claims(server)
        check_longest_text(server)
        check_go_and_java(server)
        check_c(server)
        check_binary_data_cut_at_a_zero_byte(server)
        check_cpp(server)
        if has_toolchain("Rust"):
            check_rust(server)
        check_unread_closes(server)
        check_port_in_use()
    finally:
        server.stop()
    print("%d failures" % len(failures) + (", skipped: %s" % ", ".join(skipped) if skipped else ""))
    # CTest's SKIP_RETURN_CODE: reported as skipped, so that code the guide shows never passes unrun.
    return 1 if failures else 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
