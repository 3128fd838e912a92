#!/usr/bin/python3
"""Makes a bare X server look like a desktop session to the programs under test.

A window manager interns the window-manager protocol atoms (WM_PROTOCOLS,
WM_DELETE_WINDOW, _NET_WM_WINDOW_TYPE, ...) when it starts. JUCE only looks these
up, so on a bare Xvfb it gets None for them: its windows then ignore a close
request and some of its property updates fail. Interning them once, as a window
manager would, gives every later client the ordinary desktop behaviour.
"""
from Xlib import display

ATOMS = """
WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW WM_CHANGE_STATE WM_STATE
_NET_WM_PING _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO
_NET_WM_STATE _NET_WM_STATE_HIDDEN _NET_WM_STATE_FULLSCREEN _NET_WM_STATE_SKIP_TASKBAR
_NET_WM_STATE_ABOVE _NET_FRAME_EXTENTS _NET_WORKAREA _NET_WM_ALLOWED_ACTIONS
_NET_WM_ACTION_MOVE _NET_WM_ACTION_RESIZE _NET_WM_ACTION_MINIMIZE _NET_WM_ACTION_MAXIMIZE_HORZ
_NET_WM_ACTION_MAXIMIZE_VERT _NET_WM_ACTION_CLOSE _NET_WM_ACTION_FULLSCREEN _MOTIF_WM_HINTS
""".split()

screen = display.Display()
for name in ATOMS:
    screen.intern_atom(name)
screen.sync()
