#!/usr/bin/env python3
"""The demo starts: scripts/start-demo.sh on a built tree runs every device of the demo
registry in one server, each played by its simulator. Disco lists every device; each is
requested and reaches "Ready"; the PC/SC readers read their virtual cards (one taken off and
laid on again through its pipe), the barcode scanner scans, a serial reader reads beside it;
then SIGTERM ends the server and every simulator with it, the demo's pcscd included.

    demo_start_test.py SOURCE_DIR BUILD_DIR

The test runs itself again in a network and mount namespace of its own: the demo's fixed
ports (8100, the fingerprint controller's 5005) are its own there, a private copy of the
demo folder lies over BUILD_DIR/demo, and an empty folder over /run/pcscd shows whether the
machine's pcscd folder was touched. Where no such namespace can be made (neither root nor
user namespaces) the test is skipped (exit 77).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
MARK = "VELT_DEMO_TEST_NAMESPACE"
NAMESPACES = (["unshare", "--net", "--mount", "--propagation", "private"],
              ["unshare", "--user", "--map-root-user", "--net", "--mount",
               "--propagation", "private"])
START_BOUND = 120  # s: the simulators, pcscd and the server (an ASan build is slow to start)
REPLY_BOUND = 20.0  # s per reply
READY_BOUND = 60  # s until every device is listed, and again until each reports "Ready"
STOP_BOUND = 20  # s for the server and every simulator to end

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)
    return condition


def enter_namespace():
    """Runs this program again in a namespace of its own; returns only inside it."""
    if os.environ.get(MARK) == "inside":
        return
    for command in NAMESPACES:
        probe = subprocess.run(command + ["true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            os.environ[MARK] = "inside"
            os.execvp(command[0], command + ["--", sys.executable] + sys.argv)
    print("skipped: needs root or user namespaces for a network namespace of its own")
    sys.exit(SKIP)


def private_demo_folder(build):
    """Lays a copy of what the demo reads from BUILD/demo over that folder."""
    demo = os.path.join(build, "demo")
    copy = tempfile.mkdtemp(prefix="velt-demo-test-")
    try:
        for name in ("documents-1", "documents-2"):
            shutil.copytree(os.path.join(demo, name), os.path.join(copy, name))
        os.mkdir(os.path.join(copy, "cards"))
        for name in ("registry.reg", "scanner.script"):
            shutil.copy2(os.path.join(demo, name), copy)
        subprocess.run(["mount", "--bind", copy, demo], check=True)
    except (OSError, subprocess.CalledProcessError):
        shutil.rmtree(copy, ignore_errors=True)
        raise
    return copy


def empty_pcscd_folder():
    """An empty folder over /run/pcscd (when there is one), to look at afterwards."""
    if not os.path.isdir("/run/pcscd"):
        return False
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/pcscd"], check=True)
    return True


def registry_devices(path):
    """(name, id) of every device of the registry file."""
    devices = set()
    name = None
    with open(path, encoding="latin-1") as registry:
        for line in registry:
            key = re.match(r"\[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver\\([^\]\\]+)\]", line)
            if key:
                name = key.group(1)
                continue
            if line.startswith("["):
                name = None
            value = re.match(r'"ID"=dword:([0-9a-fA-F]{8})', line)
            if name and value:
                devices.add((name, int(value.group(1), 16)))
    return devices


class Output(threading.Thread):
    """Collects the demo's output and tells when a line containing a text has come."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = []
        self.changed = threading.Condition()

    def run(self):
        for raw in self.stream:
            with self.changed:
                self.lines.append(raw.decode("latin-1").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_for(self, text, bound):
        deadline = time.monotonic() + bound
        with self.changed:
            while True:
                if any(line is not None and text in line for line in self.lines):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    return False
                self.changed.wait(left)

    def text(self):
        with self.changed:
            return "\n".join(line for line in self.lines if line is not None)


def descendants(pid):
    """Every process below pid."""
    found = []
    todo = [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as children:
                    for child in children.read().split():
                        found.append(int(child))
                        todo.append(int(child))
            except OSError:
                pass
    return found


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return None


def wait_until(condition, bound, pause=0.05):
    """Asks condition() again until it holds (True) or the bound passes (False)."""
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def ok_reply(device):
    return "<GenericResponse  DeviceId='%d' Valid='true' ErrorCode='0' />" % device


def read_reply(device, action, fields):
    return ("<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='%d' Action='%s' "
            "%s /></GenericResponse>" % (device, action, fields))


def exercise(connection, devices, demo):
    """Everything the test asks of the running demo."""
    ids = {name: device for name, device in devices}
    listed = set()

    def all_listed():
        # A device joins the list once its plug-in has started (the card encoder takes a
        # few seconds).
        disco = connection.ask("<Disco/>")
        listed.clear()
        listed.update((name, int(device)) for name, device in
                      re.findall(r"<Device [^>]*Name='([^']*)' DeviceId='(\d+)'", disco))
        return listed == devices

    check(wait_until(all_listed, READY_BOUND, 0.2),
          "Disco lists every demo device: missing %s, unexpected %s"
          % (sorted(devices - listed), sorted(listed - devices)))

    for name, device in sorted(devices, key=lambda d: d[1]):
        reply = connection.ask("<Request DeviceId='%d'/>" % device)
        check(reply == ok_reply(device), "Request of %s: %s" % (name, reply))
    statuses = {}

    def all_ready():
        for name, device in devices:
            if "Value='Ready'" not in statuses.get(name, ""):
                statuses[name] = connection.ask("<Status DeviceId='%d'/>" % device)
        return all("Value='Ready'" in status for status in statuses.values())

    check(wait_until(all_ready, READY_BOUND, 0.2),
          "every device Ready: " + "; ".join("%s: %s" % (name, status)
                                             for name, status in sorted(statuses.items())
                                             if "Value='Ready'" not in status))

    chipsy, pulsar = ids.get("Chipsy1", 0), ids.get("Pulsar1", 0)
    lineola, proxima = ids.get("Lineola1", 0), ids.get("Proxima1", 0)
    check(connection.ask("<Invoke DeviceId='%d' Action='ReadAll'/>" % chipsy) ==
          read_reply(chipsy, "ReadAll",
                     "CARD_ATR='3B7F380000006A444E496510024C340113039000' DOC_IS_DNI='1' "
                     "DOC_IS_PASSPORT='0' DNI_NUMBER='99999999R' DNI_FIRSTNAME='CARMEN' "
                     "DNI_SURNAMES='ESPANOLA ESPANOLA' DOC_NUMBER='XYZ123456'"),
          "Chipsy1 reads the identity card")
    check(connection.ask("<Invoke DeviceId='%d' Action='ReadCard'/>" % pulsar) ==
          read_reply(pulsar, "ReadCard", "CardSN='291' CardSize='3' Tarjeta='291' Sistema='137' "
                     "CARD_ATR='3B050003120247'"),
          "Pulsar1 reads the badge")

    # The hint's pipe takes the identity card off and lays it on again.
    def card_on(on):
        def seen():
            status = connection.ask("<Status DeviceId='%d'/>" % chipsy)
            return ("TarjetaON='%d'" % on) in status
        return seen

    for command, on in (("remove", 0), ("insert", 1)):
        with open(os.path.join(demo, "chipsy.in"), "w") as pipe:
            pipe.write(command + "\n")
        check(wait_until(card_on(on), REPLY_BOUND), "Chipsy1's card after " + command)

    # The scanner hands out its cards in turn; a serial reader answers beside it.
    for surname, number in (("FERRANDIZ", "30517294"), ("IRIBARREN", "58203617")):
        check(connection.ask("<Invoke DeviceId='%d' Action='ReadDocument'/>" % lineola) ==
              read_reply(lineola, "ReadDocument",
                         "DNI_NUMBER='%s' DNI_SURNAMES='%s' DNI_FIRSTNAME='' DOC_NUMBER='' "
                         "DOC_VALIDATED='1' DOC_IS_DNI='1' DOC_IS_PASSPORT='0'"
                         % (number, surname)),
              "Lineola1 scans " + surname)
    check(connection.ask("<Invoke DeviceId='%d' Action='ReadCard'/>" % proxima) ==
          read_reply(proxima, "ReadCard", "Tarjeta='305419896'"),
          "Proxima1 reads its card on COM3")


def main():
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    enter_namespace()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    copy = private_demo_folder(build)
    watch_pcscd = empty_pcscd_folder()
    demo = os.path.join(build, "demo")
    devices = registry_devices(os.path.join(demo, "registry.reg"))
    check(("Chipsy1", 113) in devices and ("Pulsar1", 114) in devices and
          ("Lineola1", 115) in devices, "the demo registry holds Chipsy1, Pulsar1, Lineola1")

    sys.path.insert(0, os.path.join(source, "demo"))
    from client import Connection

    env = dict(os.environ, VELT_BUILD_DIR=build)
    env.pop(MARK, None)
    server = subprocess.Popen(["bash", os.path.join(source, "scripts", "start-demo.sh")],
                              cwd=source, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = Output(server.stdout)
    output.start()
    below = []
    try:
        if check(output.wait_for("veltdriver: listening on", START_BOUND),
                 "the demo server listens within %d s" % START_BOUND):
            below = descendants(server.pid)
            names = [process_name(pid) for pid in below]
            check("veltdriver" in names and "pcscd" in names,
                  "the server and pcscd run below the demo: %s" % names)
            try:
                connection = Connection("127.0.0.1", 8100, REPLY_BOUND)
                exercise(connection, devices, demo)
                connection.sock.close()
            except (OSError, ConnectionError) as error:
                check(False, "talking to the demo server: %s" % error)
    finally:
        below = below or descendants(server.pid)
        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(STOP_BOUND)
            check(status == 0, "the demo ends with status 0 (it was %d)" % status)
        except subprocess.TimeoutExpired:
            check(False, "the demo server ends within %d s of SIGTERM" % STOP_BOUND)
            server.kill()
            server.wait()
        left = lambda: [pid for pid in below if process_name(pid) is not None]
        if not check(wait_until(lambda: not left(), STOP_BOUND),
                     "every simulator ends with the server: %s left"
                     % [process_name(pid) for pid in left()]):
            for pid in left():
                os.kill(pid, signal.SIGKILL)
        output.join(STOP_BOUND)
    if watch_pcscd:
        check(os.listdir("/run/pcscd") == [], "the machine's /run/pcscd is untouched")
    if failures:
        print("---- demo output\n" + output.text())
        for log in ("veltdriver.log", "pcscd-sim.log", "chipsy-card.log"):
            path = os.path.join(demo, log)
            if os.path.exists(path):
                with open(path, encoding="latin-1") as text:
                    print("---- %s (end)\n%s" % (log, text.read()[-4000:]))
    subprocess.run(["umount", demo])
    if failures:
        print("the demo folder is kept in " + copy)
    else:
        shutil.rmtree(copy, ignore_errors=True)
    print("%d failure(s)" % len(failures) if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
