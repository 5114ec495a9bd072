#!/usr/bin/env python3
"""Talks to a running veltdriver: every message is XML text followed by one NUL byte.

    python3 demo/client.py                      # the demo exchange on 127.0.0.1:8100
    python3 demo/client.py --port 8100 '<Disco/>' "<Request DeviceId='100'/>"

With no messages it runs the demo exchange: Disco, Request of the first document folder,
ReadDocument, and EraseDocument of the document just read; then Request of the document
scanner and ReadDocument (without the photo, then with it); then, when the DESFire reader is
listed and its stand-in library's socket is there (--masterrd), a new card is laid on it and
written (WriteCard) and read (ReadCard); then, when they are listed, Request and a read of
the PC/SC readers (ReadAll of the identity card, ReadCard of the badge) and of the barcode
scanner (ReadDocument). Long values are shortened with "..." unless --full is given.
"""
import argparse
import os
import re
import socket
import sys

DEMO_CARD = "04A1B2C3D4E5F6"


def lay_card(path, uid):
    """Lays a DESFire card on the stand-in reader through its control socket."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
        control.settimeout(5)
        control.connect(path)
        control.sendall(("card desfire %s\n" % uid).encode("ascii"))
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = control.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.decode("ascii", "replace").strip()


def shorten(reply, keep=60):
    """Cuts the text of every Param element to its first line or characters, whichever is
    shorter, keeping the end of a CDATA section."""
    def cut(m):
        text = m.group(2)
        end = "]]>" if text.startswith("<![CDATA[") and text.endswith("]]>") else ""
        line_end = text.find("\n")
        size = min(keep, line_end if line_end >= 0 else keep)
        if len(text) > size:
            text = text[:size] + "..." + end
        return m.group(1) + text + m.group(3)
    return re.sub(r"(<Param [^>]*>)(.*?)(</Param>)", cut, reply, flags=re.S)


class Connection:
    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.pending = b""

    def ask(self, message):
        # Messages go as UTF-8 (they declare no encoding); replies come as ISO-8859-1.
        self.sock.sendall(message.encode("utf-8") + b"\0")
        while b"\0" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.pending += chunk
        reply, self.pending = self.pending.split(b"\0", 1)
        return reply.decode("latin-1")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8100)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--full", action="store_true", help="print long values whole")
    default_socket = os.environ.get("VELT_SIM_MASTERRD") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "demo", "masterrd.sock")
    parser.add_argument("--masterrd", default=default_socket,
                        help="control socket of the stand-in DESFire reader library")
    parser.add_argument("messages", nargs="*", help="messages to send, one reply each")
    args = parser.parse_args()

    connection = Connection(args.host, args.port, args.timeout)
    show = (lambda text: text) if args.full else shorten

    def exchange(message):
        print("> " + message)
        reply = connection.ask(message)
        print("< " + show(reply) + "\n")
        return reply

    if args.messages:
        for message in args.messages:
            exchange(message)
        return 0

    disco = exchange("<Disco/>")
    folders = re.findall(r"<Device [^>]*Type='DocumentReader' Tech='FILE'[^>]*DeviceId='(\d+)'", disco)
    if not folders:
        print("no document folder is listed", file=sys.stderr)
        return 1
    device = folders[0]
    exchange("<Request DeviceId='%s'/>" % device)
    read = exchange("<Invoke DeviceId='%s' Action='ReadDocument'/>" % device)
    found = re.search(r"DocumentId='([^']*)'", read)
    if not found:
        print("no document was read", file=sys.stderr)
        return 1
    exchange("<Invoke DeviceId='%s' Action='EraseDocument' DocumentId='%s'/>"
             % (device, found.group(1)))

    scanners = re.findall(r"<Device [^>]*Maker='ICAR'[^>]*DeviceId='(\d+)'", disco)
    if scanners:
        exchange("<Request DeviceId='%s'/>" % scanners[0])
        exchange("<Invoke DeviceId='%s' Action='ReadDocument' SendFoto='0'/>" % scanners[0])
        exchange("<Invoke DeviceId='%s' Action='ReadDocument' SendFoto='1'/>" % scanners[0])

    readers = re.findall(r"<Device [^>]*Maker='StrongLink'[^>]*DeviceId='(\d+)'", disco)
    if readers and os.path.exists(args.masterrd):
        print("(a DESFire card %s is laid on the reader: %s)\n"
              % (DEMO_CARD, lay_card(args.masterrd, DEMO_CARD)))
        exchange("<Request DeviceId='%s'/>" % readers[0])
        exchange("<Invoke DeviceId='%s' Action='WriteCard' Tarjeta='1234' Sistema='56' Version='7'/>"
                 % readers[0])
        exchange("<Invoke DeviceId='%s' Action='ReadCard'/>" % readers[0])

    # The PC/SC readers (the identity card's reader, the Wiegand badge's) and the barcode
    # scanner: each read takes what lies on the reader, or the scanner's next card.
    reads = ((r"Tech='PCSC'", "ReadAll"), (r"Maker='Wiegand[^']*'", "ReadCard"),
             (r"Tech='PDF-417'", "ReadDocument"))
    for pattern, action in reads:
        for device in re.findall(r"<Device [^>]*%s[^>]*DeviceId='(\d+)'" % pattern, disco)[:1]:
            exchange("<Request DeviceId='%s'/>" % device)
            exchange("<Invoke DeviceId='%s' Action='%s'/>" % (device, action))
    return 0


if __name__ == "__main__":
    sys.exit(main())
