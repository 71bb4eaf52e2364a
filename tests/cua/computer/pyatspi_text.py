# Prints the text of the first editable text element of the application named by the first argument
# (of the process given as the second, when given), as an assistive technology reads it over AT-SPI;
# exits 2 when there is none.
import sys

import pyatspi


def editable(node, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.getRole() == pyatspi.ROLE_TEXT and 'EditableText' in node.get_interfaces():
            return node
        children = list(node)
    except Exception:
        return None
    for child in children:
        found = editable(child, depth + 1)
        if found is not None:
            return found
    return None


for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.name == sys.argv[1] and (len(sys.argv) < 3 or app.get_process_id() == int(sys.argv[2])):
        field = editable(app)
        if field is not None:
            sys.stdout.write(field.queryText().getText(0, -1))
            sys.exit(0)
sys.exit(2)
