# Clients that ask for an uploaded picture and never read it, against a running server:
#   python3 bench/picture_readers.py PORT PID [N] [KB]
# Sets the school up (first administrator, a teacher), uploads a JPEG of KB kilobytes (default
# 297), opens N connections (default 5,000), each from its own loopback address (127.20.x.y), that
# send the picture's GET and read nothing. Prints the server's resident memory and the kernel's
# TCP memory (/proc/net/sockstat: both ends, as the readers run on this machine too), the part
# queued on the server's own sockets (ss), and the server's open descriptors: before, after 10 s,
# and after 75 s (past the 60 s stall timeout).
import json, os, re, socket, struct, subprocess, sys, time, urllib.request

port, pid = int(sys.argv[1]), int(sys.argv[2])
n = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
kb = int(sys.argv[4]) if len(sys.argv) > 4 else 297
base = "http://127.0.0.1:%d" % port


def call(method, path, body=None, token=None, raw=False):
    data = body if raw else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(base + path, data=data, method=method)
    if not raw:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def jpeg(width, height, size):
    """A baseline JPEG header of width x height, padded with comment segments to `size` bytes."""
    seg = lambda marker, payload: b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload
    frame = b"\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00"
    tail = seg(0xC0, frame) + seg(0xDA, b"\x01\x01\x00\x00\x3f\x00") + b"\xf8\xff\x00\x3f\xe0\xff\xd9"
    head = b"\xff\xd8"
    while size - len(head) - len(tail) >= 4:
        room = size - len(head) - len(tail)
        take = room if room <= 65537 else min(65537, room - 4)
        head += seg(0xFE, b"c" * (take - 4))
    return head + tail


def resident_kb():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def tcp_mem_kb():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                parts = line.split()
                return int(parts[parts.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return -1


def server_send_queues_kb():
    """The kernel memory queued for sending on the server's own sockets (ss: skmem w)."""
    out = subprocess.run(["ss", "-tmnH", "state", "all", "sport", "=", ":%d" % port], capture_output=True,
                         text=True).stdout
    return sum(int(m) for m in re.findall(r"skmem:\(r\d+,rb\d+,t\d+,tb\d+,f\d+,w(\d+)", out)) // 1024


def descriptors():
    return len(os.listdir("/proc/%d/fd" % pid))


def report(when):
    print("%-26s resident %6.1f MB   kernel TCP memory %7.1f MB (server's send queues %6.1f MB)   descriptors %d" %
          (when, resident_kb() / 1024, tcp_mem_kb() / 1024, server_send_queues_kb() / 1024, descriptors()),
          flush=True)


call("POST", "/api/setup", {"school_name": "Bench", "mode": "lan", "server_url": "127.0.0.1", "admin_username": "admin",
                            "admin_name": "Admin", "admin_password": "rahasia123", "zone": "WIB"})
admin = call("POST", "/api/panel/login", {"username": "admin", "password": "rahasia123"})["token"]
password = call("POST", "/api/panel/admin/staff", {"username": "guru1", "name": "Guru", "roles": ["guru"]},
                admin)["password"]
guru = call("POST", "/api/panel/login", {"username": "guru1", "password": password})["token"]
picture = call("POST", "/api/panel/guru/media?width=640&height=480", jpeg(640, 480, kb * 1024), guru, raw=True)
request = ("GET /api/panel/guru/media/%s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n" %
           (picture["hash"], guru)).encode()

report("before")
readers = []
for i in range(n):
    s = socket.socket()
    s.bind(("127.%d.%d.%d" % (20 + i // 62500, (i // 250) % 250, i % 250 + 1), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    readers.append(s)
time.sleep(10)
report("%d readers, after 10 s" % n)
time.sleep(65)
report("%d readers, after 75 s" % n)
for s in readers:
    s.close()
time.sleep(2)
report("readers gone")
