#!/usr/bin/python3
"""Draws the three grading marks (red strokes on transparent ground).

Run with /usr/bin/python3 (needs PIL): python3 scripts/draw_marks.py
Each mark is drawn at four times its size and scaled down so the strokes
come out smooth, with a slight hand-drawn irregularity.
"""
import math
import os

from PIL import Image, ImageDraw

SIZE = 256
SCALE = 4
RED = (220, 30, 38, 255)
STROKE = 18
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'static', 'images')


def canvas():
    big = SIZE * SCALE
    return Image.new('RGBA', (big, big), (0, 0, 0, 0)), big


def finish(img, name):
    img = img.resize((SIZE, SIZE), Image.LANCZOS)
    img.save(os.path.join(OUT, name), optimize=True)


def polyline(draw, points, width):
    # Stamping round nibs along the path gives clean joins at any angle.
    r = width / 2
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        steps = max(1, int(math.hypot(x1 - x0, y1 - y0) / (r / 4)))
        for k in range(steps + 1):
            x = x0 + (x1 - x0) * k / steps
            y = y0 + (y1 - y0) * k / steps
            draw.ellipse((x - r, y - r, x + r, y + r), fill=RED)


def circle():
    img, big = canvas()
    draw = ImageDraw.Draw(img)
    c = big / 2
    points = []
    # A little more than one turn with a drifting radius, like a pen circle.
    for i in range(0, 376, 3):
        a = math.radians(i - 110)
        r = big * (0.385 + 0.02 * math.sin(a * 1.5) + 0.00012 * i)
        points.append((c + r * math.cos(a), c + r * math.sin(a) * 0.96))
    polyline(draw, points, STROKE * SCALE)
    finish(img, 'circle.png')


def triangle():
    img, big = canvas()
    draw = ImageDraw.Draw(img)
    top = (big * 0.50, big * 0.10)
    left = (big * 0.10, big * 0.86)
    right = (big * 0.90, big * 0.84)
    polyline(draw, [top, left, right, (big * 0.53, big * 0.14)], STROKE * SCALE)
    finish(img, 'triangle.png')


def slash():
    img, big = canvas()
    draw = ImageDraw.Draw(img)
    polyline(draw, [(big * 0.80, big * 0.10), (big * 0.20, big * 0.90)], STROKE * SCALE)
    finish(img, 'slash.png')


if __name__ == '__main__':
    circle()
    triangle()
    slash()
