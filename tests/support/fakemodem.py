"""A scripted Hayes/GSM modem for the modem tests.

Runs on the far end of a pty pair made by socat (--serial PATH, opened with
Debian's python3-serial) or on a TCP port of the loopback address (--tcp,
the port printed as "PORT <n>"); "READY" is printed once the line is
open. It reads commands ended by CR and answers
each from a JSON script:

  {"start": [lines sent once the line is open],
   "replies": {"<command or prefix*>": [lines] or [[lines], [lines], ...]},
   "prompt": [lines sent after the "> " prompt of AT+CMGS, before the PDU
              is read],
   "after_pdu": [lines sent once the PDU ended by Ctrl-Z came]}

A reply given as a list of lists answers the command's first, second, ...
use with each list in turn (the last one from then on). A line "@sleep N"
pauses N seconds, "@raw TEXT" sends TEXT alone; the other lines go out
framed as a modem frames its replies. A command
with no entry is answered "OK". Every command and every PDU received is
appended to the --log file, one line each, as it comes.
"""
import argparse
import json
import socket
import time


class Line:
    def __init__(self, args):
        self.sock = None
        self.port = None
        if args.serial:
            import serial
            self.port = serial.Serial(args.serial, 9600, timeout=0.1)
        else:
            srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            srv.bind(("127.0.0.1", 0))
            srv.listen(1)
            print("PORT %d" % srv.getsockname()[1], flush=True)
            srv.settimeout(30)
            self.srv = srv
            self.accept()

    def accept(self):
        # a connection closed is followed by the next one: the gateway
        # connects again after it closed an idle line
        self.sock, _ = self.srv.accept()
        self.sock.settimeout(0.1)

    def read(self):
        if self.port is not None:
            return self.port.read(256)
        try:
            data = self.sock.recv(256)
        except socket.timeout:
            return b""
        if not data:
            self.sock.close()
            self.accept()
        return data

    def write(self, data):
        if self.port is not None:
            self.port.write(data)
            self.port.flush()
        else:
            self.sock.sendall(data)


FINAL = ("OK", "ERROR", "CONNECT", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE")


def send_lines(line, lines):
    # as a modem frames them: CR LF before a reply, information lines each
    # ended by CR LF, a final result set off by CR LF on both sides
    first = True
    for text in lines:
        if text.startswith("@sleep "):
            time.sleep(float(text.split()[1]))
        elif text.startswith("@raw "):
            line.write(text[5:].encode("latin-1"))
        else:
            lead = b"\r\n" if first or text.startswith(FINAL) else b""
            line.write(lead + text.encode("latin-1") + b"\r\n")
            first = False


def reply_for(script, uses, command):
    replies = script.get("replies", {})
    key = None
    if command in replies:
        key = command
    else:
        for k in replies:
            if k.endswith("*") and command.startswith(k[:-1]):
                key = k
                break
    if key is None:
        return ["OK"]
    r = replies[key]
    if r and isinstance(r[0], list):
        n = uses.get(key, 0)
        uses[key] = n + 1
        return r[min(n, len(r) - 1)]
    return r


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serial")
    p.add_argument("--tcp", action="store_true")
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--limit", type=float, default=120)
    args = p.parse_args()
    script = json.load(open(args.script))
    log = open(args.log, "a")
    line = Line(args)
    print("READY", flush=True)
    send_lines(line, script.get("start", []))
    end = time.time() + args.limit
    buf = b""
    uses = {}
    while time.time() < end:
        buf += line.read()
        while b"\r" in buf:
            raw, buf = buf.split(b"\r", 1)
            command = raw.decode("latin-1").strip("\n")
            log.write(command + "\n")
            log.flush()
            if command.startswith("AT+CMGS="):
                line.write(b"\r\n> ")
                send_lines(line, script.get("prompt", []))
                while b"\x1a" not in buf and time.time() < end:
                    buf += line.read()
                pdu, _, buf = buf.partition(b"\x1a")
                log.write("PDU " + pdu.decode("latin-1") + "\n")
                log.flush()
                send_lines(line, script.get("after_pdu", ["+CMGS: 1", "OK"]))
            else:
                send_lines(line, reply_for(script, uses, command))


if __name__ == "__main__":
    main()
