#!/usr/bin/env python3
"""Draws the web remote's home-screen icons (192 and 512 pixels) from the program's logo.

Run again after changing the drawing in make_icons.py: python3 tools/make_web_icons.py
"""
import os

from make_icons import write_png

OUT = os.path.join(os.path.dirname(__file__), "..", "src", "web", "page")

if __name__ == "__main__":
    write_png(os.path.join(OUT, "icon-192.png"), 192)
    write_png(os.path.join(OUT, "icon-512.png"), 512)
