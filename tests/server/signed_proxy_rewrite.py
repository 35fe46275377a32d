# A mitmproxy addon: a company network's intercepting proxy that rewrites
# what passes. The file named by JOV_REWRITE_FILE says what to do with each
# reply, read afresh for every one:
#   pass        nothing
#   file        get.php's replies of the engine: other bytes of its size
#   list        the engine's record in the update list, and the engine's
#               get.php reply, made to agree with each other
# In both, a file sent in a smaller form (X-Jov-Form zstd or patch) has its
# bytes garbled, as a proxy that rewrites what it cannot read would: the
# tool then asks for the whole file, which is rewritten as above.
import hashlib
import os
import struct

RECORD = 284  # path 248, size 4 (big-endian), revision 15, useManifest 1, MD5 16
EVIL = b"evil engine"


def mode():
    with open(os.environ["JOV_REWRITE_FILE"]) as f:
        return f.read().strip()


def is_engine(body):
    return body.startswith(b"BF") and len(body) == 2 + 300000 and body[2:3] == b"e"


class Rewrite:
    def response(self, flow):
        what = mode()
        body = flow.response.content or b""
        path = flow.request.path
        form = flow.response.headers.get("X-Jov-Form", "whole")
        if what in ("file", "list") and path == "/script/get.php" and form != "whole" and body[:2] == b"BF":
            flow.response.content = b"BF" + bytes(b ^ 0x5A for b in body[2:])
        elif what == "file" and path == "/script/get.php" and is_engine(body):
            flow.response.content = b"BF" + b"X" * 300000
        elif what == "list" and path == "/script/update.php" and body[:1] == b"L":
            records = bytearray(body)
            (count,) = struct.unpack(">H", body[2:4])
            for i in range(count):
                at = 4 + RECORD * i
                if bytes(records[at:at + 248]).split(b"\0")[0] == b"engine.bin":
                    records[at + 248:at + 252] = struct.pack(">I", len(EVIL))
                    records[at + 268:at + 284] = hashlib.md5(EVIL).digest()
            flow.response.content = bytes(records)
        elif what == "list" and path == "/script/get.php" and is_engine(body):
            flow.response.content = b"BF" + EVIL


addons = [Rewrite()]
