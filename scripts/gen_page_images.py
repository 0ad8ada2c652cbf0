#!/usr/bin/env python3
"""Writes src/pages/page_images.cc: the images and the Flash movie of the built-in
pages, each padded to its fixed byte count with comment blocks (GIF) or a
pushed-and-popped string (SWF), so the files stay valid."""
import os
import struct
import sys


# ---- GIF -----------------------------------------------------------------

def lzw(pixels, min_code_size):
    clear = 1 << min_code_size
    end = clear + 1
    out, bitbuf, nbits = bytearray(), 0, 0

    def emit(code, width):
        nonlocal bitbuf, nbits
        bitbuf |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bitbuf & 0xFF)
            bitbuf >>= 8
            nbits -= 8

    def reset():
        return {(i,): i for i in range(clear)}, end + 1, min_code_size + 1

    table, next_code, width = reset()
    emit(clear, width)
    current = (pixels[0],)
    for p in pixels[1:]:
        candidate = current + (p,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current], width)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table, next_code, width = reset()
        current = (p,)
    emit(table[current], width)
    emit(end, width)
    if nbits:
        out.append(bitbuf & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out + b"\x00")


def comment(text):
    return b"\x21\xFE" + sub_blocks(text)


def gif(width, height, palette, pixels, transparent=None, note=b""):
    bits = max(1, (len(palette) - 1).bit_length())
    table = b"".join(bytes(c) for c in palette) + b"\x00\x00\x00" * ((1 << bits) - len(palette))
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0)
    body = bytearray(head + table)
    if note:
        body += comment(note)
    if transparent is not None:
        body += b"\x21\xF9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    body += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    code_size = max(2, bits)
    body += bytes([code_size]) + sub_blocks(lzw(pixels, code_size))
    return bytes(body)


def pad_gif(image, size, what):
    """Inserts comment blocks before the trailer to reach exactly `size` bytes."""
    missing = size - (len(image) + 1)
    if missing < 0:
        sys.exit("%s: %d bytes, more than %d" % (what, len(image) + 1, size))
    padding = bytearray()
    while missing:
        # An empty comment costs 3 bytes, one of n text bytes (1 to 255) n + 4,
        # so pieces are 3 or 5 to 259 bytes; 1, 2 and 4 bytes cannot be added.
        if missing in (1, 2, 4):
            sys.exit("%s: cannot pad by %d bytes" % (what, missing))
        piece = missing if missing <= 259 else (259 if missing - 259 not in (1, 2, 4) else 250)
        padding += b"\x21\xFE\x00" if piece == 3 else comment(b" " * (piece - 4))
        missing -= piece
    return image + bytes(padding) + b"\x3B"


FONT = {  # 5 by 7 capitals and digits, one string per row
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
}


def logo_pixels(colours, text_index):
    """195 by 42: a diagonal colour ramp with the product name drawn on it."""
    w, h = 195, 42
    ramp = colours - 1  # the last palette entry is the lettering
    pixels = [((x + 2 * y) * ramp // (w + 2 * h)) for y in range(h) for x in range(w)]
    scale, x0, y0 = 3, 15, 10
    for i, ch in enumerate("QUORVANEL"):
        rows = FONT[ch]
        for ry, row in enumerate(rows):
            for rx, bit in enumerate(row):
                if bit == "1":
                    for dy in range(scale):
                        for dx in range(scale):
                            x = x0 + i * 6 * scale + rx * scale + dx
                            y = y0 + ry * scale + dy
                            pixels[y * w + x] = text_index
    return pixels


def logo(colours, size):
    ramp = colours - 1
    palette = [(0, 0x30 + 0x60 * i // ramp, 0x60 + 0x99 * i // ramp) for i in range(ramp)]
    palette.append((255, 255, 255))
    return pad_gif(gif(195, 42, palette, logo_pixels(colours, ramp)), size, "logo%d" % colours)


def arrow(up, size):
    w = h = 27
    pixels = []
    for y in range(h):
        row_y = y if up else h - 1 - y
        for x in range(w):
            dist = abs(x - 13)
            head = 2 <= row_y <= 14 and dist <= row_y - 2
            shaft = 15 <= row_y <= 20 and dist <= 3
            pixels.append(1 if head or shaft else 0)
    image = gif(w, h, [(255, 255, 255), (0, 0x66, 0x99)], pixels, transparent=0)
    return pad_gif(image, size, "arrow")


def checkered(size):
    pixels = [(x + y) & 1 for y in range(4) for x in range(4)]
    image = gif(4, 4, [(0xD3, 0xD3, 0xD3), (255, 255, 255)], pixels, note=b"I was a banner")
    return pad_gif(image, size, "checkeredgif")


def tiny(size):
    image = gif(1, 1, [(0, 0, 0), (255, 255, 255)], [0], transparent=0)
    return pad_gif(image, size, "tinygif")


# ---- SWF -----------------------------------------------------------------

def swf_tag(code, payload):
    if len(payload) < 0x3F:
        return struct.pack("<H", (code << 6) | len(payload)) + payload
    return struct.pack("<HI", (code << 6) | 0x3F, len(payload)) + payload


def swf_rect(xmin, xmax, ymin, ymax):
    nbits = max(v.bit_length() for v in (xmin, xmax, ymin, ymax)) + 1
    bits = format(nbits, "05b") + "".join(format(v, "0%db" % nbits) for v in (xmin, xmax, ymin, ymax))
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def swf(size):
    """Version 4: a white 1 by 1 pixel stage, one frame that stops."""
    def build(filler):
        actions = b""
        if filler is not None:  # ActionPush of one string, then ActionPop
            push = b"\x00" + filler + b"\x00"
            actions += b"\x96" + struct.pack("<H", len(push)) + push + b"\x17"
        actions += b"\x07\x00"  # ActionStop, end of actions
        tags = swf_tag(9, b"\xFF\xFF\xFF") + swf_tag(12, actions) + swf_tag(1, b"") + swf_tag(0, b"")
        body = swf_rect(0, 20, 0, 20) + struct.pack("<HH", 12 << 8, 1) + tags
        return b"FWS" + bytes([4]) + struct.pack("<I", 8 + len(body)) + body

    base = len(build(b""))
    movie = build(b"x" * (size - base))
    if len(movie) != size:
        # The DoAction tag switched to its long form; take the difference back.
        movie = build(b"x" * (size - base - (len(movie) - size)))
    if len(movie) != size:
        sys.exit("tinyswf: %d bytes" % len(movie))
    return movie


# ---- output --------------------------------------------------------------

def c_array(name, data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "extern const unsigned char %s[%d] = {\n%s\n};\n" % (name, len(data), "\n".join(lines))


def main():
    images = [
        ("page_tinygif", tiny(43)),
        ("page_logo1", logo(256, 4554)),
        ("page_logo", logo(32, 2768)),
        ("page_checkeredgif", checkered(64)),
        ("page_tinyswf", swf(327)),
        ("page_uparrow", arrow(True, 96)),
        ("page_downarrow", arrow(False, 97)),
    ]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    with open(os.path.join(root, "src", "pages", "page_images.cc"), "w") as f:
        f.write("// The images and the Flash movie of the built-in pages. Generated by\n"
                "// scripts/gen_page_images.py; edit that script, not this file.\n"
                "#include \"page_images.h\"\n\n")
        for name, data in images:
            f.write(c_array(name, data) + "\n")


if __name__ == "__main__":
    main()
