# Times N student logins sent at the same moment (threads released together by a barrier):
# python3 bench/logins.py PORT N, for students B001..BNNN with the password "bench123".
import json, sys, threading, time, urllib.request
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
print("logins: %d at once in %d ms; ok %d" % (n, (time.time() - t0) * 1000, codes.count(200)))
