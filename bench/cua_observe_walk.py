# Walks the accessibility tree of the top-level window of the process given as the first argument the way
# an assistive technology does with pyatspi (role, name, description, accessible id and the text of text
# elements, then the children), as many times as the second argument says after one warm-up walk. Prints
# {"elements": n, "ms_per_walk": t, "ms": [one figure per walk]}.
import json
import sys
import time

import pyatspi

VALUE_ROLES = {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_LABEL, pyatspi.ROLE_SPIN_BUTTON}


def walk(node):
    count = 1
    role = node.getRole()
    node.name
    node.description
    node.accessibleId
    if role in VALUE_ROLES and 'Text' in node.get_interfaces():
        node.queryText().getText(0, 81)
    for child in node:
        if child is not None:
            count += walk(child)
    return count


def top_level_of(pid):
    """The first top-level window of the process's application on the bus; exits 2 when there is none."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app[0]
    sys.exit(2)


if __name__ == '__main__':
    rounds = int(sys.argv[2])
    frame = top_level_of(int(sys.argv[1]))
    elements = walk(frame)
    ms = []
    for _ in range(rounds):
        start = time.perf_counter()
        walk(frame)
        ms.append((time.perf_counter() - start) * 1000)
    print(json.dumps({"elements": elements, "ms_per_walk": sum(ms) / rounds, "ms": ms}))
