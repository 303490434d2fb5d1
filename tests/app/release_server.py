#!/usr/bin/python3
"""HTTPS release page for the release check tests, on 127.0.0.1 only.

usage: release_server.py <cert.pem> <key.pem> <final-segment>
/releases/latest redirects to /hop, which redirects to /releases/tag/<final-segment>,
which answers 200. Prints "ready <port>" once listening; ends when standard input closes.
"""
import http.server
import ssl
import sys
import threading


def main():
    cert, key, segment = sys.argv[1], sys.argv[2], sys.argv[3]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/releases/latest":
                self.send_response(302)
                self.send_header("Location", "/hop")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path == "/hop":
                self.send_response(302)
                self.send_header("Location", "/releases/tag/" + segment)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path == "/releases/tag/" + segment:
                body = b"release page\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        def log_message(self, fmt, *args):
            sys.stderr.write("release_server: " + (fmt % args) + "\n")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
