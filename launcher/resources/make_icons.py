#!/usr/bin/python3
"""Draws the uploader's artwork and turns it into the program's two icons.

  make_icons.py            build the .ico files from the kept source images
  make_icons.py --draw     draw the source images anew first (they are kept in the repository)

The artwork is two 256x256 pictures:
  icon-app.png   the application icon: an arrow rising out of a tray on a teal tile
  icon-file.png  the file being sent: a page with a folded corner and the same arrow

Each becomes one icon group with nine images, 16 to 256 pixels square. The small sizes are
drawn again at their own size (a thicker outline reads better than a shrunken one) rather than
scaled down from 256. Needs python3-pil.
"""
import argparse
import os
import sys

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 256)
SUPERSAMPLE = 4  # drawn this much larger, then reduced, for smooth edges

TILE = (18, 122, 128, 255)
TILE_EDGE = (10, 84, 90, 255)
ARROW = (255, 196, 61, 255)
WHITE = (250, 250, 247, 255)
PAGE_EDGE = (120, 128, 138, 255)


def arrow(draw, cx, top, bottom, width, colour):
    """An upward arrow: a shaft and a head, centred on cx, from top to bottom."""
    head = width * 1.9
    shaft = width * 0.5
    head_base = top + head
    draw.polygon([(cx, top), (cx + head, head_base), (cx - head, head_base)], fill=colour)
    draw.rectangle([cx - shaft, head_base - 1, cx + shaft, bottom], fill=colour)


def draw_app(n):
    img = Image.new("RGBA", (n, n), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    m = n * 0.04
    d.rounded_rectangle([m, m, n - m, n - m], radius=n * 0.2, fill=TILE, outline=TILE_EDGE,
                        width=max(1, round(n * 0.025)))
    # The tray: an open box the arrow leaves.
    t = max(1, n * 0.075)
    left, right, base, lip = n * 0.22, n * 0.78, n * 0.76, n * 0.56
    d.rectangle([left, base - t, right, base], fill=WHITE)
    d.rectangle([left, lip, left + t, base], fill=WHITE)
    d.rectangle([right - t, lip, right, base], fill=WHITE)
    arrow(d, n * 0.5, n * 0.16, n * 0.66, n * 0.09, ARROW)
    return img


def draw_file(n):
    img = Image.new("RGBA", (n, n), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    left, right, top, bottom = n * 0.18, n * 0.82, n * 0.05, n * 0.95
    fold = n * 0.2
    edge = max(1, round(n * 0.025))
    d.polygon([(left, top), (right - fold, top), (right, top + fold), (right, bottom), (left, bottom)],
              fill=WHITE, outline=PAGE_EDGE, width=edge)
    d.polygon([(right - fold, top), (right - fold, top + fold), (right, top + fold)], fill=PAGE_EDGE)
    arrow(d, n * 0.5, n * 0.3, n * 0.84, n * 0.1, TILE)
    return img


def render(drawer, n):
    big = drawer(n * SUPERSAMPLE)
    return big.resize((n, n), Image.LANCZOS)


ARTWORK = {"icon-app": draw_app, "icon-file": draw_file}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draw", action="store_true", help="draw the source PNGs anew")
    args = parser.parse_args()

    for name, drawer in ARTWORK.items():
        source = os.path.join(HERE, name + ".png")
        if args.draw or not os.path.exists(source):
            render(drawer, 256).save(source, optimize=True)
        with Image.open(source) as kept:
            base = kept.convert("RGBA")
        if base.size != (256, 256):
            sys.exit(f"{source}: the source image must be 256x256, not {base.size}")
        # 256 comes from the kept source; the smaller ones are drawn at their size.
        images = [render(drawer, n) for n in SIZES if n != 256]
        target = os.path.join(HERE, name.replace("icon-", "tarvo-") + ".ico")
        base.save(target, format="ICO", sizes=[(n, n) for n in SIZES], append_images=images)
        with Image.open(target) as check:
            got = sorted(s[0] for s in check.info["sizes"])
        if got != sorted(SIZES):
            sys.exit(f"{target}: holds sizes {got}, expected {list(SIZES)}")
        print(f"{target}: {len(SIZES)} images")


if __name__ == "__main__":
    main()
