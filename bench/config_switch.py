#!/usr/bin/env python3
"""Times switch_codex_on, get_status and switch_codex_off of a real `velnor headless` over a large
config.toml, with the CPU time the host spent on each (all its threads, until the answer).
Usage: config_switch.py VELNOR_BINARY [MiB] [rounds]."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def config_text(mib):
    # The way a Codex config grows: one trusted-project table per folder the CLI was opened in.
    head = '# my own settings\nmodel_provider = "azure"\nmodel = "gpt-5"\n\n[model_providers.azure]\nname = "Azure"\n'
    parts, size, n = [head], len(head), 0
    while size < mib * 1024 * 1024:
        block = f'\n[projects."/home/ann/src/project-{n:07d}"]\ntrust_level = "trusted"\n'
        parts.append(block)
        size += len(block)
        n += 1
    return "".join(parts)


class Host:
    def __init__(self, binary, data, home):
        env = dict(os.environ, VELNOR_DATA_DIR=data, VELNOR_TEST_HOME=home,
                   VELNOR_REMOTE_URL="http://127.0.0.1:9/clients/velnor.json")
        self.p = subprocess.Popen([binary, "headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.n = 0

    def cpu(self):
        """User plus system time the host has used so far, in seconds."""
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def call(self, cmd, args=None):
        self.n += 1
        self.cpu_before = self.cpu()
        start = time.monotonic()
        self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        for line in self.p.stdout:
            answer = json.loads(line)
            if answer.get("id") == self.n:
                took = time.monotonic() - start
                self.cpu_used = self.cpu() - self.cpu_before
                if not answer["ok"]:
                    raise SystemExit(f"{cmd} failed: {answer['error']}")
                return took
        raise SystemExit(f"{cmd}: the host ended")

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def main():
    binary = sys.argv[1]
    mib = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    text = config_text(mib)
    times = {"switch_codex_on": [], "get_status": [], "switch_codex_off": []}
    cpu = {cmd: [] for cmd in times}
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as work:
            data, home = os.path.join(work, "data"), os.path.join(work, "home")
            os.makedirs(data, mode=0o700)
            os.makedirs(home)
            with open(os.path.join(data, "secret-codex"), "w") as f:
                f.write("sk-bench-key")
            with open(os.path.join(home, "config.toml"), "w") as f:
                f.write(text)
            host = Host(binary, data, home)
            host.call("app_version")  # past start-up, which looks at config.toml too
            # The gateway address is a closed loopback port: the model alignment after the switch
            # gives up at once.
            base = {"baseUrl": "http://127.0.0.1:9"}
            for cmd, args in (("switch_codex_on", base), ("get_status", None), ("switch_codex_off", None)):
                times[cmd].append(host.call(cmd, args))
                cpu[cmd].append(host.cpu_used)
                if cmd == "switch_codex_on":
                    state = os.path.getsize(os.path.join(data, "state.json"))
            host.close()
            with open(os.path.join(home, "config.toml")) as f:
                if f.read() != text:
                    print("note: config.toml did not come back byte for byte")
    print(f"config.toml {len(text):,} bytes; state.json while on {state:,} bytes; "
          f"load {os.getloadavg()[0]:.1f}")
    for cmd, values in times.items():
        shown = ", ".join(f"{v:.2f}" for v in values)
        print(f"{cmd}: median {statistics.median(values):.2f} s (rounds {shown}); "
              f"host CPU median {statistics.median(cpu[cmd]):.2f} s")


main()
