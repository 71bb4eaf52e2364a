# Prints, one JSON list a line, each editable text element of the process given as the first argument as
# an assistive technology reads it over AT-SPI: whether it is showing, and its whole text.
import json
import sys

import pyatspi


def editors(node, found, depth=0):
    if node is None or depth > 40:
        return
    try:
        if node.getRole() == pyatspi.ROLE_TEXT and 'EditableText' in node.get_interfaces():
            showing = node.getState().contains(pyatspi.STATE_SHOWING)
            found.append([showing, node.queryText().getText(0, -1)])
            return
        children = list(node)
    except Exception:
        return
    for child in children:
        editors(child, found, depth + 1)


for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        found = []
        editors(app, found)
        for editor in found:
            sys.stdout.write(json.dumps(editor, ensure_ascii=False) + "\n")
