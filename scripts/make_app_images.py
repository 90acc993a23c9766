#!/usr/bin/python3
# Draws the interface's two pictures: the mark (256 x 256 RGBA PNG) and the home screen's
# background (2944 x 2300 JPEG). Run from the repository root; the results are committed.
import math
import random

from PIL import Image, ImageDraw, ImageFilter


def splat(size, centre, radii, angle, colour, alpha):
    """One soft elliptical Gaussian as an RGBA layer."""
    layer = Image.new("RGBA", size, (0, 0, 0, 0))
    px = layer.load()
    cx, cy = centre
    rx, ry = radii
    c, s = math.cos(angle), math.sin(angle)
    reach = int(3 * max(rx, ry))
    for y in range(max(0, int(cy) - reach), min(size[1], int(cy) + reach)):
        for x in range(max(0, int(cx) - reach), min(size[0], int(cx) + reach)):
            dx, dy = x + 0.5 - cx, y + 0.5 - cy
            u = (c * dx + s * dy) / rx
            v = (-s * dx + c * dy) / ry
            a = alpha * math.exp(-0.5 * (u * u + v * v))
            if a > 0.002:
                px[x, y] = colour + (int(255 * a),)
    return layer


def mark():
    size = (256, 256)
    base = Image.new("RGBA", size, (0, 0, 0, 0))
    tile = Image.new("RGBA", size, (0, 0, 0, 0))
    draw = ImageDraw.Draw(tile)
    # A deep blue-violet tile, lighter at the top.
    for y in range(256):
        t = y / 255
        colour = (int(38 + 20 * (1 - t)), int(40 + 30 * (1 - t)), int(92 + 60 * (1 - t)), 255)
        draw.line([(0, y), (255, y)], fill=colour)
    mask = Image.new("L", size, 0)
    ImageDraw.Draw(mask).rounded_rectangle([8, 8, 247, 247], radius=56, fill=255)
    base.paste(tile, (0, 0), mask)
    # Three overlapping splats: teal, indigo and purple, the stage colours.
    for centre, radii, angle, colour in [
        ((104, 112), (46, 30), 0.6, (64, 199, 224)),
        ((150, 104), (40, 26), -0.5, (120, 110, 235)),
        ((128, 156), (52, 24), 0.1, (191, 89, 242)),
    ]:
        layer = splat(size, centre, radii, angle, colour, 0.95)
        layer.putalpha(Image.composite(layer.getchannel("A"), Image.new("L", size, 0), mask))
        base = Image.alpha_composite(base, layer)
    # A fine white quill stroke across them.
    stroke = Image.new("RGBA", size, (0, 0, 0, 0))
    ImageDraw.Draw(stroke).line([(70, 196), (190, 60)], fill=(255, 255, 255, 230), width=7)
    base = Image.alpha_composite(base, stroke)
    base.save("app/images/AppMark.png", optimize=True)


def background():
    w, h = 2944, 2300
    small = (w // 8, h // 8)
    rng = random.Random(7)
    img = Image.new("RGBA", small, (20, 22, 30, 255))
    draw = ImageDraw.Draw(img)
    for y in range(small[1]):
        t = y / small[1]
        draw.line([(0, y), (small[0], y)], fill=(int(22 + 18 * t), int(26 + 10 * t), int(44 - 10 * t), 255))
    palette = [(64, 199, 224), (94, 92, 230), (191, 89, 242), (10, 133, 255), (255, 158, 10)]
    for _ in range(90):
        centre = (rng.uniform(0, small[0]), rng.uniform(0, small[1]))
        radii = (rng.uniform(6, 40), rng.uniform(4, 22))
        layer = splat(small, centre, radii, rng.uniform(0, math.pi), rng.choice(palette),
                      rng.uniform(0.15, 0.5))
        img = Image.alpha_composite(img, layer)
    img = img.filter(ImageFilter.GaussianBlur(2)).resize((w, h), Image.BICUBIC)
    img.convert("RGB").save("app/images/HomeBackground.jpg", quality=80, progressive=False)


mark()
background()
