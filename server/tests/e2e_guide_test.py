"""The students' guide (docs/protocol.md) against the built server.

Everything of the guide that a scripted client can provoke is read from the guide itself and checked
against the real server: the worked example, the table of what breaks one read per message, the
example table of error positions, each row of the error tables, the graded sessions, the sample
clients in Python and Node.js with the error their pitfalls name, and the port-in-use message. A row that the test does not know how to provoke fails, so a new row needs a way to
provoke it here, or a place among the rows that only a failure inside the server can cause.

usage: e2e_guide_test.py SERVER_BINARY GUIDE
"""

import json
import os
import re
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

    def wait_for_line(self, name, prefix):
        """The first whole line of the stream that starts with prefix, or None at the deadline."""
        found = lambda text: re.search("^" + re.escape(prefix) + ".*\n", text, flags=re.M)
        if not self.wait_for(name, found):
            return None
        with self.lock:
            return found(self.text[name]).group(0)

    def lines_of(self, name, address):
        """The lines about the client at address, with the five rubric lines after its score."""
        with self.lock:
            lines = self.text[name].splitlines()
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
    def __init__(self):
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
                      wrapped_size=None):
    key = key if key is not None else os.urandom(32)
    nonce = nonce if nonce is not None else os.urandom(12)
    wrapped = server_key.encrypt(key, OAEP)
    if wrapped_size is not None:
        wrapped = wrapped[:wrapped_size]
    sealed = bytearray(AESGCM(key if len(key) == 32 else os.urandom(32)).encrypt(
        nonce if len(nonce) == 12 else os.urandom(12), text, None))
    if flip_tag:
        sealed[-1] ^= 1
    return compact({"encrypted_key": list(wrapped), "nonce_bytes": list(nonce), "ciphertext": list(sealed)})


def error_after(server, client, send):
    """The error line of client after send(client), without its address and closing words."""
    send(client)
    line = server.wait_for_line("err", "[%s] " % client.address)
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
    "`h`, `'` or a byte-order mark as the first byte": [sent(b"h"), sent(b"'"), sent(b"\xef\xbb\xbf{}")],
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
    "wrote one message in several pieces": sent(nonce_of(32).encode()[:60]),
    "sent a message longer than 4096 bytes": sent(b'{"signed_message":[' + b",".join([b"100"] * 1100) + b"]}"),
    "sent the next message without waiting": sent(nonce_of(32).encode() * 2),
    "sent a C string with its terminating zero byte": sent(nonce_of(32).encode() + b"\x00"),
}


def check_framing(server):
    rows = table_rows(section("## 5. How messages travel: one read is one message"),
                      "| you did this | the server saw | console error (inside \"invalid hello message: …\" or "
                      "\"message N: invalid encrypted message: …\") |")
    check(len(rows) == len(FRAMING), "the framing table has the rows %r" % [cells[0] for cells in rows])
    for did, _, console in rows:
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
    check(server.wait_for_line("out", "[%s] valid Hello Message" % client.address) is not None,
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
        check(server.wait_for_line("out", "[%s] disconnected." % client.address) is not None, "a report")
        server.wait_for("out", lambda text: text.count("\n", text.index("[%s] disconnected." % client.address)) >= 6)
        return client.address

    def compare(block, address, what):
        expected = listing(block, address)
        for line in expected:
            if line.endswith("; closing the connection"):
                # Written before the report, but collected from its own stream.
                server.wait_for("err", lambda text: line + "\n" in text)
        out = server.lines_of("out", address)
        err = server.lines_of("err", address)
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

    address = converse([("one", None, None)])
    report = listing(one_message, address)
    check(server.lines_of("out", address)[-6:] == report, "the report of a client with one correct message")


def check_early_close(server):
    """A client that closes right after its hello gets no error line and scores 20."""
    client = Client()
    client.send(EXAMPLE_HELLO)
    client.close()
    check(server.wait_for_line("out", "[%s] disconnected. Score: 20/100" % client.address) is not None,
          "a hello and a close at once score 20")
    later = Client()
    check(error_after(server, later, sent(b"x")) is not None, "a later client's error line")
    check(server.lines_of("err", client.address) == [], "a hello and a close at once print no error line")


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


def main():
    server = Server("--grade")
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
        check_port_in_use()
    finally:
        server.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
