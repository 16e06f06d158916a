"""One UDP step against one build: a collector on a free loopback port, four
streamgen senders at RATE packets/s in all for 3 s, and the packets the
collector counted (corvane_packets_received) against those sent. Two builds
run alternately at the same rates compare better on a noisy machine than two
bisections minutes apart.

    /usr/bin/python3 bench/whole/udp_ab.py BUILD_DIR small|realistic RATE
"""
import os, sys, time, subprocess, socket, re, urllib.request, json, signal
def free(kind=socket.SOCK_DGRAM):
    s=socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1",0)); p=s.getsockname()[1]; s.close(); return p
def scrape(port):
    t=urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics",timeout=2).read().decode()
    m=re.search(r"^corvane_packets_received(?:_total)? (\S+)$", t, re.M)
    return float(m.group(1)) if m else 0
def run(build, mix, rate, secs=3, senders=4):
    port=free(); mport=free(socket.SOCK_STREAM)
    d="/tmp/udpab"; os.makedirs(d, exist_ok=True)
    cfg=f"{d}/c.yaml"
    open(cfg,"w").write(f'listen:\n  ip: "127.0.0.1"\n  port: {port}\noutput:\n  type: "file"\n  path: "{d}/out.jsonl"\nmetrics:\n  enable: true\n  port: {mport}\n')
    p=subprocess.Popen([f"{build}/src/app/corvane-collector","-c",cfg],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL,cwd=d)
    for _ in range(100):
        try: scrape(mport); break
        except Exception: time.sleep(0.1)
    before=scrape(mport)
    procs=[subprocess.Popen([f"{build}/tools/corvane-streamgen","--send",f"127.0.0.1:{port}","--mix",mix,"--seed",str(1+i),"--rate",str(rate//senders),"--duration",str(secs)],stdout=subprocess.PIPE,text=True) for i in range(senders)]
    sent=0
    for q in procs:
        out,_=q.communicate(); sent+=int(re.search(r"packets=(\d+)",out).group(1))
    last=-1
    while True:
        time.sleep(0.3); now=scrape(mport)
        if now==last: break
        last=now
    p.send_signal(signal.SIGTERM); p.wait()
    os.unlink(f"{d}/out.jsonl") if os.path.exists(f"{d}/out.jsonl") else None
    return sent, int(now-before)
build, mix, rate = sys.argv[1], sys.argv[2], int(sys.argv[3])
s,g=run(build,mix,rate)
print(f"{build} {mix} {rate}: sent {s} got {g} lost {s-g}")
