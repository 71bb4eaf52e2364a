// Include in one source file of a test program that draws text: fontconfig keeps its font tables for
// the life of the process (they are freed only by FcFini, which pango never calls), and the leak checker
// would report them at exit.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
