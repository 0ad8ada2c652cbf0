"""Images for the image-filter tests, made with PIL: PNG, GIF and JPEG whose
raw engine result the stand-in engine reads from a marker inside them (a
PNG text chunk, bytes after the GIF's or JPEG's end), a PNG header that
claims a huge size (whose decode the stand-in may hold), and a JPEG whose frame the engine's reader measures
smaller than the decoder reads it; and the plug-in with a stand-in engine
put in a daemon's directory."""
import io
import os
import shutil
import struct
import zlib

from PIL import Image, PngImagePlugin

FORMATS = ("png", "gif", "jpeg")


def image(fmt, raw=None, size=(200, 160), decode_fails=False):
    """Encoded image bytes; raw, when given, is the engine's raw result. A
    dozen colours, so that a GIF's palette has room for the score's."""
    picture = Image.new("RGB", size, (40, 160, 90))
    for x in range(0, size[0], 7):
        for y in range(0, size[1], 5):
            picture.putpixel((x, y), (x % 4 * 60, y % 3 * 80, 200))
    out = io.BytesIO()
    markers = b""
    if raw is not None:
        markers += b"IASCORE:%d;" % raw
    if decode_fails:
        markers += b"IADECODE:FAIL;"
    if fmt == "png":
        info = PngImagePlugin.PngInfo()
        if markers:
            info.add_text("Comment", markers.decode())
        picture.save(out, "PNG", pnginfo=info)
        return out.getvalue()
    picture.save(out, "GIF" if fmt == "gif" else "JPEG")
    return out.getvalue() + markers


def decoded(data):
    """The PIL image of the bytes, fully read."""
    picture = Image.open(io.BytesIO(data))
    picture.load()
    return picture


def huge_png_header(width, height, raw=9000, hold=None):
    """A PNG whose header claims width x height, with little behind it; with
    hold, the stand-in reader's decode of it holds its buffer until the file
    hold names exists."""
    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload
                + struct.pack(">I", zlib.crc32(kind + payload) & 0xffffffff))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    text = b"Comment\x00IASCORE:%d" % raw
    if hold:
        text += b";IAHOLD:%s;" % hold.encode()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"tEXt", text)
            + chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))


def jpeg_hiding_its_frame(width, height, raw=100):
    """A JPEG whose frame reads 100 x 100 to the stand-in engine's reader and
    width x height to libjpeg: a restart marker, which carries no length,
    taken by the reader for a segment whose length jumps into a comment that
    holds a small frame; libjpeg skips the comment and reads the real frame,
    patched to the large size. Little pixel data stands behind it."""
    base = image("jpeg", size=(100, 100))
    at = 2
    while base[at + 1] != 0xc0:
        at += 2 + struct.unpack(">H", base[at + 2:at + 4])[0]
    real = base[2:at + 5] + struct.pack(">HH", height, width) + base[at + 9:]
    small = b"\xff\xc0\x00\x11\x08" + struct.pack(">HH", 100, 100) + bytes.fromhex("03012200021101031101")
    # The reader reads the restart marker's "length" 0x00ff from the byte
    # after it and the comment's marker, and lands 255 bytes on, inside it.
    comment = bytearray(b"IASCORE:%d;" % raw)
    comment += b" " * (280 - len(comment))
    landing = 2 + 2 + 0xff - 9
    comment[landing:landing + len(small)] = small
    return b"\xff\xd8" + b"\xff\xd0\x00" + b"\xff\xfe" + struct.pack(">H", 2 + len(comment)) + bytes(comment) + real


def install_pixsieve(workdir, plugins, engines, engine="engine"):
    """Copies the plug-in from the plugins directory into the daemon's
    module directory (workdir/modules) and, when engine names one, that
    stand-in engine of the engines directory to workdir/engine: the
    engine's directory."""
    for name in ("libpixsieve.so", "pixsieve.xml"):
        shutil.copy(os.path.join(plugins, name), os.path.join(workdir, "modules", name))
    engine_dir = os.path.join(workdir, "engine")
    if engine:
        shutil.copytree(os.path.join(engines, engine), engine_dir)
    return engine_dir
