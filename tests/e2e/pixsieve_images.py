"""Images for the image-filter tests, made with PIL: PNG, GIF and JPEG whose
raw engine result the stand-in engine reads from a marker inside them (a
PNG text chunk, bytes after the GIF's or JPEG's end), and a PNG header that
claims a huge size."""
import io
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


def huge_png_header(width, height, raw=9000):
    """A PNG whose header claims width x height, with little behind it."""
    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload
                + struct.pack(">I", zlib.crc32(kind + payload) & 0xffffffff))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"tEXt", b"Comment\x00IASCORE:%d" % raw)
            + chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))
