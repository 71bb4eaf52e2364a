# Reads the desktop over AT-SPI as an assistive technology does, one question a line on standard input and
# one JSON answer a line on standard output, until its input ends. The interpreter and pyatspi load once;
# every answer is read from the applications when asked, nothing kept from an earlier one.
#
#   {"text": "mousepad", "pid": 123}  ->  {"found": true, "text": "..."}   the app's first editable text
#                                         (of that process, when given); {"found": false} when there is none
#   {"editors": 123}                  ->  {"editors": [[true, "..."], ...]}   each editable text of the
#                                         process: whether it is showing, and its whole text
#   a question that failed            ->  {"error": "..."}
import json
import sys

import pyatspi
from gi.repository import GLib


def editable(node):
    try:
        return node.getRole() == pyatspi.ROLE_TEXT and 'EditableText' in node.get_interfaces()
    except Exception:
        return False


def first_editable(node, depth=0):
    if node is None or depth > 40:
        return None
    if editable(node):
        return node
    try:
        children = list(node)
    except Exception:
        return None
    for child in children:
        found = first_editable(child, depth + 1)
        if found is not None:
            return found
    return None


def all_editable(node, found, depth=0):
    if node is None or depth > 40:
        return
    if editable(node):
        found.append(node)
        return
    try:
        children = list(node)
    except Exception:
        return
    for child in children:
        all_editable(child, found, depth + 1)


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    # A process that lives on must not answer from what it learnt before: everything kept of the
    # desktop's tree is let go, so that each question reads it from the applications as a fresh process would.
    desktop.clear_cache()
    for app in desktop:
        if app is not None:
            yield app


def matching_editables(app, count):
    """The app's editable texts in tree order (at most `count`, all when 0), found by the app itself when it
    offers the search over the bus; a walk of its tree otherwise."""
    if 'Collection' in app.get_interfaces():
        collection = app.queryCollection()
        rule = collection.createMatchRule(pyatspi.StateSet(), collection.MATCH_NONE, '', collection.MATCH_NONE,
                                          [pyatspi.ROLE_TEXT], collection.MATCH_ANY, ['EditableText'],
                                          collection.MATCH_ALL, False)
        return collection.getMatches(rule, collection.SORT_ORDER_CANONICAL, count, True)
    if count == 1:
        field = first_editable(app)
        return [] if field is None else [field]
    found = []
    all_editable(app, found)
    return found


def answer(question):
    if 'text' in question:
        pid = question.get('pid')
        for app in applications():
            if app.name == question['text'] and (pid is None or app.get_process_id() == pid):
                for field in matching_editables(app, 1):
                    return {'found': True, 'text': field.queryText().getText(0, -1)}
        return {'found': False}
    if 'editors' in question:
        found = []
        for app in applications():
            if app.get_process_id() == question['editors']:
                for field in matching_editables(app, 0):
                    found.append([field.getState().contains(pyatspi.STATE_SHOWING), field.queryText().getText(0, -1)])
        return {'editors': found}
    return {'error': 'no such question'}


context = GLib.MainContext.default()
for line in sys.stdin:
    # The bus's signals that came in meanwhile go to their handlers now, rather than pile up unread.
    while context.pending():
        context.iteration(False)
    try:
        reply = answer(json.loads(line))
    except Exception as failure:
        reply = {'error': str(failure) or type(failure).__name__}
    sys.stdout.write(json.dumps(reply) + '\n')
    sys.stdout.flush()
