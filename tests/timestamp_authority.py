#!/usr/bin/python3
"""An RFC 3161 timestamp authority for the tests: `openssl ts -reply`
behind an HTTP server on the loopback, on a free port.

    timestamp_authority.py CONFIG PORT_FILE [SHIFT]

answers each timestamp query POSTed to / with the reply that openssl
makes under CONFIG (an openssl configuration with a [tsa] section: its signer's
certificate and key, its serial file), and writes the port, once it
listens, to PORT_FILE, and then on a line of standard output.  Any other path answers with a web page.  It
serves until it is killed.  With SHIFT (faketime's offset, such as +60d),
its clock is off by that much: each reply is made under faketime.
"""

import http.server
import os
import subprocess
import sys
import tempfile


class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        if self.path != "/":
            # Any other path: a web page, as a wrong URL would find.
            page = b"<html><body>not a timestamp authority</body></html>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "query")
            with open(path, "wb") as f:
                f.write(query)
            done = subprocess.run([*CLOCK, "openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", path,
                                   "-out", path + ".reply"], capture_output=True)
            reply = open(path + ".reply", "rb").read() if done.returncode == 0 else b""
        if not reply:
            self.send_error(400, "not a timestamp query")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *arguments):
        pass


if __name__ == "__main__":
    CONFIG, port_file = sys.argv[1:3]
    CLOCK = ["faketime", "-f", sys.argv[3]] if len(sys.argv) > 3 else []
    server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
    with open(port_file + ".new", "w") as f:
        f.write(f"{server.server_address[1]}\n")
    os.rename(port_file + ".new", port_file)
    print(server.server_address[1], flush=True)  # for a caller that waits on a pipe
    server.serve_forever()
