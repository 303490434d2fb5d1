#!/usr/bin/env python3
"""HTTPS server for the final-URL tests: prints its port, serves until stdin closes.
/a -> 302 absolute /b -> 302 relative /c -> 200; /missing -> 404; /tohttp -> 302 to http://;
/loop -> redirects forever."""
import http.server, ssl, sys, threading

cert, key = sys.argv[1], sys.argv[2]


class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def redirect(self, where):
        self.send_response(302)
        self.send_header("Location", where)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path == "/a":
            return self.redirect("https://127.0.0.1:%d/b" % port)
        if self.path == "/b":
            return self.redirect("/c")
        if self.path == "/tohttp":
            return self.redirect("http://127.0.0.1:%d/c" % port)
        if self.path.startswith("/loop"):
            return self.redirect("/loop%d" % (len(self.path)))
        if self.path == "/c":
            body = b"final"
            self.send_response(200)
        else:
            body = b"no"
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
threading.Thread(target=srv.serve_forever, daemon=True).start()
print(srv.server_address[1], flush=True)
sys.stdin.read()
srv.shutdown()
