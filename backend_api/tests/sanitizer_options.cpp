// Leak reports that are not ours: c-ares keeps a few bytes of a name lookup that grpc core
// abandons when its channel goes before the lookup ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
