# A CONNECT proxy spoken to over TLS (an https proxy), for the Wine checks: prints its port, then
# relays each tunnel to 127.0.0.1 and writes each CONNECT line to the log file.
#
#   python3 https_proxy.py CERT KEY LOG
import socket, ssl, sys, threading
cert, key, log = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = socket.create_server(("127.0.0.1", 0))
print(srv.getsockname()[1], flush=True)
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
    except OSError: pass
    finally:
        for s in (a, b):
            try: s.shutdown(socket.SHUT_RDWR)
            except OSError: pass
def serve(raw):
    try:
        c = ctx.wrap_socket(raw, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            d = c.recv(4096)
            if not d: return
            head += d
        line = head.split(b"\r\n")[0].decode()
        open(log, "a").write(line + "\n")
        host, port = line.split()[1].rsplit(":", 1)
        up = socket.create_connection(("127.0.0.1" if host == "localhost" else host, int(port)))
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pipe, args=(up, c), daemon=True).start()
        pipe(c, up)
    except Exception as e:
        open(log, "a").write("error " + repr(e) + "\n")
while True:
    s, _ = srv.accept()
    threading.Thread(target=serve, args=(s,), daemon=True).start()
