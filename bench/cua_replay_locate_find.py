# Finds the push button named by the third argument in the top-level window of the process given as the
# first argument, the way an assistive technology does with pyatspi (a depth-first walk reading each
# element's role and name, stopping at the button), as many times as the second argument says after one
# warm-up search. Prints {"found": bool, "ms": [one figure per search]}.
import json
import sys
import time

import pyatspi

from cua_observe_walk import top_level_of


def find(node, name):
    if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == name:
        return node
    for child in node:
        if child is not None:
            hit = find(child, name)
            if hit is not None:
                return hit
    return None


rounds = int(sys.argv[2])
name = sys.argv[3]
frame = top_level_of(int(sys.argv[1]))
found = find(frame, name) is not None
times = []
for _ in range(rounds):
    start = time.perf_counter()
    find(frame, name)
    times.append((time.perf_counter() - start) * 1000)
print(json.dumps({"found": found, "ms": times}))
