// Include in one source file of a test program whose RECORD tap loses its X server: libXtst frees the
// state of an enabled context only when the server ends the context, which a server that went away never
// does, and the leak checker would report that state at exit.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:XRecordEnableContextAsync\n"; }
