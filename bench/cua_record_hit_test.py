# The baseline of the recorder's click row: what an assistive technology does to learn what a click at a
# point of mousepad's toolbar hit, with pyatspi (the deepest accessible at the point, from the window
# down). Prints the point, the element and the time of each hit test as JSON.
#   python3 cua_record_hit_test.py <pid> <rounds>
import json
import sys
import time

import pyatspi

pid = int(sys.argv[1])
rounds = int(sys.argv[2])


def window_of(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid and app.childCount > 0:
            return app[0]
    return None


def toolbar_button(node, in_toolbar=False):
    try:
        role = node.getRole()
        showing = node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return None
    if role == pyatspi.ROLE_TOOL_BAR:
        in_toolbar = True
    if in_toolbar and role == pyatspi.ROLE_PUSH_BUTTON and showing and node.name:
        return node
    for child in node:
        if child is None:
            continue
        found = toolbar_button(child, in_toolbar)
        if found is not None:
            return found
    return None


def hit(window, x, y):
    node = window
    while True:
        try:
            child = node.queryComponent().getAccessibleAtPoint(x, y, pyatspi.DESKTOP_COORDS)
        except Exception:
            return node
        if child is None or child == node:
            return node
        node = child


window = window_of(pid)
button = toolbar_button(window) if window is not None else None
if button is None:
    sys.exit("mousepad's toolbar has no button on the bus yet")
box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
x, y = box.x + box.width // 2, box.y + box.height // 2
samples = []
found = None
for _ in range(rounds):
    start = time.perf_counter()
    found = hit(window, x, y)
    samples.append((time.perf_counter() - start) * 1000.0)
print(json.dumps({"x": x, "y": y, "name": button.name, "hit": found.name if found is not None else "",
                  "ms": samples}))
