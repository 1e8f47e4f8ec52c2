# Times N student logins sent at the same moment (threads released together by a barrier):
# python3 bench/logins.py PORT N, for students B001..BNNN with the password "bench123".
import json, os, sys, threading, time, urllib.request, warnings
warnings.simplefilter("ignore", DeprecationWarning)
import crypt
port, n = int(sys.argv[1]), int(sys.argv[2])
barrier = threading.Barrier(n + 1)
codes = []
def login(i):
    body = json.dumps({"participant_no": "B%03d" % i, "password": "bench123"}).encode()
    req = urllib.request.Request("http://127.0.0.1:%d/api/student/login" % port, data=body, headers={"Content-Type": "application/json"})
    barrier.wait()
    try:
        with urllib.request.urlopen(req, timeout=60) as r: codes.append(r.status)
    except Exception as e: codes.append(str(e))
ts = [threading.Thread(target=login, args=(i,)) for i in range(1, n + 1)]
for t in ts: t.start()
barrier.wait(); t0 = time.time()
for t in ts: t.join()
took = (time.time() - t0) * 1000
# The bound: every login hashes once at cost 8, spread over the cores. The hash time is measured
# now, under whatever else this machine is doing, since that slows the server's hashes alike.
h = "$2b$08$wWHklypCi6ckuOc451s8leNSeXK7xAczFBWKqD2XFMzvX5DwJpOeK"
h0 = time.time()
for _ in range(20): crypt.crypt("bench123", h)
hash_ms = (time.time() - h0) * 1000 / 20
bound = n * hash_ms / os.cpu_count()
print("logins: %d at once in %d ms; ok %d; bcrypt bound %d ms (%.1f ms a hash, %d cores): %.2fx" %
      (n, took, codes.count(200), bound, hash_ms, os.cpu_count(), took / bound))
