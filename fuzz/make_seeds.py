#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the inputs the unit tests use."""
import io
import os
import struct
import zipfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
fp = "a" * 64
fp2 = "b" * 64
F = '["' + fp + '"]'
token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def write(target, seeds):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for i, s in enumerate(seeds):
        with open(os.path.join(folder, "seed-%02d" % i), "wb") as f:
            f.write(s if isinstance(s, bytes) else s.encode("latin-1"))


paths = ["/data/a.txt", "/data/a%20b+c%25.txt", "/data/%C3%A9%2fx", "/data/%2e%2e/x", "/data/a%5Cb",
         "/data/a%3Fb", "/data/%zz.txt", "/data/a%4", "/data/a%", "/../x", "/.hidden", "/a//b", "/a/./b",
         "/C:/x", "/a\\b", "/data/map/w.pmtiles", "/research-development/x-1", "/index.html", "/a%00b"]
write("safe_path", paths)

write("map_range", [struct.pack("<qH", size, blocks) + h.encode() for size, blocks, h in [
    (524288, 2, "bytes=262144-524287"), (300000, 2, "bytes=0-262143"), (300000, 2, "bytes=262144-299999"),
    (300000, 1, "bytes=262144-299999"), (524288, 2, "bytes=0262144-524287"), (524288, 2, "bytes=-1-5"),
    (100, 1, "bytes=0-99"), (-1, 9, "bytes=0-0"), (2**62, 65535, "bytes=9223372036854513664-9223372036854775807")]])

release = '{"blockBytes":262144,"archives":[{"url":"/data/map/m.pmtiles","bytes":524288,"blocks":["%s","%s"]}]}'
write("map_release", [release % (fp, fp2), '{"blockBytes":262144}', '{"blockBytes":1,"archives":[]}',
                      '{"BLOCKBYTES":262144,"archives":[null,{"url":1}]}', '{"blockBytes":262144.0}',
                      '{"blockBytes":262144,"archives":[{"blocks":[null,"x",3]}]}', '[]', 'null'])

index = ('{"schema":1,"version":"%s","bytes":10,"files":2,"shards":[{"url":"/data/_core/app-offline-0.json",'
         '"sha256":"%s"}]}')
write("inventory_index", [index % (fp, fp2), '{"schema":1}', '{"schema":"1"}', '{"shards":[null]}',
                          '{"schema":1,"version":"%s","bytes":1,"files":1,"shards":[{"url":"/data/_core/app-offline-../x.json","sha256":"%s"}]}' % (fp, fp),
                          '{"schema":1,"bytes":1e3}', '{"schema":18446744073709551616}', 'null', '[1]'])

entries = ['["/data/a.txt",1,' + F + ']', ' [ "/data/a%20b+c%25.txt" , 0 , ' + F + ' ] ',
           '["/data/a",4194305,["' + fp2 + '","' + fp + '"]]', '["/data/a",null,' + F + ']', '["/data/a",1]',
           '["/data/a",1.0,' + F + ']', '[null,1,' + F + ']', '["/data/%2e%2e/x",1,' + F + ']', '["/data/a%",1,' + F + ']',
           '["/data/a",-1,' + F + ']']
write("inventory_shard", ["[" + ",".join(entries) + "]",
                          ' [ ["a,]\\"}" , 1, [2]] ,{"k":[3,{}]},null,"x" ] trailing', "[]", ' [ \n] ',
                          '[["/a",1,[]],["/b",2,[]', "", '{"a":[1]}', "\xEF\xBB\xBF[1,2]"] + entries)

shell = '{"version":"%s","files":["/app.js","/a b.css"],"checksums":{"/app.js":"%s","/a b.css":"%s"},"htmlSha256":"%s"}'
write("app_shell", [shell % (fp, fp2, fp, fp2), '{"version":"%s","files":[],"htmlSha256":"%s"}' % (fp, fp),
                    '{"version":"%s","files":["/../x"],"htmlSha256":"%s"}' % (fp, fp), '{"files":"x"}',
                    '{"checksums":{"/a":null,"/b":1}}', '{"VERSION":"%s","Files":[null],"HTMLSHA256":"%s"}' % (fp, fp), '[]'])

bodies = ['{"action":"pause"}', '{"action":', '{"action":1}', '{"action":"portal","prefixes":"/data/"}',
          '{"action":"portal","portalId":"p1","prefixes":["/data/p1/",null]}',
          '{"ACTION":"pause","other":[1,2]} {"action":"Full"}', '{"action":""}', 'null', '"x"']
write("control_body", bodies)
write("transfer_record", ['{"mode":"full","portalId":"","prefixes":null}',
                          '{"mode":"portal","portalId":"p1","prefixes":["/data/p1/",""]}',
                          '{"MODE":"saved"}', '{"mode":1}', '{"prefixes":[1]}', 'null', '[]', '{"mode":"full"'])
write("remembered_port", ["48163", " 50000\n", "+2000", "01024", "65535", "80", "70000", "1023", "", "abc",
                          "50000x", "-5000", "5 0", "99999999999999999999"])

# Raw requests; the gate fuzzer's desktop answers on Host 127.0.0.1:48163 with the token above.
H = "Host: 127.0.0.1:48163\r\n"
requests = [
    "GET / HTTP/1.1\r\n" + H + "\r\n",
    "GET /index.html HTTP/1.1\r\n" + H + "\r\n",
    "GET /research-development/x-1 HTTP/1.1\r\n" + H + "\r\n",
    "HEAD /app.js HTTP/1.1\r\n" + H + "Range: bytes=0-3,5-\r\n\r\n",
    "GET /app.js HTTP/1.1\r\n" + H + "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
    "GET /data/a.json?x=1 HTTP/1.1\r\n" + H + "\r\n",
    "GET /_vorix/identity HTTP/1.1\r\n" + H + "\r\n",
    "GET /_vorix/identity HTTP/1.1\r\nHost: localhost:48163\r\n\r\n",
    "GET http://127.0.0.1:48163/app.js HTTP/1.1\r\nHost: other\r\n\r\n",
    "GET /_vorix/desktop HTTP/1.1\r\n" + H + "X-Vorix-Token: " + token + "\r\n\r\n",
    "GET /_vorix/desktop HTTP/1.1\r\n" + H + "X-Vorix-Token: 00\r\n\r\n",
    "POST /_vorix/desktop HTTP/1.1\r\n" + H + "X-Vorix-Token: " + token + "\r\nOrigin: http://127.0.0.1:48163\r\n"
    "Content-Length: 18\r\n\r\n{\"action\":\"pause\"}",
    "POST /_vorix/desktop HTTP/1.1\r\n" + H + "X-Vorix-Token: " + token + "\r\nOrigin: http://evil\r\n"
    "Content-Length: 18\r\n\r\n{\"action\":\"pause\"}",
    "POST /_vorix/desktop HTTP/1.1\r\n" + H + "X-Vorix-Token: " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\n{\"act\r\nd\r\nion\":\"Full\"}\r\n0\r\n\r\n",
    "DELETE /_vorix/desktop HTTP/1.1\r\n" + H + "X-Vorix-Token: " + token + "\r\n\r\n",
    "PUT /app.js HTTP/1.1\r\n" + H + "\r\n",
    "GET /data/map/w.pmtiles HTTP/1.1\r\n" + H + "Range: bytes=262144-299999\r\n\r\n",
    "HEAD /data/map/w.pmtiles HTTP/1.1\r\n" + H + "\r\n",
    "GET /data/%2e%2e/x HTTP/1.1\r\n" + H + "\r\n",
    "GET /a%zz HTTP/1.1\r\n" + H + "\r\n",
    "GET /.install-x/index.html HTTP/1.1\r\n" + H + "\r\n",
    "GET /app-sw.js HTTP/1.1\r\n" + H + "\r\n",
    "GET /app.js HTTP/1.0\r\n" + H + "Host: 127.0.0.1:48163\r\n\r\n",
    "GET * HTTP/1.1\r\n" + H + "\r\n",
]
write("request_gate", requests)

size = 262144
write("file_range", [bytes([i]) + r.encode() for i, r in enumerate([
    "bytes=0-9", "bytes=90-", "bytes=-10", "bytes=-500", "bytes=95-200", "bytes=99-99", "bytes=100-, 0-1",
    "bytes=, 3-4,", "bytes=5-2", "bytes=abc", "bytes=", "bytes=-", "bytes=0-1, junk", "bytes=0-99,0-99",
    "bytes=0-60,40-99", "bytes=100-200", "bytes=-0", "BYTES = 0-1", "bytes=1-1,3-3,5-5",
    "bytes=0-0\nSun, 06 Nov 1994 08:49:37 GMT", "items=0-1", "bytes=18446744073709551616-"])] +
    [bytes([0x40 | 4]) + b"bytes=0-1,4-5", bytes([0xC0 | 5]) + b"bytes=" + b",".join(b"%d-%d" % (i, i) for i in range(101))])


def archive(members, **kw):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=kw.get("compression", zipfile.ZIP_DEFLATED)) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


good = archive([("index.html", "<html><head></head></html>"), ("app.js", "x"), ("assets/", ""),
                ("data/a.json", '{"a":1}'), ("content/data/b.txt", "b")])
crc = bytearray(archive([("index.html", "<html>page</html>")], compression=zipfile.ZIP_STORED))
crc[crc.index(b"page")] ^= 1
z64 = io.BytesIO()
with zipfile.ZipFile(z64, "w") as z:
    with z.open("index.html", "w", force_zip64=True) as f:
        f.write(b"<html></html>")
write("install_unpack", [good, bytes(crc), z64.getvalue(),
                         archive([("index.html", "a"), ("index.html", "b")]),
                         archive([("index.html", "a"), ("../evil", "x")]),
                         archive([("index.html", "a"), ("/abs", "x")]),
                         archive([("index.html", "a"), ("a\x00b", "x")]),
                         archive([("index.html", "a"), (".install-x/y", "x")]),
                         archive([("app.js", "no page")], compression=zipfile.ZIP_STORED),
                         archive([("index.html", "a" * 3000)]), b"PK\x05\x06" + b"\0" * 18, b""])
